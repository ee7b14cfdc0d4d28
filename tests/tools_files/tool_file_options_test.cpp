// The file options of the servers and of quic-perf, run as processes: given
// something other than a regular file, each ends quickly with exit status 2
// and an error that names the file and what it is. Every run has a time limit,
// so a tool that waits on a FIFO fails the test instead of hanging it.
//
// And quic-perf's --timeout, which bounds the whole client run: against a UDP
// port that never answers, the client gives up on the handshake in time.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/tools_files/special_files.hpp"
#include "tests/varn_cli/cli_process.hpp"

namespace varn::files_test {
namespace {

using cli_test::run_program;

// Far more than a refusal takes, far less than a blocked open would.
constexpr auto kLimit = std::chrono::seconds(10);

struct FileOption {
  const char* name;
  std::string binary;
  // The arguments, with "{}" where the file under test goes.
  std::vector<std::string> args;
  const char* prefix;  // the tool's name, as its errors start
};

TEST(ToolFileOptions, EveryFileOptionRefusesWhatIsNotARegularFile) {
  const SpecialFiles files;
  // Stands in for the other file of a pair; its content never matters, as
  // the run stops at the refused file.
  const std::string pem = files.write("other.pem", "not read\n");
  const std::vector<FileOption> options = {
      {"relay-server --cert", VARN_RELAY_SERVER_BINARY, {"--listen", "127.0.0.1:0", "--cert", "{}", "--key", pem},
       "relay-server: --cert: "},
      {"relay-server --key", VARN_RELAY_SERVER_BINARY, {"--listen", "127.0.0.1:0", "--cert", pem, "--key", "{}"},
       "relay-server: --key: "},
      {"pkarr-relay --cert",
       VARN_PKARR_RELAY_BINARY,
       {"--listen", "127.0.0.1:0", "--dns", "127.0.0.1:0", "--origin", "files.test", "--cert", "{}", "--key", pem},
       "pkarr-relay: --cert: "},
      {"pkarr-relay --key",
       VARN_PKARR_RELAY_BINARY,
       {"--listen", "127.0.0.1:0", "--dns", "127.0.0.1:0", "--origin", "files.test", "--cert", pem, "--key", "{}"},
       "pkarr-relay: --key: "},
      {"quic-perf server --cert", VARN_QUIC_PERF_BINARY,
       {"server", "--listen", "127.0.0.1:0", "--cert", "{}", "--key", pem}, "quic-perf: --cert: "},
      {"quic-perf server --key", VARN_QUIC_PERF_BINARY,
       {"server", "--listen", "127.0.0.1:0", "--cert", pem, "--key", "{}"}, "quic-perf: --key: "},
      {"quic-perf client --ca", VARN_QUIC_PERF_BINARY,
       {"client", "--connect", "127.0.0.1:1", "--server-name", "localhost", "--ca", "{}", "--timeout", "1"},
       "quic-perf: --ca: "},
  };
  for (const auto& option : options) {
    for (const auto& file : files.all()) {
      SCOPED_TRACE(std::string(option.name) + " with a " + file.what);
      auto args = option.args;
      for (auto& arg : args) {
        if (arg == "{}") arg = file.path;
      }
      const auto run = run_program(option.binary, args, kLimit);
      ASSERT_FALSE(run.timed_out) << "still running after " << kLimit.count() << " s";
      EXPECT_EQ(run.status, 2) << run.err;
      const std::string error = option.prefix + file.path + ": is " + file.type_text + ", not a regular file";
      EXPECT_NE(run.err.find(error), std::string::npos) << "want: " << error << "\ngot: " << run.err;
    }
  }
}

// A UDP socket on loopback that is bound (so no ICMP says the port is closed)
// and never read: a server that never answers.
class SilentUdpPort {
 public:
  SilentUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "cannot bind a UDP socket on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentUdpPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(QuicPerfClient, TimeoutBoundsAHandshakeNobodyAnswers) {
  const SilentUdpPort silent;
  const auto started = std::chrono::steady_clock::now();
  const auto run = run_program(VARN_QUIC_PERF_BINARY,
                               {"client", "--connect", silent.addr(), "--server-name", "localhost", "--insecure",
                                "--timeout", "1"},
                               kLimit);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run.timed_out) << "still running after " << kLimit.count() << " s";
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("handshake failed: not done within the timeout of 1.000 s"), std::string::npos) << run.err;
  // A handshake failure comes before any result.
  EXPECT_EQ(run.out.find("result:"), std::string::npos) << run.out;
  // It waited for the timeout, and not much longer: a second for it, and
  // some for starting a process on a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(4000));
}

}  // namespace
}  // namespace varn::files_test
