/*
 * Backs BindError's kind_name and message with kBindErrorKinds, a compile-time table holding one
 * row per kind with its name and fixed message. Both methods are lookups by kind, so adding an
 * enumerator needs a matching row here.
 */
#include "varn/src/endpoint/bind_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn {

namespace {

constexpr auto kBindErrorKinds = kind_table<BindErrorKind>({
    {BindErrorKind::Sockets, "Sockets", "Failed to bind sockets"},
    {BindErrorKind::CreateQuicEndpoint, "CreateQuicEndpoint", "Failed to create internal QUIC endpoint"},
    {BindErrorKind::CreateNetworkMonitor, "CreateNetworkMonitor", "Failed to create the network monitor"},
    {BindErrorKind::InvalidTransportConfig, "InvalidTransportConfig", "Invalid transport configuration"},
    {BindErrorKind::InvalidCaRootConfig, "InvalidCaRootConfig", "Invalid CA root configuration"},
    {BindErrorKind::AddressLookup, "AddressLookup", "Failed to create an address lookup service"},
    {BindErrorKind::InvalidCryptoProvider, "InvalidCryptoProvider",
     "The TLS crypto provider is missing or incompatible"},
    {BindErrorKind::TlsConfigError, "TlsConfigError", "Error constructing TLS configuration"},
});
static_assert(kBindErrorKinds.covers_every_kind());

}  // namespace

std::string_view BindError::kind_name(Kind kind) { return kBindErrorKinds.name(kind); }

// Depends only on the kind, so every error of one kind shows the same text, whatever its source
// location.
std::optional<std::string> BindError::message() const { return kBindErrorKinds.message(kind()); }

}  // namespace varn
