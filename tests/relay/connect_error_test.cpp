// The texts of the relay connection's errors, which users and logs see, and
// the Basic credentials a proxy is sent.
#include "varn-relay/src/client/connect_error.hpp"

#include <gtest/gtest.h>

#include "varn-relay/src/http.hpp"

namespace varn::relay {
namespace {

using namespace std::chrono_literals;

// Each error renders through to_string(). Kinds without their own text fall back to the Type::Kind
// form, such as ConnectError::Dial or DialError::Timeout.
TEST(ConnectErrorText, EachKindShowsItsText) {
  const std::vector<std::pair<AnyError, std::string>> cases = {
      {ConnectError::invalid_websocket_url("wss://x/relay"), "Invalid URL for websocket: wss://x/relay"},
      {ConnectError::invalid_relay_url("mailto:x"), "Invalid relay URL: mailto:x"},
      {ConnectError(ConnectErrorKind::Websocket), "ConnectError::Websocket"},
      {ConnectError::bad_version_header(std::nullopt),
       "Server replied with invalid varn-relay version header: <empty>"},
      {ConnectError::bad_version_header("varn-relay-v3"),
       "Server replied with invalid varn-relay version header: varn-relay-v3"},
      {ConnectError(ConnectErrorKind::Handshake), "ConnectError::Handshake"},
      {ConnectError(ConnectErrorKind::Dial), "ConnectError::Dial"},
      {ConnectError::unexpected_upgrade_status(200), "Unexpected status during upgrade: 200"},
      {ConnectError(ConnectErrorKind::Upgrade), "Failed to upgrade response"},
      {ConnectError(ConnectErrorKind::InvalidTlsServername), "Invalid TLS servername"},
      {ConnectError(ConnectErrorKind::NoLocalAddr), "No local address available"},
      {ConnectError(ConnectErrorKind::Tls), "tls connection failed"},
      {DialError(DialErrorKind::InvalidTargetPort), "Invalid target port"},
      {DialError(DialErrorKind::Dns), "DialError::Dns"},
      {DialError::timeout(1500ms), "DialError::Timeout"},
      {DialError(DialErrorKind::Io), "DialError::Io"},
      {DialError::invalid_url("x"), "Invalid URL: x"},
      {DialError::proxy_connect_invalid_status(407), "Failed proxy connection: 407"},
      {DialError::proxy_invalid_url("socks5://p"), "Invalid Proxy URL socks5://p"},
      {DialError(DialErrorKind::ProxyConnect), "failed to establish proxy connection"},
      {DialError::proxy_invalid_tls_servername("bad_host!"), "Invalid proxy TLS servername: bad_host!"},
      {DialError(DialErrorKind::ProxyInvalidTargetPort), "Invalid proxy target port"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);

  // alternate() joins an error and its cause with ": ". The cause stays typed, so as<DialError>()
  // recovers the 1500ms duration.
  const auto chained = ConnectError(ConnectErrorKind::Dial).caused_by(DialError::timeout(1500ms));
  EXPECT_EQ(chained.alternate(), "ConnectError::Dial: DialError::Timeout");
  EXPECT_EQ(chained.cause()->as<DialError>()->timeout_value(), 1500ms);
}

TEST(ProxyHttp, BasicCredentialsAndConnectTarget) {
  // RFC 7617's example, and every padding length.
  EXPECT_EQ(http::basic_authorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(http::basic_authorization("a", ""), "Basic YTo=");
  EXPECT_EQ(http::basic_authorization("ab", ""), "Basic YWI6");
  EXPECT_EQ(http::basic_authorization("abc", "d"), "Basic YWJjOmQ=");
  // UTF-8 bytes in the user name are encoded as given, and a colon inside the password passes
  // through unchanged.
  EXPECT_EQ(http::basic_authorization("us\xc3\xa9r", "p:w"), "Basic dXPDqXI6cDp3");
  EXPECT_EQ(http::connect_target("relay.example", 443), "relay.example:443");
  // The IPv6 host is passed already bracketed, and the port follows the closing bracket.
  EXPECT_EQ(http::connect_target("[2001:db8::1]", 8443), "[2001:db8::1]:8443");
}

}  // namespace
}  // namespace varn::relay
