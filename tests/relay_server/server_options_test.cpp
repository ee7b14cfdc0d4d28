// The relay server's command line: what it accepts and how it refuses.
#include "tools/relay-server/server_options.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace varn::relay_server {
namespace {

// One command line that parse_args must accept, with the host, port, TLS flag and auth mode it
// should yield.
struct GoodCase {
  std::vector<std::string_view> args;
  std::string host;
  std::uint16_t port;
  bool tls;
  AuthMode auth;
};

// The cases show that auth defaults to Both, the brackets around an IPv6 host are stripped
// ("[::1]:3340" gives "::1"), port 0 is accepted, option order is free, and tls() is true only
// when both --cert and --key are given.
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
    // Every case has at least two arguments, so args[1] exists and labels the case, usually by its
    // listen address.
    SCOPED_TRACE(c.args[1]);
    auto options = parse_args(c.args);
    // ASSERT ends the case before options is dereferenced, printing the parse error.
    ASSERT_TRUE(options) << options.error().to_string();
    EXPECT_EQ(options->listen_host, c.host);
    EXPECT_EQ(options->listen_port, c.port);
    EXPECT_EQ(options->tls(), c.tls);
    EXPECT_EQ(options->auth, c.auth);
  }
}

// Absent limits take the defaults, a connection limit of 0 is accepted, and byte suffixes count in
// powers of 1024: "4K" gives 4096, "2M" gives 2 << 20 = 2097152.
TEST(RelayServerOptions, ReadsTheLimits) {
  struct Case {
    std::vector<std::string_view> args;
    std::size_t per_address;
    std::size_t buffered_bytes;
  };
  const std::vector<Case> cases = {
      {{}, kDefaultMaxConnectionsPerAddress, kDefaultMaxBufferedBytes},
      {{"--max-connections-per-address", "3"}, 3, kDefaultMaxBufferedBytes},
      {{"--max-connections-per-address", "0"}, 0, kDefaultMaxBufferedBytes},
      {{"--max-buffered-bytes", "1000"}, kDefaultMaxConnectionsPerAddress, 1000},
      {{"--max-buffered-bytes", "4K", "--max-connections-per-address", "1"}, 1, 4096},
      {{"--max-buffered-bytes", "2M"}, kDefaultMaxConnectionsPerAddress, 2u << 20},
      {{"--max-buffered-bytes", "3G"}, kDefaultMaxConnectionsPerAddress, std::size_t{3} << 30},
  };
  for (const auto& c : cases) {
    // Each case follows a valid --listen, because a command line without one is refused with
    // MissingListen.
    std::vector<std::string_view> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // With extra arguments args[3] is the first limit's value, for example "3" or "4K"; with none
    // the vector holds only two entries.
    SCOPED_TRACE(args.size() > 3 ? args[3] : "defaults");
    auto options = parse_args(args);
    ASSERT_TRUE(options) << options.error().to_string();
    EXPECT_EQ(options->max_connections_per_address, c.per_address);
    EXPECT_EQ(options->max_buffered_bytes, c.buffered_bytes);
  }
}

// A command line that parse_args must refuse, and the error kind it should report.
struct BadCase {
  std::vector<std::string_view> args;
  OptionsErrorKind kind;
};

// The port must fit 16 bits (70000 does not), --auth is case-sensitive, --cert or --key alone both
// give CertWithoutKey, and a byte limit refuses 0, a bare or lowercase or two-letter suffix, and
// 17179869184G, which is 2^34 times 2^30 = 2^64 and too large for a 64-bit count.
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
      {{"--listen", "127.0.0.1:1", "--max-connections-per-address"},
       OptionsErrorKind::MissingValue},
      {{"--listen", "127.0.0.1:1", "--max-connections-per-address", "-1"},
       OptionsErrorKind::InvalidConnectionLimit},
      {{"--listen", "127.0.0.1:1", "--max-connections-per-address", "10x"},
       OptionsErrorKind::InvalidConnectionLimit},
      {{"--listen", "127.0.0.1:1", "--max-buffered-bytes", "0"}, OptionsErrorKind::InvalidByteLimit},
      {{"--listen", "127.0.0.1:1", "--max-buffered-bytes", "M"}, OptionsErrorKind::InvalidByteLimit},
      {{"--listen", "127.0.0.1:1", "--max-buffered-bytes", "1k"}, OptionsErrorKind::InvalidByteLimit},
      {{"--listen", "127.0.0.1:1", "--max-buffered-bytes", "1MB"}, OptionsErrorKind::InvalidByteLimit},
      {{"--listen", "127.0.0.1:1", "--max-buffered-bytes", "17179869184G"},
       OptionsErrorKind::InvalidByteLimit},
  };
  for (const auto& c : cases) {
    auto options = parse_args(c.args);
    // Failure is asserted first, since error() is only read from a failed result.
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().kind(), c.kind) << options.error().to_string();
  }
}

}  // namespace
}  // namespace varn::relay_server
