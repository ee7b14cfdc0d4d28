// The text form of a name server: every protocol suffix, IPv6 in brackets,
// the TLS name carried through, and what each refusal holds.
#include "varn/src/config/name_server_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::config {
namespace name_server_text_test {

SocketAddr sock(std::string_view text) { return *SocketAddr::parse(text); }

TEST(ParseNameServer, ReadsAddressAndProtocol) {
  struct Case {
    std::string text;
    NameServerConfig server;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:53", {sock("127.0.0.1:53"), DnsProtocol::Udp, ""}},
      {"127.0.0.1:53/udp", {sock("127.0.0.1:53"), DnsProtocol::Udp, ""}},
      {"192.0.2.1:5353/tcp", {sock("192.0.2.1:5353"), DnsProtocol::Tcp, ""}},
      {"[2001:db8::1]:853/tls", {sock("[2001:db8::1]:853"), DnsProtocol::Tls, ""}},
      {"[::1]:443/https", {sock("[::1]:443"), DnsProtocol::Https, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto server = parse_name_server(c.text);
    ASSERT_TRUE(server) << server.error().to_string();
    EXPECT_EQ(*server, c.server);
  }
  auto named = parse_name_server("192.0.2.1:853/tls", "dns.example");
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->tls_name, "dns.example");
}

TEST(ParseNameServer, RefusalsNameWhatWasWrong) {
  struct Case {
    std::string text;
    NameServerTextErrorKind kind;
    std::string refused;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:53/quic", NameServerTextErrorKind::UnknownProtocol, "quic",
       "unknown protocol \"quic\" (expected udp, tcp, tls or https)"},
      {"127.0.0.1:53/UDP", NameServerTextErrorKind::UnknownProtocol, "UDP",
       "unknown protocol \"UDP\" (expected udp, tcp, tls or https)"},
      {"127.0.0.1:53/", NameServerTextErrorKind::UnknownProtocol, "",
       "unknown protocol \"\" (expected udp, tcp, tls or https)"},
      {"localhost:53", NameServerTextErrorKind::NotASocketAddr, "localhost:53",
       "\"localhost:53\" is not an IP address with a port"},
      {"127.0.0.1/tcp", NameServerTextErrorKind::NotASocketAddr, "127.0.0.1",
       "\"127.0.0.1\" is not an IP address with a port"},
      {"::1:53", NameServerTextErrorKind::NotASocketAddr, "::1:53",
       "\"::1:53\" is not an IP address with a port"},
      {"", NameServerTextErrorKind::NotASocketAddr, "", "\"\" is not an IP address with a port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto server = parse_name_server(c.text);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error().kind(), c.kind);
    EXPECT_EQ(server.error().text(), c.refused);
    EXPECT_EQ(server.error().to_string(), c.message);
  }
}

}  // namespace name_server_text_test
}  // namespace varn::config
