#include "varn-relay/src/client/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/trace.hpp"
#include "varn-relay/src/client/conn_impl.hpp"

namespace varn::relay {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using detail::RelayConn;
using NextResult = std::optional<Result<RelayToClientMessage, RecvError>>;

namespace {

constexpr std::string_view kConnTarget = "varn_relay::client::conn";

asio::awaitable<NextResult> read_next(std::shared_ptr<RelayConn> conn) {
  for (;;) {
    conn->read_buffer.clear();
    auto [error, size] = co_await conn->ws.async_read(conn->read_buffer,
                                                      asio::as_tuple(asio::use_awaitable));
    if (co_await cancelled_from_outside(error)) throw boost::system::system_error(error);
    // Closed by the relay's close message, or by our own close.
    if (error == websocket::error::closed ||
        (error == asio::error::operation_aborted && !conn->ws.is_open())) {
      co_return std::nullopt;
    }
    if (error) {
      co_return Result<RelayToClientMessage, RecvError>(
          fail(RecvError(RecvErrorKind::StreamError).caused_by(AnyError::from_message(error.message()))));
    }
    if (!conn->ws.got_binary()) {
      VARN_WARN(kConnTarget, "Got websocket message of unsupported type, skipping.", {"len", size});
      continue;
    }
    const auto data = conn->read_buffer.cdata();
    const std::span<const std::uint8_t> frame(static_cast<const std::uint8_t*>(data.data()),
                                              data.size());
    auto message = decode_relay_to_client(frame, conn->keys, conn->version);
    if (!message) {
      co_return Result<RelayToClientMessage, RecvError>(
          fail(RecvError(RecvErrorKind::Protocol).caused_by(std::move(message).error())));
    }
    co_return std::move(*message);
  }
}

SendError stream_error(const boost::system::error_code& error) {
  return SendError(SendErrorKind::StreamError).caused_by(AnyError::from_message(error.message()));
}

asio::awaitable<Result<void, SendError>> write_frames(
    std::shared_ptr<RelayConn> conn, std::vector<std::vector<std::uint8_t>> frames) {
  for (const auto& frame : frames) {
    auto [error, size] = co_await conn->ws.async_write(asio::buffer(frame),
                                                       asio::as_tuple(asio::use_awaitable));
    (void)size;
    if (co_await cancelled_from_outside(error)) throw boost::system::system_error(error);
    if (error) co_return fail(stream_error(error));
  }
  co_return Result<void, SendError>();
}

asio::awaitable<Result<void, SendError>> close_ws(std::shared_ptr<RelayConn> conn) {
  const websocket::close_reason reason(websocket::close_code::normal);
  auto [error] = co_await conn->ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
  if (co_await cancelled_from_outside(error)) throw boost::system::system_error(error);
  if (error) co_return fail(stream_error(error));
  co_return Result<void, SendError>();
}

// Runs `op` on the connection's strand and waits for it.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<RelayConn>& conn, asio::awaitable<T> op) {
  const auto strand = conn->ws.get_executor();
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

Result<void, SendError> buffer_message(RelayConn& conn, const ClientToRelayMessage& message) {
  VARN_TRY_VOID(check_send(message));
  std::vector<std::uint8_t> frame;
  frame.reserve(encoded_len(message));
  encode(message, frame);
  conn.pending.push_back(std::move(frame));
  return {};
}

asio::awaitable<Result<void, SendError>> flush_pending(std::shared_ptr<RelayConn> conn) {
  if (conn->pending.empty()) co_return Result<void, SendError>();
  auto frames = std::move(conn->pending);
  conn->pending.clear();
  auto op = write_frames(conn, std::move(frames));
  co_return co_await on_strand(conn, std::move(op));
}

asio::awaitable<Result<void, SendError>> flush_and_close(std::shared_ptr<RelayConn> conn) {
  auto flushed = co_await flush_pending(conn);
  if (!flushed) co_return flushed;
  auto op = close_ws(conn);
  co_return co_await on_strand(conn, std::move(op));
}

asio::awaitable<NextResult> next_message(std::shared_ptr<RelayConn> conn) {
  auto op = read_next(conn);
  co_return co_await on_strand(conn, std::move(op));
}

}  // namespace

std::string_view RecvError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Protocol: return "Protocol";
    case Kind::StreamError: return "StreamError";
  }
  return "Unknown";
}

std::string_view to_string(AuthMethod method) {
  switch (method) {
    case AuthMethod::KeyExport: return "key-export";
    case AuthMethod::Challenge: return "challenge";
  }
  return "unknown";
}

asio::awaitable<NextResult> RelayClientStream::next() { return next_message(conn_); }

Result<void, SendError> RelayClientSink::send(const ClientToRelayMessage& message) {
  return buffer_message(*conn_, message);
}
asio::awaitable<Result<void, SendError>> RelayClientSink::flush() { return flush_pending(conn_); }
asio::awaitable<Result<void, SendError>> RelayClientSink::close() { return flush_and_close(conn_); }

RelayClient::RelayClient(std::shared_ptr<RelayConn> conn) : conn_(std::move(conn)) {}
RelayClient::RelayClient(RelayClient&&) noexcept = default;
RelayClient& RelayClient::operator=(RelayClient&&) noexcept = default;
RelayClient::~RelayClient() = default;

RelayProtocolVersion RelayClient::version() const { return conn_->version; }
AuthMethod RelayClient::auth_method() const { return conn_->auth; }
SocketAddr RelayClient::local_addr() const { return conn_->local_addr; }
const KeyCache& RelayClient::key_cache() const { return conn_->keys; }

asio::awaitable<NextResult> RelayClient::next() { return next_message(conn_); }
Result<void, SendError> RelayClient::send(const ClientToRelayMessage& message) {
  return buffer_message(*conn_, message);
}
asio::awaitable<Result<void, SendError>> RelayClient::flush() { return flush_pending(conn_); }
asio::awaitable<Result<void, SendError>> RelayClient::close() { return flush_and_close(conn_); }

std::pair<RelayClientStream, RelayClientSink> RelayClient::split() && {
  auto conn = std::move(conn_);
  return {RelayClientStream(conn), RelayClientSink(conn)};
}

}  // namespace varn::relay
