#include "varn-relay/src/client/connect_error.hpp"

#include <utility>

namespace varn::relay {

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

ConnectError ConnectError::bad_version_header(std::optional<std::string> server_version,
                                              std::source_location where) {
  ConnectError error(Kind::BadVersionHeader, where);
  error.server_version_ = std::move(server_version);
  return error;
}

ConnectError ConnectError::unexpected_upgrade_status(unsigned code, std::source_location where) {
  ConnectError error(Kind::UnexpectedUpgradeStatus, where);
  error.code_ = code;
  return error;
}

std::string_view ConnectError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::InvalidWebsocketUrl: return "InvalidWebsocketUrl";
    case Kind::InvalidRelayUrl: return "InvalidRelayUrl";
    case Kind::Websocket: return "Websocket";
    case Kind::BadVersionHeader: return "BadVersionHeader";
    case Kind::Handshake: return "Handshake";
    case Kind::Dial: return "Dial";
    case Kind::UnexpectedUpgradeStatus: return "UnexpectedUpgradeStatus";
    case Kind::Upgrade: return "Upgrade";
    case Kind::InvalidTlsServername: return "InvalidTlsServername";
    case Kind::NoLocalAddr: return "NoLocalAddr";
    case Kind::Tls: return "Tls";
  }
  return "Unknown";
}

std::optional<std::string> ConnectError::message() const {
  switch (kind()) {
    case Kind::InvalidWebsocketUrl: return "Invalid URL for websocket: " + url_;
    case Kind::InvalidRelayUrl: return "Invalid relay URL: " + url_;
    case Kind::BadVersionHeader:
      return "Server replied with invalid varn-relay version header: " +
             server_version_.value_or("<empty>");
    case Kind::UnexpectedUpgradeStatus:
      return "Unexpected status during upgrade: " + std::to_string(code_);
    case Kind::Upgrade: return "Failed to upgrade response";
    case Kind::InvalidTlsServername: return "Invalid TLS servername";
    case Kind::NoLocalAddr: return "No local address available";
    case Kind::Tls: return "tls connection failed";
    case Kind::Websocket:
    case Kind::Handshake:
    case Kind::Dial: break;
  }
  return std::nullopt;
}

DialError DialError::timeout(Duration timeout, std::source_location where) {
  DialError error(Kind::Timeout, where);
  error.timeout_ = timeout;
  return error;
}

DialError DialError::invalid_url(std::string url, std::source_location where) {
  DialError error(Kind::InvalidUrl, where);
  error.text_ = std::move(url);
  return error;
}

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

std::string_view DialError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::InvalidTargetPort: return "InvalidTargetPort";
    case Kind::Dns: return "Dns";
    case Kind::Timeout: return "Timeout";
    case Kind::Io: return "Io";
    case Kind::InvalidUrl: return "InvalidUrl";
    case Kind::ProxyConnectInvalidStatus: return "ProxyConnectInvalidStatus";
    case Kind::ProxyInvalidUrl: return "ProxyInvalidUrl";
    case Kind::ProxyConnect: return "ProxyConnect";
    case Kind::ProxyInvalidTlsServername: return "ProxyInvalidTlsServername";
    case Kind::ProxyInvalidTargetPort: return "ProxyInvalidTargetPort";
  }
  return "Unknown";
}

std::optional<std::string> DialError::message() const {
  switch (kind()) {
    case Kind::InvalidTargetPort: return "Invalid target port";
    case Kind::InvalidUrl: return "Invalid URL: " + text_;
    case Kind::ProxyConnectInvalidStatus:
      return "Failed proxy connection: " + std::to_string(status_);
    case Kind::ProxyInvalidUrl: return "Invalid Proxy URL " + text_;
    case Kind::ProxyConnect: return "failed to establish proxy connection";
    case Kind::ProxyInvalidTlsServername: return "Invalid proxy TLS servername: " + text_;
    case Kind::ProxyInvalidTargetPort: return "Invalid proxy target port";
    case Kind::Dns:
    case Kind::Timeout:
    case Kind::Io: break;
  }
  return std::nullopt;
}

}  // namespace varn::relay
