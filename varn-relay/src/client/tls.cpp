/*
 * Makes client TLS streams for relay and proxy connections and exports keying material from them.
 * `tls_server_name` turns a URL host into the name to send and check. `TlsConnector::connect`
 * takes the lazily built shared context, sets that name on a new stream and runs the handshake. It
 * reports failures as the library's text plus any certificate verification result.
 */
#include "varn-relay/src/client/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "varn-base/src/tls_client/tls_client_context.hpp"
#include "varn-relay/src/protos/auth_proof.hpp"

namespace varn::relay {

namespace asio = boost::asio;

namespace {

// Allows up to 253 characters in labels of 1 to 63 letters, digits, '-' or '_', none starting or
// ending with '-'. Running to i == size checks the last label too, e.g. "a.b-" fails on name[3]. A
// leading dot or "a..b" fails on label == 0 before name[i - 1] is read.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

std::string openssl_error_text(const boost::system::error_code& error) {
  std::string text = error.message();
  if (error.category() == asio::error::get_ssl_category()) {
    // The library's reason string; the verification result says more.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()))) {
      text = reason;
    }
  }
  return text;
}

}  // namespace

// IP literals come back in Asio's printed form. Other hosts lose one trailing dot and must pass
// `is_dns_name`, e.g. "relay.example." gives {"relay.example", false}.
std::optional<TlsServerName> tls_server_name(std::string_view host) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (!error) return TlsServerName{address.to_string(), true};
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (!is_dns_name(name)) return std::nullopt;
  return TlsServerName{std::string(name), false};
}

// The lock spans the load, so concurrent first callers share one load. A failed load is remembered
// and returned to every later caller without retrying.
Result<asio::ssl::context*, AnyError> TlsConnector::context() {
  std::lock_guard lock(mutex_);
  if (context_) return &*context_;
  if (load_error_) return fail(AnyError::from_message(*load_error_));
  auto context = make_tls_client_context(config_);
  if (!context) {
    load_error_ = std::move(context).error();
    return fail(AnyError::from_message(*load_error_));
  }
  context_.emplace(std::move(*context));
  return &*context_;
}

asio::awaitable<Result<TlsStream, AnyError>> TlsConnector::connect(AnyStream stream,
                                                                   TlsServerName name) {
  auto context = this->context();
  if (!context) co_return fail(std::move(context).error());
  TlsStream tls(std::move(stream), **context);
  SSL* ssl = tls.native_handle();
  if (!expect_peer_identity(ssl, name.text, name.is_ip)) {
    co_return fail(AnyError::from_message("cannot set the name to check the certificate against"));
  }
  auto [error] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                              asio::as_tuple(asio::use_awaitable));
  // Cancellation of the calling task is thrown rather than reported as a failed connection.
  if (co_await cancelled_from_outside(error)) throw boost::system::system_error(error);
  if (error) {
    std::string text = openssl_error_text(error);
    // Appended only when it names a certificate problem, giving the reason text, ": " and the
    // verifier's reason.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verify);
    }
    co_return fail(AnyError::from_message(std::move(text)));
  }
  co_return std::move(tls);
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> export_keying_material(
    TlsStream& stream, std::string_view label, std::span<const std::uint8_t> context) {
  std::array<std::uint8_t, N> out{};
  // The final 1 includes the context even when it is empty; both ends need the same label and
  // context to get the same bytes.
  if (SSL_export_keying_material(stream.native_handle(), out.data(), out.size(), label.data(),
                                 label.size(), context.data(), context.size(), 1) != 1) {
    return std::nullopt;
  }
  return out;
}

// Instantiated here for kKeyExportLength, so callers elsewhere can link against that length.
template std::optional<std::array<std::uint8_t, handshake::kKeyExportLength>>
export_keying_material<handshake::kKeyExportLength>(TlsStream&, std::string_view,
                                                    std::span<const std::uint8_t>);

}  // namespace varn::relay
