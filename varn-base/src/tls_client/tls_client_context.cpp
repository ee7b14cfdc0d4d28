/*
 * Builds the shared TLS client context and sets the per-connection peer name or address check on
 * an OpenSSL connection.
 */
#include "varn-base/src/tls_client/tls_client_context.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace varn {

Result<boost::asio::ssl::context, std::string> make_tls_client_context(const TlsClientConfig& config) {
  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code error;
  // Each later step runs only while error is clear, so the first failure is the one reported.
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                      error);
  if (!error) {
    if (config.root_ca_file) {
      context.load_verify_file(*config.root_ca_file, error);
    } else {
      context.set_default_verify_paths(error);
    }
  }
  // Without verify_peer the loaded roots would never be used to check the chain.
  if (!error) context.set_verify_mode(ssl::verify_peer, error);
  if (error) {
    return fail("cannot load the TLS roots" +
                (config.root_ca_file ? " from " + *config.root_ca_file : std::string()) + ": " +
                error.message());
  }
  return context;
}

bool expect_peer_identity(SSL* ssl, const std::string& host, bool host_is_ip) {
  // A name is set both as SNI and as the expected certificate name; && stops at the first refusal.
  if (!host_is_ip) {
    return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  boost::system::error_code error;
  // IP literals are checked against the certificate's address entries and sent without SNI; text
  // that is not an address gives false.
  const auto ip = boost::asio::ip::make_address(host, error);
  if (error) return false;
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), bytes.data(), bytes.size()) == 1;
  }
  const auto bytes = ip.to_v6().to_bytes();
  return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), bytes.data(), bytes.size()) == 1;
}

}  // namespace varn
