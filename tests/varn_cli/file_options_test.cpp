// Every file option of the `varn` command, given something other than a
// regular file: each run must end quickly with exit status 2 and an error
// that names the file. A FIFO is the case that matters most, since opening
// one for reading waits for a writer that never comes; each run has a time
// limit so that such a regression fails instead of hanging the suite.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/tools_files/special_files.hpp"
#include "tests/varn_cli/cli_process.hpp"

namespace varn::cli {
namespace {

using cli_test::run_varn;
using files_test::SpecialFiles;

// Far more than a refusal takes, far less than a blocked open would.
constexpr auto kLimit = std::chrono::seconds(10);

TEST(FileOptions, EveryFileOptionRefusesWhatIsNotARegularFile) {
  const SpecialFiles files;
  // Nothing listens there: a command that got as far as the network would
  // fail with status 1 and a connection error instead.
  const std::string closed_url = "https://127.0.0.1:1/";
  struct Option {
    const char* name;
    std::vector<std::string> args;  // the file's path goes last
    // The error names what the file is; keygen refuses any existing path
    // instead, whatever it is.
    bool names_type;
  };
  const std::vector<Option> options = {
      {"publish --secret", {"publish", "--pkarr-relay", closed_url + "pkarr", "--secret"}, true},
      {"publish --ca", {"publish", "--pkarr-relay", closed_url + "pkarr", "--ca"}, true},
      {"relay-check --ca", {"relay-check", closed_url, "--ca"}, true},
      {"resolve --ca", {"resolve", "name.test", "--server", "127.0.0.1:1/tls", "--ca"}, true},
      {"keygen --out", {"keygen", "--out"}, false},
  };
  for (const auto& option : options) {
    for (const auto& file : files.all()) {
      SCOPED_TRACE(std::string(option.name) + " with a " + file.what);
      auto args = option.args;
      args.push_back(file.path);
      const auto run = run_varn(args, kLimit);
      ASSERT_FALSE(run.timed_out) << "still running after " << kLimit.count() << " s";
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_NE(run.err.find(file.path), std::string::npos) << run.err;
      const std::string reason = option.names_type ? "is " + file.type_text + ", not a regular file" : "already exists";
      EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    }
  }
}

}  // namespace
}  // namespace varn::cli
