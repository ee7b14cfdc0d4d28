// `varn keygen` and `varn resolve` run as processes: where the secret goes
// (and where it must not), the secret-file format every command reads, and
// lookups against a dnsmasq on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dns/dns_fixtures.hpp"
#include "tests/varn_cli/cli_process.hpp"
#include "tools/varn-cli/secret_file.hpp"
#include "varn-base/src/hex.hpp"
#include "varn-base/src/key.hpp"

namespace varn::cli {
namespace {

using cli_test::run_varn;
using dns_test::TempDir;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is closed at the end of this statement, before chmod sets the exact mode
  // whatever the umask; an ASSERT failure returns only from write_file.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

TEST(Keygen, SecretGoesOnlyToTheFileAndNamesThePrintedId) {
  TempDir dir;
  std::string path = dir.file("secret");
  auto run = run_varn({"keygen", "--out", path});
  ASSERT_EQ(run.status, 0) << run.err;

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 07777 also catches setuid, setgid and sticky bits, not only the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = read_file(path);
  // 64 hex digits plus one newline.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  std::string seed_hex = text.substr(0, 64);
  EXPECT_EQ(seed_hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Neither stream shows the secret.
  EXPECT_EQ(run.out.find(seed_hex), std::string::npos);
  EXPECT_EQ(run.err.find(seed_hex), std::string::npos);

  auto secret = read_secret_file(path);
  ASSERT_TRUE(secret) << secret.error();
  // Reading the file back must give the key whose id was the only thing printed on stdout.
  EXPECT_EQ(run.out, secret->public_key().to_string() + "\n");

  // Two keys are different keys.
  auto second = run_varn({"keygen", "--out", dir.file("other")});
  ASSERT_EQ(second.status, 0);
  EXPECT_NE(second.out, run.out);
}

TEST(Keygen, NeverReplacesAnExistingFile) {
  TempDir dir;
  std::string path = dir.file("secret");
  write_file(path, "keep me\n", 0600);
  auto run = run_varn({"keygen", "--out", path});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("already exists"), std::string::npos) << run.err;
  // Nothing is printed and the old content is untouched.
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(read_file(path), "keep me\n");
}

TEST(Keygen, WithoutOutSaysTheKeyWasNotKept) {
  auto run = run_varn({"keygen"});
  ASSERT_EQ(run.status, 0);
  // A single 65-byte line on stdout, with the notice on stderr.
  EXPECT_EQ(run.out.size(), 65u);
  EXPECT_NE(run.err.find("not kept"), std::string::npos);
}

TEST(SecretFile, ReadsOnlyWellFormedPrivateFiles) {
  TempDir dir;
  SecretKey key = SecretKey::generate();
  std::string seed = hex::encode(key.to_bytes());
  std::string upper = seed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* error;  // nullptr: must read back `key`
  };
  // 0400 is accepted while any group or other bit (0640, 0602) is refused; short is 62 digits,
  // long is 66 digits with no newline.
  const std::vector<Case> cases = {
      {"with newline", seed + "\n", 0600, nullptr},
      {"without newline", seed, 0400, nullptr},
      {"group readable", seed + "\n", 0640, "mode 0640"},
      {"world writable", seed + "\n", 0602, "mode 0602"},
      {"short", seed.substr(0, 62) + "\n", 0600, "64 lower-case hex"},
      {"long", seed + "00", 0600, "64 lower-case hex"},
      {"two newlines", seed + "\n\n", 0600, "64 lower-case hex"},
      {"upper case", upper, 0600, "64 lower-case hex"},
      {"not hex", std::string(64, 'g'), 0600, "64 lower-case hex"},
      {"empty", "", 0600, "64 lower-case hex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string("key-") + c.name);
    write_file(path, c.text, c.mode);
    auto read = read_secret_file(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->public_key(), key.public_key());
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      // Every error also names the file's path.
      EXPECT_NE(read.error().find(path), std::string::npos) << read.error();
    }
  }
  auto missing = read_secret_file(dir.file("missing"));
  ASSERT_FALSE(missing);
  // A missing file passes the system's own error text through.
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

TEST(Resolve, AnswersFromANameServer) {
  auto dnsmasq = dns_test::Dnsmasq::start();
  ASSERT_TRUE(dnsmasq);
  std::string server = dnsmasq->addr().to_string();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"v4.test", "--type", "A"}, "192.0.2.1\n"},
      {{"v6.test", "--type", "AAAA"}, "2001:db8::6\n"},
      {{"both.test"}, "192.0.2.2\n2001:db8::2\n"},
      {{"both.test", "--stagger"}, "192.0.2.2\n2001:db8::2\n"},
      {{"v4.test", "--type", "A", "--server-protocol-tcp"}, "192.0.2.1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"resolve"};
    std::string server_arg = server;
    for (const std::string& arg : c.args) {
      if (arg == "--server-protocol-tcp") {
        server_arg += "/tcp";
      } else {
        args.push_back(arg);
      }
    }
    args.push_back("--server");
    args.push_back(server_arg);
    SCOPED_TRACE(testing::PrintToString(args));
    auto run = run_varn(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.out);
  }

  auto txt = run_varn({"resolve", "txt.test", "--type", "TXT", "--server", server});
  EXPECT_EQ(txt.status, 0) << txt.err;
  // One line per record, in either order.
  EXPECT_TRUE(txt.out == "hello worldsecond string\nk=v\n" || txt.out == "k=v\nhello worldsecond string\n")
      << txt.out;
}

TEST(Resolve, ReportsFailuresAndBadArguments) {
  auto dnsmasq = dns_test::Dnsmasq::start();
  ASSERT_TRUE(dnsmasq);
  std::string server = dnsmasq->addr().to_string();

  // A name the server does not know exits with 1, unlike the argument errors below, which exit
  // with 2.
  auto missing = run_varn({"resolve", "nothing.test", "--type", "A", "--server", server});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("varn resolve: "), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("not found"), std::string::npos) << missing.err;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // These fail on their arguments, before any lookup, so most need no --server.
  const std::vector<Case> cases = {
      {{"resolve", "x.test", "--type", "MX"}, "\"MX\" is not one of A, AAAA, TXT"},
      {{"resolve", "x.test", "--server", "127.0.0.1:53/quic"}, "unknown protocol \"quic\""},
      {{"resolve", "x.test", "--server", "localhost:53"}, "not an IP address with a port"},
      {{"resolve"}, "name is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = run_varn(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace varn::cli
