// Why connecting to a remote endpoint failed.
//
// `ConnectError` is what `connect` gives: `Connect` when the attempt could not
// start (cause: a `StartConnectError`), `Connecting` when the handshake did
// not complete (cause: a `ConnectingError`), `Connection` for the QUIC
// connection's own error. `AuthenticationError` says why the handshake's
// result is unusable, as the cause of `ConnectingError::HandshakeFailure`.
//
// Each error's display text is its own message (or "Type::Kind" where it has
// none); causes stay attached and show in the alternate and report forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn {

enum class ConnectErrorKind { Connect, Connecting, Connection };

class ConnectError : public ErrorRecord<ConnectError, ConnectErrorKind> {
 public:
  using Kind = ConnectErrorKind;
  using ErrorRecord::ErrorRecord;

  static constexpr std::string_view kTypeName = "ConnectError";
  static std::string_view kind_name(Kind kind);
};

// Failures before any packet is sent.
enum class StartConnectErrorKind {
  SelfConnect,
  NoAddress,
  Quic,
  InternalConsistencyError,
  LocallyRejected,
  EndpointClosed,
};

class StartConnectError : public ErrorRecord<StartConnectError, StartConnectErrorKind> {
 public:
  using Kind = StartConnectErrorKind;
  using ErrorRecord::ErrorRecord;

  static constexpr std::string_view kTypeName = "StartConnectError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

// Failures while the handshake completes.
enum class ConnectingErrorKind {
  ConnectionError,
  HandshakeFailure,
  InternalConsistencyError,
  LocallyRejected,
};

class ConnectingError : public ErrorRecord<ConnectingError, ConnectingErrorKind> {
 public:
  using Kind = ConnectingErrorKind;
  using ErrorRecord::ErrorRecord;

  static constexpr std::string_view kTypeName = "ConnectingError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

enum class AuthenticationErrorKind { RemoteId, NoAlpn };

class AuthenticationError : public ErrorRecord<AuthenticationError, AuthenticationErrorKind> {
 public:
  using Kind = AuthenticationErrorKind;
  using ErrorRecord::ErrorRecord;

  static constexpr std::string_view kTypeName = "AuthenticationError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

// The peer's certificates do not give an endpoint id.
enum class RemoteEndpointIdErrorKind { NoRemoteId };

class RemoteEndpointIdError : public ErrorRecord<RemoteEndpointIdError, RemoteEndpointIdErrorKind> {
 public:
  using Kind = RemoteEndpointIdErrorKind;
  using ErrorRecord::ErrorRecord;

  static constexpr std::string_view kTypeName = "RemoteEndpointIdError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

}  // namespace varn
