#include "varn-base/src/tls_client/tls_client_context.hpp"

#include <boost/system/error_code.hpp>

namespace varn {

Result<boost::asio::ssl::context, std::string> make_tls_client_context(const TlsClientConfig& config) {
  namespace ssl = boost::asio::ssl;
  ssl::context context(ssl::context::tls_client);
  boost::system::error_code error;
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
  if (!error) context.set_verify_mode(ssl::verify_peer, error);
  if (error) {
    return fail("cannot load the TLS roots" +
                (config.root_ca_file ? " from " + *config.root_ca_file : std::string()) + ": " +
                error.message());
  }
  return context;
}

}  // namespace varn
