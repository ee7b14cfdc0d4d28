// The relay server's command line: what it accepts and how it refuses.
#include "tools/relay-server/server_options.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace varn::relay_server {
namespace {

struct GoodCase {
  std::vector<std::string_view> args;
  std::string host;
  std::uint16_t port;
  bool tls;
  AuthMode auth;
};

TEST(RelayServerOptions, AcceptsListenTlsAndAuth) {
  const std::vector<GoodCase> cases = {
      {{"--listen", "127.0.0.1:0"}, "127.0.0.1", 0, false, AuthMode::Both},
      {{"--listen", "[::1]:3340"}, "::1", 3340, false, AuthMode::Both},
      {{"--auth", "deny", "--listen", "0.0.0.0:443"}, "0.0.0.0", 443, false, AuthMode::Deny},
      {{"--listen", "127.0.0.1:1", "--cert", "c.pem", "--key", "k.pem", "--auth", "key-export"},
       "127.0.0.1", 1, true, AuthMode::KeyExport},
      {{"--listen", "127.0.0.1:1", "--auth", "challenge"}, "127.0.0.1", 1, false,
       AuthMode::Challenge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto options = parse_args(c.args);
    ASSERT_TRUE(options) << options.error().to_string();
    EXPECT_EQ(options->listen_host, c.host);
    EXPECT_EQ(options->listen_port, c.port);
    EXPECT_EQ(options->tls(), c.tls);
    EXPECT_EQ(options->auth, c.auth);
  }
}

struct BadCase {
  std::vector<std::string_view> args;
  OptionsErrorKind kind;
};

TEST(RelayServerOptions, RefusesBadCommandLines) {
  const std::vector<BadCase> cases = {
      {{}, OptionsErrorKind::MissingListen},
      {{"--listen"}, OptionsErrorKind::MissingValue},
      {{"--port", "1"}, OptionsErrorKind::UnknownArgument},
      {{"--listen", "127.0.0.1"}, OptionsErrorKind::InvalidListenAddress},
      {{"--listen", "127.0.0.1:70000"}, OptionsErrorKind::InvalidListenAddress},
      {{"--listen", "127.0.0.1:"}, OptionsErrorKind::InvalidListenAddress},
      {{"--listen", "[::1:5"}, OptionsErrorKind::InvalidListenAddress},
      {{"--listen", "127.0.0.1:1", "--auth", "Both"}, OptionsErrorKind::InvalidAuthMode},
      {{"--listen", "127.0.0.1:1", "--cert", "c.pem"}, OptionsErrorKind::CertWithoutKey},
      {{"--listen", "127.0.0.1:1", "--key", "k.pem"}, OptionsErrorKind::CertWithoutKey},
  };
  for (const auto& c : cases) {
    auto options = parse_args(c.args);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().kind(), c.kind) << options.error().to_string();
  }
}

}  // namespace
}  // namespace varn::relay_server
