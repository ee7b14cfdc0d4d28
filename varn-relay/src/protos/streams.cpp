/*
 * Closes the TCP socket under any stream layering, and serves as the WebSocket teardown, which
 * always reports success.
 */
#include "varn-relay/src/protos/streams.hpp"

namespace varn::relay {

void AnyStream::close() {
  boost::system::error_code ignored;
  auto& tcp = socket();
  tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  tcp.close(ignored);
}

void teardown(boost::beast::role_type, AnyStream& stream, boost::system::error_code& error) {
  stream.close();
  error = {};
}

}  // namespace varn::relay
