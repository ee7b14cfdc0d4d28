// Why opening a relay connection failed: `ConnectError` for the steps of a
// connect, `DialError` for getting a byte stream to the relay (directly or
// through a proxy) that the connect's `Dial` kind carries as its cause.
//
// A failed connect leaves nothing behind; retrying is the caller's choice.
// Fields are set only for the kinds that carry them: `url` for
// InvalidWebsocketUrl, InvalidRelayUrl and InvalidUrl; `server_version` for
// BadVersionHeader (none when the header was absent or not text); `code` for
// UnexpectedUpgradeStatus; `timeout` for Timeout; `status` for
// ProxyConnectInvalidStatus; `proxy_url` for ProxyInvalidUrl;
// `proxy_hostname` for ProxyInvalidTlsServername. Sources are the record's
// cause.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/time.hpp"

namespace varn::relay {

enum class ConnectErrorKind {
  InvalidWebsocketUrl,
  InvalidRelayUrl,
  Websocket,
  BadVersionHeader,
  Handshake,
  Dial,
  UnexpectedUpgradeStatus,
  Upgrade,
  InvalidTlsServername,
  NoLocalAddr,
  Tls,
};

class ConnectError : public ErrorRecord<ConnectError, ConnectErrorKind> {
 public:
  using Kind = ConnectErrorKind;
  using ErrorRecord::ErrorRecord;

  static ConnectError invalid_websocket_url(
      std::string url, std::source_location where = std::source_location::current());
  static ConnectError invalid_relay_url(std::string url,
                                        std::source_location where = std::source_location::current());
  static ConnectError bad_version_header(
      std::optional<std::string> server_version,
      std::source_location where = std::source_location::current());
  static ConnectError unexpected_upgrade_status(
      unsigned code, std::source_location where = std::source_location::current());

  static constexpr std::string_view kTypeName = "ConnectError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;

  const std::string& url() const { return url_; }
  const std::optional<std::string>& server_version() const { return server_version_; }
  unsigned code() const { return code_; }

 private:
  std::string url_;
  std::optional<std::string> server_version_;
  unsigned code_ = 0;
};

enum class DialErrorKind {
  InvalidTargetPort,
  Dns,
  Timeout,
  Io,
  InvalidUrl,
  ProxyConnectInvalidStatus,
  ProxyInvalidUrl,
  ProxyConnect,
  ProxyInvalidTlsServername,
  ProxyInvalidTargetPort,
};

class DialError : public ErrorRecord<DialError, DialErrorKind> {
 public:
  using Kind = DialErrorKind;
  using ErrorRecord::ErrorRecord;

  static DialError timeout(Duration timeout,
                           std::source_location where = std::source_location::current());
  static DialError invalid_url(std::string url,
                               std::source_location where = std::source_location::current());
  static DialError proxy_connect_invalid_status(
      unsigned status, std::source_location where = std::source_location::current());
  static DialError proxy_invalid_url(std::string proxy_url,
                                     std::source_location where = std::source_location::current());
  static DialError proxy_invalid_tls_servername(
      std::string proxy_hostname, std::source_location where = std::source_location::current());

  static constexpr std::string_view kTypeName = "DialError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;

  Duration timeout_value() const { return timeout_; }
  // The URL, proxy URL or proxy host name, by kind.
  const std::string& text() const { return text_; }
  unsigned status() const { return status_; }

 private:
  Duration timeout_{};
  std::string text_;
  unsigned status_ = 0;
};

}  // namespace varn::relay
