// RelayServerOptions: how one relay server process is set up, read from its
// command line.
//
// The server listens on one address and port (port 0 picks a free one). It
// speaks TLS exactly when both a certificate and a key file are given; the
// key-export proof needs TLS, so over plain HTTP only the challenge proof can
// succeed. `AuthMode` restricts which proof is accepted, or refuses everyone
// (for testing how clients handle a denial).
//
// Two limits face the open internet: the connections one address may hold
// (0 for no limit, e.g. behind a proxy that all clients come through), and
// the bytes that the send queues of all clients may hold together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn::relay_server {

enum class AuthMode {
  // The key-export proof when the client sends one that verifies, else the
  // challenge.
  Both,
  Challenge,
  KeyExport,
  // Runs the challenge, then denies whatever the answer.
  Deny,
};

// "both", "challenge", "key-export", "deny".
std::string_view to_string(AuthMode mode);
std::optional<AuthMode> parse_auth_mode(std::string_view text);

// The connections one address may hold when no option says otherwise: room
// for many endpoints behind one NAT, far below the descriptors a server has.
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 64;
// The bytes all clients' send queues may hold together when no option says
// otherwise: 256 clients with full queues.
inline constexpr std::size_t kDefaultMaxBufferedBytes = std::size_t{256} << 20;

struct RelayServerOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t listen_port = 0;
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  AuthMode auth = AuthMode::Both;
  std::size_t max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  std::size_t max_buffered_bytes = kDefaultMaxBufferedBytes;

  bool tls() const { return cert_path.has_value(); }
};

enum class OptionsErrorKind {
  UnknownArgument,
  MissingValue,
  MissingListen,
  InvalidListenAddress,
  InvalidAuthMode,
  CertWithoutKey,
  InvalidConnectionLimit,
  InvalidByteLimit,
};

class OptionsError : public ErrorRecord<OptionsError, OptionsErrorKind> {
 public:
  OptionsError(OptionsErrorKind kind, std::string detail,
               std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), detail_(std::move(detail)) {}
  static constexpr std::string_view kTypeName = "OptionsError";
  static std::string_view kind_name(OptionsErrorKind kind);
  std::optional<std::string> message() const;

 private:
  std::string detail_;
};

inline constexpr std::string_view kUsage =
    "usage: relay-server --listen ADDR:PORT [--cert PEM --key PEM] "
    "[--auth both|challenge|key-export|deny] [--max-connections-per-address N] "
    "[--max-buffered-bytes BYTES]";

// `args` without the program name. "ADDR:PORT" takes an IPv6 address in
// brackets ("[::1]:0"). BYTES is a positive whole number, optionally followed
// by K, M or G for units of 1024, 1024^2 or 1024^3.
Result<RelayServerOptions, OptionsError> parse_args(std::span<const std::string_view> args);

}  // namespace varn::relay_server
