// The state behind a RelayClient and its halves: the WebSocket over the
// connection's stream, whose executor is the connection's strand. Every
// WebSocket operation runs on that strand.
//
// Only the relay client's sources include this header: it pulls in Beast.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "varn-base/src/socket_addr.hpp"
#include "varn-relay/src/client/conn.hpp"
#include "varn-relay/src/key_cache.hpp"
#include "varn-relay/src/protos/streams.hpp"
#include "varn-relay/src/protos/version.hpp"

namespace varn::relay {

using WsStream = boost::beast::websocket::stream<AnyStream>;

namespace detail {

struct RelayConn {
  RelayConn(WsStream stream, SocketAddr local, KeyCache cache, RelayProtocolVersion negotiated,
            AuthMethod method)
      : ws(std::move(stream)),
        local_addr(local),
        keys(std::move(cache)),
        version(negotiated),
        auth(method) {}

  WsStream ws;
  SocketAddr local_addr;
  KeyCache keys;
  RelayProtocolVersion version;
  AuthMethod auth;
  // Used by the receiving half only.
  boost::beast::flat_buffer read_buffer;
  // Used by the sending half only: encoded frames waiting for a flush.
  std::vector<std::vector<std::uint8_t>> pending;
};

}  // namespace detail
}  // namespace varn::relay
