/*
 * Gives the connect and dial error kinds their names and fallback messages, and builds the records
 * whose kinds carry a field. Each kind_table row holds a kind, its name and, for some kinds, fixed
 * message text. message() composes text from the field for the kinds that carry one and otherwise
 * returns the table's message. That message is none when the row lists no text.
 */
#include "varn-relay/src/client/connect_error.hpp"

#include <utility>

#include "runtime/kind_table.hpp"

namespace varn::relay {

namespace {

// Rows without a message: the record builds it from its fields, or has none.
constexpr auto kConnectKinds = kind_table<ConnectErrorKind>({
    {ConnectErrorKind::InvalidWebsocketUrl, "InvalidWebsocketUrl"},
    {ConnectErrorKind::InvalidRelayUrl, "InvalidRelayUrl"},
    {ConnectErrorKind::Websocket, "Websocket"},
    {ConnectErrorKind::BadVersionHeader, "BadVersionHeader"},
    {ConnectErrorKind::Handshake, "Handshake"},
    {ConnectErrorKind::Dial, "Dial"},
    {ConnectErrorKind::UnexpectedUpgradeStatus, "UnexpectedUpgradeStatus"},
    {ConnectErrorKind::Upgrade, "Upgrade", "Failed to upgrade response"},
    {ConnectErrorKind::InvalidTlsServername, "InvalidTlsServername", "Invalid TLS servername"},
    {ConnectErrorKind::NoLocalAddr, "NoLocalAddr", "No local address available"},
    {ConnectErrorKind::Tls, "Tls", "tls connection failed"},
});
// Breaks the build unless covers_every_kind() holds, so each new ConnectErrorKind value is
// expected to get a row here.
static_assert(kConnectKinds.covers_every_kind());

// Timeout's row has no text and DialError::message has no case for it, so the duration is
// reachable only through timeout_value().
constexpr auto kDialKinds = kind_table<DialErrorKind>({
    {DialErrorKind::InvalidTargetPort, "InvalidTargetPort", "Invalid target port"},
    {DialErrorKind::Dns, "Dns"},
    {DialErrorKind::Timeout, "Timeout"},
    {DialErrorKind::Io, "Io"},
    {DialErrorKind::InvalidUrl, "InvalidUrl"},
    {DialErrorKind::ProxyConnectInvalidStatus, "ProxyConnectInvalidStatus"},
    {DialErrorKind::ProxyInvalidUrl, "ProxyInvalidUrl"},
    {DialErrorKind::ProxyConnect, "ProxyConnect", "failed to establish proxy connection"},
    {DialErrorKind::ProxyInvalidTlsServername, "ProxyInvalidTlsServername"},
    {DialErrorKind::ProxyInvalidTargetPort, "ProxyInvalidTargetPort", "Invalid proxy target port"},
});
// The same build-time check as above, applied to DialErrorKind.
static_assert(kDialKinds.covers_every_kind());

}  // namespace

// Each factory sets only the field its kind carries; the other fields keep their defaults of an
// empty string, nullopt and 0.
ConnectError ConnectError::invalid_websocket_url(std::string url, std::source_location where) {
  ConnectError error(Kind::InvalidWebsocketUrl, where);
  error.url_ = std::move(url);
  return error;
}

ConnectError ConnectError::invalid_relay_url(std::string url, std::source_location where) {
  ConnectError error(Kind::InvalidRelayUrl, where);
  error.url_ = std::move(url);
  return error;
}

// Passing nullopt makes message() print "<empty>" where the version would go.
ConnectError ConnectError::bad_version_header(std::optional<std::string> server_version,
                                              std::source_location where) {
  ConnectError error(Kind::BadVersionHeader, where);
  error.server_version_ = std::move(server_version);
  return error;
}

// unexpected_upgrade_status(403) yields the message "Unexpected status during upgrade: 403".
ConnectError ConnectError::unexpected_upgrade_status(unsigned code, std::source_location where) {
  ConnectError error(Kind::UnexpectedUpgradeStatus, where);
  error.code_ = code;
  return error;
}

std::string_view ConnectError::kind_name(Kind kind) { return kConnectKinds.name(kind); }

// Kinds whose text depends on a field are composed here. Every other kind takes the table's
// message, which is none for rows listed without text, such as Websocket or Handshake.
std::optional<std::string> ConnectError::message() const {
  switch (kind()) {
    case Kind::InvalidWebsocketUrl: return "Invalid URL for websocket: " + url_;
    case Kind::InvalidRelayUrl: return "Invalid relay URL: " + url_;
    case Kind::BadVersionHeader:
      return "Server replied with invalid varn-relay version header: " +
             server_version_.value_or("<empty>");
    case Kind::UnexpectedUpgradeStatus:
      return "Unexpected status during upgrade: " + std::to_string(code_);
    default: return kConnectKinds.message(kind());
  }
}

DialError DialError::timeout(Duration timeout, std::source_location where) {
  DialError error(Kind::Timeout, where);
  error.timeout_ = timeout;
  return error;
}

// InvalidUrl, ProxyInvalidUrl and ProxyInvalidTlsServername all store their string in text_, and
// the kind tells which of them it holds.
DialError DialError::invalid_url(std::string url, std::source_location where) {
  DialError error(Kind::InvalidUrl, where);
  error.text_ = std::move(url);
  return error;
}

// proxy_connect_invalid_status(407) yields the message "Failed proxy connection: 407".
DialError DialError::proxy_connect_invalid_status(unsigned status, std::source_location where) {
  DialError error(Kind::ProxyConnectInvalidStatus, where);
  error.status_ = status;
  return error;
}

DialError DialError::proxy_invalid_url(std::string proxy_url, std::source_location where) {
  DialError error(Kind::ProxyInvalidUrl, where);
  error.text_ = std::move(proxy_url);
  return error;
}

DialError DialError::proxy_invalid_tls_servername(std::string proxy_hostname,
                                                  std::source_location where) {
  DialError error(Kind::ProxyInvalidTlsServername, where);
  error.text_ = std::move(proxy_hostname);
  return error;
}

std::string_view DialError::kind_name(Kind kind) { return kDialKinds.name(kind); }

// Kinds with no row text, such as Dns, Io or Timeout, get no message from here. Whatever detail
// they have is in their cause or, for Timeout, in timeout_value().
std::optional<std::string> DialError::message() const {
  switch (kind()) {
    case Kind::InvalidUrl: return "Invalid URL: " + text_;
    case Kind::ProxyConnectInvalidStatus:
      return "Failed proxy connection: " + std::to_string(status_);
    case Kind::ProxyInvalidUrl: return "Invalid Proxy URL " + text_;
    case Kind::ProxyInvalidTlsServername: return "Invalid proxy TLS servername: " + text_;
    default: return kDialKinds.message(kind());
  }
}

}  // namespace varn::relay
