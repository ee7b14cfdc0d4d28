// RelayClient: one connected, authenticated relay connection, a stream of
// relay-to-client messages and a sink for client-to-relay messages.
//
// It exists from a successful connect (client.hpp) until its stream ends, a
// send fails or its owner closes it; it is never reconnected in place. The
// owner may split it into its receiving half (`RelayClientStream`) and its
// sending half (`RelayClientSink`) and use them from different tasks: every
// operation on the underlying WebSocket runs on the connection's own strand.
// One receive and one send operation may be in progress at a time.
//
// Receiving: WebSocket pings are answered and pongs skipped; a close message
// is answered and ends the stream; a binary message is one relay frame,
// decoded with the connection's key cache and protocol version (a frame that
// does not decode is `RecvError` `Protocol` and ends nothing); any other
// message is skipped with a warning. A WebSocket failure is `StreamError`.
//
// Sending: `send` checks and encodes one message into the sink's buffer and
// writes nothing; `flush` writes everything buffered in one write, one
// unfragmented binary WebSocket message per frame, whatever the amount
// buffered. So the sink never writes by itself. A WebSocket failure is `SendError`
// `StreamError`.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-relay/src/key_cache.hpp"
#include "varn-relay/src/protos/frame_error.hpp"
#include "varn-relay/src/protos/relay.hpp"
#include "varn-relay/src/protos/version.hpp"

namespace varn::relay {

enum class RecvErrorKind { Protocol, StreamError };

class RecvError : public ErrorRecord<RecvError, RecvErrorKind> {
 public:
  using Kind = RecvErrorKind;
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "RecvError";
  static std::string_view kind_name(Kind kind);
};

// How the relay accepted this endpoint: at once, on the key-export proof
// sent with the upgrade request, or after the challenge.
enum class AuthMethod { KeyExport, Challenge };

// "key-export", "challenge".
std::string_view to_string(AuthMethod method);

namespace detail {
struct RelayConn;
}  // namespace detail

class RelayClientStream {
 public:
  // The next message; nullopt once the relay closed the WebSocket. After an
  // error `StreamError` the stream is unusable.
  boost::asio::awaitable<std::optional<Result<RelayToClientMessage, RecvError>>> next();

 private:
  friend class RelayClient;
  explicit RelayClientStream(std::shared_ptr<detail::RelayConn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::RelayConn> conn_;
};

class RelayClientSink {
 public:
  // Buffers one message. ExceedsMaxPacketSize, EmptyPacket.
  Result<void, SendError> send(const ClientToRelayMessage& message);
  // Writes every buffered message. StreamError.
  boost::asio::awaitable<Result<void, SendError>> flush();
  // Flushes, then closes the WebSocket. StreamError.
  boost::asio::awaitable<Result<void, SendError>> close();

 private:
  friend class RelayClient;
  explicit RelayClientSink(std::shared_ptr<detail::RelayConn> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<detail::RelayConn> conn_;
};

class RelayClient {
 public:
  explicit RelayClient(std::shared_ptr<detail::RelayConn> conn);
  RelayClient(RelayClient&&) noexcept;
  RelayClient& operator=(RelayClient&&) noexcept;
  ~RelayClient();

  RelayProtocolVersion version() const;
  AuthMethod auth_method() const;
  // The local address of the TCP connection (to the proxy, when there is one).
  SocketAddr local_addr() const;
  const KeyCache& key_cache() const;

  boost::asio::awaitable<std::optional<Result<RelayToClientMessage, RecvError>>> next();
  Result<void, SendError> send(const ClientToRelayMessage& message);
  boost::asio::awaitable<Result<void, SendError>> flush();
  boost::asio::awaitable<Result<void, SendError>> close();

  // The two halves; this client is empty afterwards.
  std::pair<RelayClientStream, RelayClientSink> split() &&;

 private:
  std::shared_ptr<detail::RelayConn> conn_;
};

}  // namespace varn::relay
