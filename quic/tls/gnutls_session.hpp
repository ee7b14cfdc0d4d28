// The GnuTLS implementation of TlsSession, made by ClientConfig::connect and
// ServerConfig::accept. Internal to this library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/tls/tls_error.hpp"
#include "quic/tls/tls_session.hpp"
#include "runtime/result.hpp"

namespace varn::quic::tls::detail {

// Forward-declared here; the context is shared by a configuration and every session made from it.
struct GnuTlsContext;

// Makes a client session for ClientConfig::connect, which passes its context, this copy's ALPN
// list and the dialled name. An empty `transport_parameters` leaves the extension out.
Result<std::unique_ptr<TlsSession>, TlsError> make_client_session(
    std::shared_ptr<const GnuTlsContext> context, const std::vector<std::string>& alpn, std::string_view server_name,
    std::optional<std::vector<std::uint8_t>> transport_parameters);

// Server counterpart, used by ServerConfig::accept. It takes no name, unlike the client factory.
Result<std::unique_ptr<TlsSession>, TlsError> make_server_session(
    std::shared_ptr<const GnuTlsContext> context, const std::vector<std::string>& alpn,
    std::optional<std::vector<std::uint8_t>> transport_parameters);

}  // namespace varn::quic::tls::detail
