// `varn relay-check` as a user runs it, against the relay server tool over ws
// and wss, a relay that denies everyone and a port where nothing listens.
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The relay server is built beside the varn command.
#ifndef VARN_RELAY_SERVER_BINARY
#define VARN_RELAY_SERVER_BINARY (relay_server_binary().c_str())
#include <filesystem>
namespace {
const std::string& relay_server_binary() {
  static const std::string path =
      (std::filesystem::path(VARN_CLI_BINARY).parent_path().parent_path() / "relay-server" /
       "relay-server")
          .string();
  return path;
}
}  // namespace
#endif

#include "tests/relay/relay_test_support.hpp"
#include "tests/varn_cli/cli_process.hpp"

namespace varn::cli_test {
namespace {

using relay::test::RelayServerProcess;
using Transport = RelayServerProcess::Transport;

TEST(RelayCheck, SucceedsAgainstTheRelayServerOverWsAndWss) {
  ASSERT_TRUE(relay::test::test_pki()) << "openssl could not make the test CA";
  struct Case {
    Transport transport;
    std::string auth;
  };
  for (const auto& c : std::vector<Case>{{Transport::Ws, "challenge V2"},
                                         {Transport::Wss, "key-export V2"}}) {
    RelayServerProcess server(c.transport);
    ASSERT_NE(server.port(), 0) << "is relay-server built? " << VARN_RELAY_SERVER_BINARY;
    std::vector<std::string> args = {"relay-check", server.url()};
    if (c.transport == Transport::Wss) args.insert(args.end(), {"--ca", relay::test::test_pki()->ca_cert});
    const CliRun run = run_varn(args);
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.status, 0);
    const bool wss = c.transport == Transport::Wss;
    EXPECT_NE(run.out.find(std::string("connected: protocol V2, authenticated by ") +
                           (wss ? "key-export" : "challenge")),
              std::string::npos);
    EXPECT_NE(run.out.find("ping: round trip "), std::string::npos);
    EXPECT_NE(run.out.find("datagram: 32 bytes to ourselves came back through the relay"),
              std::string::npos);
    EXPECT_TRUE(run.out.ends_with("ok\n"));
    EXPECT_EQ(run.err, "");
  }
}

TEST(RelayCheck, FailsWithTheReasonWhenTheRelayDeniesOrIsAbsent) {
  ASSERT_TRUE(relay::test::test_pki());
  RelayServerProcess denying(Transport::Ws, "deny");
  RelayServerProcess wss(Transport::Wss);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(relay::test::free_port()) + "/";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"relay-check", denying.url()}, 1,
       "varn relay-check: ConnectError::Handshake: The relay denied our authentication ("},
      {{"relay-check", nowhere}, 1,
       "varn relay-check: ConnectError::Dial: DialError::Io: Connection refused"},
      // Our CA is in no system store.
      {{"relay-check", wss.url()}, 1, "varn relay-check: tls connection failed: "},
      {{"relay-check", "not a url"}, 2, "varn relay-check: \"not a url\" is not a relay URL: "},
  };
  for (const auto& c : cases) {
    const CliRun run = run_varn(c.args);
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(run.status, c.status);
    EXPECT_TRUE(run.err.starts_with(c.err_start));
    EXPECT_EQ(run.out.find("ok\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace varn::cli_test
