/*
 * Gives each connect error type its kind names and display messages from one constant table per
 * enum. Each type's kind_name and message look up that type's own table. The static_asserts stop
 * the build if an enum gains a kind that its table lacks. Rows with only a name carry no message,
 * so those kinds display as "Type::Kind", and their detail comes from the attached cause.
 */
#include "varn/src/endpoint/connection/connect_errors.hpp"

#include "runtime/kind_table.hpp"

namespace varn {

namespace {

// No messages: each displays as "ConnectError::Kind".
constexpr auto kConnectErrorKinds = kind_table<ConnectErrorKind>({
    {ConnectErrorKind::Connect, "Connect"},
    {ConnectErrorKind::Connecting, "Connecting"},
    {ConnectErrorKind::Connection, "Connection"},
});
// Adding an enumerator to ConnectErrorKind without adding a row here fails at compile time. The
// same holds for each of the later asserts and its own table.
static_assert(kConnectErrorKinds.covers_every_kind());

// These texts are what users see as the error's display text. The Quic kind carries the driver
// error as its cause, so the detail shows only in the alternate and report forms.
constexpr auto kStartConnectErrorKinds = kind_table<StartConnectErrorKind>({
    {StartConnectErrorKind::SelfConnect, "SelfConnect", "Connecting to ourself is not supported"},
    {StartConnectErrorKind::NoAddress, "NoAddress", "No addressing information available"},
    {StartConnectErrorKind::Quic, "Quic", "Unable to connect to remote"},
    {StartConnectErrorKind::InternalConsistencyError, "InternalConsistencyError",
     "Internal consistency error"},
    {StartConnectErrorKind::LocallyRejected, "LocallyRejected", "Connection was rejected locally"},
    {StartConnectErrorKind::EndpointClosed, "EndpointClosed", "Endpoint is closed"},
});
static_assert(kStartConnectErrorKinds.covers_every_kind());

// ConnectionError has no message, so it displays by kind name and relies on its cause, the driver
// error. InternalConsistencyError here has its own lowercase text, separate from the
// StartConnectError row of the same name.
constexpr auto kConnectingErrorKinds = kind_table<ConnectingErrorKind>({
    {ConnectingErrorKind::ConnectionError, "ConnectionError"},
    {ConnectingErrorKind::HandshakeFailure, "HandshakeFailure", "Failure finalizing the handshake"},
    {ConnectingErrorKind::InternalConsistencyError, "InternalConsistencyError",
     "internal consistency error"},
    {ConnectingErrorKind::LocallyRejected, "LocallyRejected", "Connection was rejected locally"},
});
static_assert(kConnectingErrorKinds.covers_every_kind());

// RemoteId has no text of its own. Its detail is the RemoteEndpointIdError attached as its cause.
// NoAlpn is raised without a cause.
constexpr auto kAuthenticationErrorKinds = kind_table<AuthenticationErrorKind>({
    {AuthenticationErrorKind::RemoteId, "RemoteId"},
    {AuthenticationErrorKind::NoAlpn, "NoAlpn", "no ALPN provided"},
});
static_assert(kAuthenticationErrorKinds.covers_every_kind());

constexpr auto kRemoteEndpointIdErrorKinds = kind_table<RemoteEndpointIdErrorKind>({
    {RemoteEndpointIdErrorKind::NoRemoteId, "NoRemoteId", "Protocol error: no remote id available"},
});
static_assert(kRemoteEndpointIdErrorKinds.covers_every_kind());

}  // namespace

// ConnectError declares no message(), so only its kind name and its cause describe it.
std::string_view ConnectError::kind_name(Kind kind) { return kConnectErrorKinds.name(kind); }

std::string_view StartConnectError::kind_name(Kind kind) { return kStartConnectErrorKinds.name(kind); }
// A kind whose table row has no text gives no message.
std::optional<std::string> StartConnectError::message() const {
  return kStartConnectErrorKinds.message(kind());
}

std::string_view ConnectingError::kind_name(Kind kind) { return kConnectingErrorKinds.name(kind); }
std::optional<std::string> ConnectingError::message() const {
  return kConnectingErrorKinds.message(kind());
}

std::string_view AuthenticationError::kind_name(Kind kind) {
  return kAuthenticationErrorKinds.name(kind);
}
std::optional<std::string> AuthenticationError::message() const {
  return kAuthenticationErrorKinds.message(kind());
}

std::string_view RemoteEndpointIdError::kind_name(Kind kind) {
  return kRemoteEndpointIdErrorKinds.name(kind);
}
std::optional<std::string> RemoteEndpointIdError::message() const {
  return kRemoteEndpointIdErrorKinds.message(kind());
}

}  // namespace varn
