/*
 * Implements the relay connection's message stream and sink over the WebSocket framing held in
 * RelayConn. Each public method of RelayClient and of its two halves forwards to one helper in the
 * anonymous namespace. The awaited helpers move onto the connection's strand through on_strand,
 * while send only encodes into `pending` and stays off the strand. On the strand, read_binary
 * pulls frames and queues pongs and close answers into `control`. write_frames lets one write run
 * at a time through the `writing` flag and the `write_done` timer, and carries the queued control
 * frames out with whatever it writes. Once `ended` is set, reads report the end and writes fail
 * with not_connected.
 */
#include "varn-relay/src/client/conn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/trace.hpp"
#include "varn-relay/src/client/conn_impl.hpp"

namespace varn::relay {

namespace asio = boost::asio;
using detail::RelayConn;
using NextResult = std::optional<Result<RelayToClientMessage, RecvError>>;

namespace {

constexpr std::string_view kConnTarget = "varn_relay::client::conn";

// Turns one read_binary outcome into the stream's answer: Ended becomes nullopt, and a stream or
// framing failure becomes StreamError. A binary payload is decoded here, still on the strand,
// because its span points into the read buffer that the next read compacts.
asio::awaitable<NextResult> read_next(std::shared_ptr<RelayConn> conn) {
  for (;;) {
    auto outcome = co_await detail::read_binary(*conn);
    using Kind = detail::ReadOutcome::Kind;
    if (outcome.kind == Kind::Ended) co_return std::nullopt;
    if (outcome.kind == Kind::Failed) {
      // An error that cancelled_from_outside reports is rethrown rather than returned, so the
      // awaiting task's cancellation unwinds instead of showing up as a broken stream.
      if (co_await cancelled_from_outside(outcome.error)) throw boost::system::system_error(outcome.error);
      // A framing failure has no error code, only framing_error text, so the code is tested first
      // to choose the message.
      const std::string text = outcome.error ? outcome.error.message() : outcome.framing_error;
      co_return Result<RelayToClientMessage, RecvError>(
          fail(RecvError(RecvErrorKind::StreamError).caused_by(AnyError::from_message(text))));
    }
    auto message = decode_relay_to_client(outcome.message, conn->keys, conn->version);
    // A frame that does not decode is a Protocol error but changes nothing on the connection; the
    // next call simply reads on.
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

asio::awaitable<Result<void, SendError>> write_pending(std::shared_ptr<RelayConn> conn,
                                                       std::vector<std::uint8_t> frames) {
  const auto error = co_await detail::write_frames(*conn, std::move(frames));
  if (co_await cancelled_from_outside(error)) throw boost::system::system_error(error);
  if (error) co_return fail(stream_error(error));
  co_return Result<void, SendError>();
}

// Sends the close frame; the receiving half, when it runs, sees the relay's
// answer and ends. Without one running, this waits for the answer itself.
asio::awaitable<Result<void, SendError>> close_ws(std::shared_ptr<RelayConn> conn) {
  // Closing an ended connection succeeds without writing, because the relay's close was already
  // answered or the stream is gone.
  if (conn->ended) co_return Result<void, SendError>();
  if (!conn->close_sent) {
    // Set before the write so that read_binary, when it sees the relay's answer, does not send a
    // second close frame. It also makes a read aborted after this point count as an end rather
    // than a failure.
    conn->close_sent = true;
    const auto close = ws_close_frame(kWsCloseNormal, detail::next_mask(conn->control_masks));
    conn->control.insert(conn->control.end(), close.begin(), close.end());
    // Empty frames: the close goes out in this write, or in a write already in progress, since
    // every writer takes `control` along.
    const auto error = co_await detail::write_frames(*conn, {});
    if (co_await cancelled_from_outside(error)) throw boost::system::system_error(error);
    if (error) co_return fail(stream_error(error));
  }
  // With no receive in progress, this drains messages itself until the relay's close answer or an
  // error stops the reading. Whatever it reads is dropped, and a read failure is not reported.
  if (!conn->reading) {
    for (;;) {
      const auto outcome = co_await detail::read_binary(*conn);
      if (outcome.kind != detail::ReadOutcome::Kind::Message) break;
    }
  }
  co_return Result<void, SendError>();
}

// Runs `op` on the connection's strand and waits for it.
template <class T>
asio::awaitable<T> on_strand(const std::shared_ptr<RelayConn>& conn, asio::awaitable<T> op) {
  // The stream's executor is the connection's strand, so op runs serialized with the other half's
  // operations. Exceptions thrown in op, including rethrown cancellations, reach the caller
  // through use_awaitable.
  const auto strand = conn->stream.get_executor();
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

// Runs off the strand and touches only `pending` and `send_masks`, which only the sending half
// uses; nothing is written here.
Result<void, SendError> buffer_message(RelayConn& conn, const ClientToRelayMessage& message) {
  // The check runs before any byte is appended, so a rejected message leaves `pending` unchanged.
  VARN_TRY_VOID(check_send(message));
  const std::size_t size = encoded_len(message);
  const WsMask mask = detail::next_mask(conn.send_masks);
  append_ws_header(conn.pending, WsOpcode::Binary, size, mask);
  // start is taken after the header is appended, so only the encoded payload gets masked and the
  // header bytes stay as written.
  const std::size_t start = conn.pending.size();
  encode(message, conn.pending);
  apply_ws_mask(std::span(conn.pending).subspan(start), mask);
  return {};
}

asio::awaitable<Result<void, SendError>> flush_pending(std::shared_ptr<RelayConn> conn) {
  // With nothing buffered there is no strand hop and no write.
  if (conn->pending.empty()) co_return Result<void, SendError>();
  // The buffer is moved out and reset to empty before the hop, so the strand never touches
  // `pending`.
  auto frames = std::move(conn->pending);
  conn->pending = {};
  auto op = write_pending(conn, std::move(frames));
  co_return co_await on_strand(conn, std::move(op));
}

asio::awaitable<Result<void, SendError>> flush_and_close(std::shared_ptr<RelayConn> conn) {
  auto flushed = co_await flush_pending(conn);
  // A failed flush returns its error without sending the close frame.
  if (!flushed) co_return flushed;
  auto op = close_ws(conn);
  co_return co_await on_strand(conn, std::move(op));
}

asio::awaitable<NextResult> next_message(std::shared_ptr<RelayConn> conn) {
  auto op = read_next(conn);
  co_return co_await on_strand(conn, std::move(op));
}

}  // namespace

namespace detail {

namespace {

// Writes `bytes` whole. Precondition: `conn.writing` is ours.
asio::awaitable<boost::system::error_code> write_all(RelayConn& conn,
                                                     std::span<const std::uint8_t> bytes) {
  // async_write_some may write only part of the buffer, so the loop advances past each written
  // count until nothing is left or an error stops it.
  while (!bytes.empty()) {
    auto [error, written] = co_await conn.stream.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                                  asio::as_tuple(asio::use_awaitable));
    if (error) co_return error;
    bytes = bytes.subspan(written);
  }
  co_return boost::system::error_code{};
}

// Ends the stream for good: the relay's close answered, or its end seen.
void tear_down(RelayConn& conn) {
  // With `ended` set, later reads return Ended and write_frames refuses with not_connected.
  conn.ended = true;
  conn.stream.close();
}

}  // namespace

asio::awaitable<boost::system::error_code> write_frames(RelayConn& conn, std::vector<std::uint8_t> frames) {
  // Another write holds the stream, so this waits on a timer set to never expire; it wakes only
  // when cancelled, which the finishing writer's guard does. operation_aborted can also mean this
  // task was cancelled, so the cancellation state tells the two cases apart. The loop re-checks
  // `writing` because another waiter may have taken the stream first.
  while (conn.writing) {
    conn.write_done.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await conn.write_done.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec != asio::error::operation_aborted) co_return ec;
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  }
  // Checked after any wait, because the write that just finished may have closed the stream.
  if (conn.ended) co_return boost::system::error_code(asio::error::not_connected);
  // Given back however this ends, a cancellation's unwinding included; a
  // write cut short leaves half a frame on the wire, so the stream goes too.
  struct Writing {
    RelayConn& conn;
    bool whole = false;
    explicit Writing(RelayConn& c) : conn(c) { conn.writing = true; }
    ~Writing() {
      conn.writing = false;
      conn.write_done.cancel();
      if (!whole) conn.stream.close();
    }
  } writing(conn);
  boost::system::error_code error;
  // The frames, then every control frame that came meanwhile.
  if (!conn.control.empty()) {
    // Control frames go after the given frames, which are whole, so a pong never lands inside
    // another frame.
    frames.insert(frames.end(), conn.control.begin(), conn.control.end());
    conn.control.clear();
  }
  // Control frames queued during a write are swapped in and written next, for example pongs that
  // read_binary could not send while `writing` was set. The loop stops when a round finds no
  // queued frames or a write fails.
  while (!frames.empty() && !error) {
    error = co_await write_all(conn, frames);
    frames.clear();
    std::swap(frames, conn.control);
  }
  // Only a write that fully succeeds keeps the stream open when the guard's destructor runs.
  writing.whole = !error;
  co_return error;
}

asio::awaitable<ReadOutcome> read_binary(RelayConn& conn) {
  // `reading` tells close_ws that a receive is in progress so it does not read too; Done clears it
  // on every exit, cancellation included.
  conn.reading = true;
  struct Done {
    RelayConn& conn;
    ~Done() { conn.reading = false; }
  } done{conn};
  for (;;) {
    // After teardown there is nothing left to read.
    if (conn.ended) co_return ReadOutcome::ended();
    std::optional<std::span<const std::uint8_t>> message;
    std::optional<std::uint16_t> closed;
    bool close_came = false;
    // Returning false stops the reader at a binary or close frame, so one pass yields at most one
    // of them. Returning true lets it parse on through the frames it skips.
    const auto on_event = [&](const WsEvent& event) {
      switch (event.opcode) {
        case WsOpcode::Binary: message = event.payload; return false;
        case WsOpcode::Text:
          VARN_WARN(kConnTarget, "Got websocket message of unsupported type, skipping.",
                    {"len", event.payload.size()});
          return true;
        case WsOpcode::Ping: {
          // A ping is answered with a pong carrying the same payload, masked from control_masks
          // because this runs on the strand.
          const auto pong = ws_frame(WsOpcode::Pong, event.payload, next_mask(conn.control_masks));
          conn.control.insert(conn.control.end(), pong.begin(), pong.end());
          return true;
        }
        case WsOpcode::Close:
          close_came = true;
          closed = event.close_code;
          return false;
        default: return true;
      }
    };
    const std::span<std::uint8_t> unread = std::span(conn.read_buffer).subspan(conn.read_start);
    const auto result = conn.reader.read(unread, on_event);
    // Consumed bytes, a returned message's included, stay in the buffer until the next call
    // compacts it; that keeps the message span valid until then.
    conn.read_start += result.consumed;
    // After a framing error the byte stream cannot be resynchronized, so it is torn down rather
    // than read further.
    if (result.error) {
      tear_down(conn);
      co_return ReadOutcome::broken_framing(to_string(*result.error));
    }
    // Pongs go out now unless the sending half is writing: it takes them.
    if (!conn.control.empty() && !conn.writing) {
      if (const auto error = co_await write_frames(conn, {})) {
        co_return ReadOutcome::failed(error);
      }
    }
    if (message) co_return ReadOutcome::of(*message);
    if (close_came) {
      if (!conn.close_sent) {
        conn.close_sent = true;
        // The relay's close is echoed with its code, or with the normal code when its frame had
        // none. A write error is ignored because the stream is torn down right after either way.
        const auto close = ws_close_frame(closed.value_or(kWsCloseNormal), next_mask(conn.control_masks));
        conn.control.insert(conn.control.end(), close.begin(), close.end());
        const auto error = co_await write_frames(conn, {});
        (void)error;
      }
      tear_down(conn);
      co_return ReadOutcome::ended();
    }

    // Room for more behind what is left of a frame.
    if (conn.read_start == conn.read_buffer.size()) {
      conn.read_buffer.clear();
      conn.read_start = 0;
    } else if (conn.read_start != 0) {
      conn.read_buffer.erase(conn.read_buffer.begin(),
                             conn.read_buffer.begin() + static_cast<std::ptrdiff_t>(conn.read_start));
      conn.read_start = 0;
    }
    // For example, 100 bytes with read_start 60 first shrink to the 40-byte tail of a frame. The
    // buffer then grows to 40 + 16384, and a read of 500 bytes leaves it 540 long.
    const std::size_t kept = conn.read_buffer.size();
    conn.read_buffer.resize(kept + kConnReadChunkBytes);
    auto [error, read] = co_await conn.stream.async_read_some(
        asio::buffer(conn.read_buffer.data() + kept, kConnReadChunkBytes),
        asio::as_tuple(asio::use_awaitable));
    conn.read_buffer.resize(kept + read);
    if (error) {
      // Closed here (close, or a timeout's abort) after the close frame went.
      if (conn.ended || (error == asio::error::operation_aborted && conn.close_sent)) {
        co_return ReadOutcome::ended();
      }
      co_return ReadOutcome::failed(error);
    }
  }
}

}  // namespace detail

// A value outside the enum falls through to "Unknown"; to_string below does the same with
// "unknown".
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

// These forwarders share one RelayConn with the client they were split from, so the halves' reads
// and writes meet on its strand.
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
  // conn_ is moved out, so this client holds no connection afterwards, while the two halves share
  // one RelayConn through copies of the shared_ptr.
  auto conn = std::move(conn_);
  return {RelayClientStream(conn), RelayClientSink(conn)};
}

}  // namespace varn::relay
