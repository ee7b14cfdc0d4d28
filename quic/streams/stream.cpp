/*
 * Each operation checks that the stream has the needed part and that its state allows the call,
 * then updates the part's buffer, the stream's flow controller and the connection's shared
 * StreamContext, and moves the send or receive state machine. Application calls refuse with a
 * StreamError. Peer frames are checked against connection credit before the buffer changes. Packet
 * building takes a range from the send buffer, trims it to the frame space and span limit, charges
 * only new bytes to both send controllers, and records it as sent. The *_due_ flags record owed
 * control frames: next_control_frame clears them once a frame fits, and on_control_lost sets them
 * again.
 */
#include "quic/streams/stream.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "quic/frame_codec.hpp"
#include "quic/varint.hpp"

namespace varn::quic {

// Without a receiving part the receive buffer gets a zero window, and without a sending part the
// send controller starts at limit 0.
Stream::Stream(std::uint64_t id, Role local, const StreamParams& params, ChunkPool& pool)
    : id_(id),
      local_(is_locally_initiated(id, local)),
      has_send_(stream_has_send_side(id, local)),
      has_recv_(stream_has_recv_side(id, local)),
      send_(pool, params.send_capacity),
      recv_(pool, has_recv_ ? params.recv_window : 0),
      send_flow_(has_send_ ? params.send_limit : 0),
      recv_flow_(has_recv_ ? params.recv_window : 0, params.max_recv_window) {}

bool Stream::closed() const {
  // A part the stream lacks counts as terminal, so a unidirectional stream closes as soon as its
  // one part does.
  return (!has_send_ || is_terminal(send_state_)) && (!has_recv_ || is_terminal(recv_state_));
}

void Stream::send_event(SendEvent e) {
  // An event the current state does not allow leaves the state unchanged.
  if (auto next = next_send_state(send_state_, e)) send_state_ = *next;
}

void Stream::recv_event(RecvEvent e) {
  if (auto next = next_recv_state(recv_state_, e)) recv_state_ = *next;
}

// ---- Application calls ----

Result<std::size_t, StreamError> Stream::write(ByteSpan data, bool fin, StreamContext& ctx) {
  if (!has_send_) return StreamError(StreamErrorKind::NoSendSide, id_);
  if (stopped_code_) return StreamError(StreamErrorKind::Stopped, id_, *stopped_code_);
  if (!sending() || send_.finished()) return StreamError(StreamErrorKind::SendClosed, id_);
  // The connection send window caps the write first, then SendBuffer::write caps it by the stream
  // capacity. For example, with room 100 and 300 bytes offered, at most 100 are taken.
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(ctx.send_room(), data.size()));
  const std::size_t n = send_.write(data.first(room));
  ctx.send_buffered += n;
  // The FIN is applied only when every byte was taken, so it never lands before data the caller
  // still has to retry.
  if (n < data.size()) {
    write_blocked_ = true;
  } else if (fin) {
    send_.finish();
  }
  return n;
}

Result<void, StreamError> Stream::finish() {
  if (!has_send_) return StreamError(StreamErrorKind::NoSendSide, id_);
  if (stopped_code_) return StreamError(StreamErrorKind::Stopped, id_, *stopped_code_);
  // There is no finished check: SendBuffer::finish is idempotent, so a repeated finish succeeds.
  if (!sending()) return StreamError(StreamErrorKind::SendClosed, id_);
  send_.finish();
  return {};
}

Result<void, StreamError> Stream::reset(std::uint64_t code, StreamContext& ctx) {
  if (!has_send_) return StreamError(StreamErrorKind::NoSendSide, id_);
  // A part that is no longer sending (already reset or fully acknowledged) makes reset a silent
  // success.
  if (sending()) reset_sending(code, ctx);
  return {};
}

void Stream::reset_sending(std::uint64_t code, StreamContext& ctx) {
  reset_code_ = code;
  // The final size is the highest offset sent, not the amount written. This equals the flow credit
  // already used, so unsent data is never reported.
  reset_final_size_ = send_.sent_offset();
  ctx.send_buffered -= send_.reset();
  // Setting reset_due_ makes next_control_frame owe RESET_STREAM. Clearing write_blocked_ means no
  // Writable event is waited for.
  send_event(SendEvent::SendReset);
  reset_due_ = true;
  write_blocked_ = false;
}

Result<ReadResult, StreamError> Stream::read(MutableByteSpan out, StreamContext& ctx) {
  if (!has_recv_) return StreamError(StreamErrorKind::NoRecvSide, id_);
  if (peer_reset_code_) {
    // The reset reaches the application here, which moves the receiving part toward ResetRead.
    recv_event(RecvEvent::AppReadReset);
    return StreamError(StreamErrorKind::Reset, id_, *peer_reset_code_);
  }
  if (stop_code_ || recv_state_ == RecvState::DataRead) {
    return StreamError(StreamErrorKind::RecvClosed, id_);
  }
  // The advance of the read offset during the call is what gets credited back to both receive
  // controllers.
  const std::uint64_t before = recv_.read_offset();
  const std::size_t n = recv_.read(out);
  note_consumed(before, ctx);
  const bool fin = recv_.finished();
  if (fin) recv_event(RecvEvent::AppReadAll);
  // Clearing the mark once drained lets the next arrival raise a fresh Readable event.
  if (recv_.readable() == 0) readable_signalled_ = false;
  return ReadResult{n, fin};
}

Result<ByteSpan, StreamError> Stream::peek() {
  if (!has_recv_) return StreamError(StreamErrorKind::NoRecvSide, id_);
  if (peer_reset_code_) return StreamError(StreamErrorKind::Reset, id_, *peer_reset_code_);
  if (stop_code_ || recv_state_ == RecvState::DataRead) {
    return StreamError(StreamErrorKind::RecvClosed, id_);
  }
  return recv_.peek();
}

Result<ReadResult, StreamError> Stream::consume(std::size_t n, StreamContext& ctx) {
  if (!has_recv_) return StreamError(StreamErrorKind::NoRecvSide, id_);
  if (peer_reset_code_) {
    recv_event(RecvEvent::AppReadReset);
    return StreamError(StreamErrorKind::Reset, id_, *peer_reset_code_);
  }
  if (stop_code_ || recv_state_ == RecvState::DataRead) {
    return StreamError(StreamErrorKind::RecvClosed, id_);
  }
  const std::uint64_t before = recv_.read_offset();
  // The request is clamped to what is readable, so asking for too much consumes only what exists.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, recv_.readable()));
  recv_.consume(k);
  note_consumed(before, ctx);
  const bool fin = recv_.finished();
  if (fin) recv_event(RecvEvent::AppReadAll);
  if (recv_.readable() == 0) readable_signalled_ = false;
  return ReadResult{k, fin};
}

Result<void, StreamError> Stream::stop_sending(std::uint64_t code, StreamContext& ctx) {
  if (!has_recv_) return StreamError(StreamErrorKind::NoRecvSide, id_);
  if (peer_reset_code_) {
    recv_event(RecvEvent::AppReadReset);
    return {};
  }
  // A second stop_sending, or one on a terminal part, is a no-op success.
  if (stop_code_ || is_terminal(recv_state_)) return {};
  stop_code_ = code;
  const std::uint64_t before = recv_.read_offset();
  // Discarded bytes advance the read offset, and note_consumed counts them as consumed so their
  // credit goes back to the peer.
  recv_.discard();
  note_consumed(before, ctx);
  stop_sending_due_ = true;
  after_recv_progress(ctx);
  return {};
}

void Stream::on_reset_delivered() {
  if (recv_state_ == RecvState::ResetRecvd) recv_event(RecvEvent::AppReadReset);
}

void Stream::note_consumed(std::uint64_t read_offset_before, StreamContext& ctx) {
  const std::uint64_t n = recv_.read_offset() - read_offset_before;
  if (n == 0) return;
  recv_flow_.on_consumed(n);
  ctx.recv_flow.on_consumed(n);
  // MAX_STREAM_DATA is owed only while the final size is unknown and the reader has not stopped.
  // MAX_DATA does not depend on this stream's state.
  if (recv_state_ == RecvState::Recv && !stop_code_ && recv_flow_.update_due()) {
    max_stream_data_due_ = true;
  }
  if (ctx.recv_flow.update_due()) ctx.max_data_due = true;
}

void Stream::after_recv_progress(StreamContext& ctx) {
  // These transitions run in order, so a single frame that brings the FIN and fills the last gap
  // moves Recv to SizeKnown to DataRecvd in one call.
  if (recv_state_ == RecvState::Recv && recv_.final_size()) recv_event(RecvEvent::RecvFin);
  if (recv_state_ == RecvState::SizeKnown && recv_.all_received()) {
    recv_event(RecvEvent::AllReceived);
  }
  // A reader that stopped needs nothing more once all data is in.
  if (recv_state_ == RecvState::DataRecvd && stop_code_) recv_event(RecvEvent::AppReadAll);
  // Dropping flags the new state no longer allows keeps a terminal part from owing frames.
  if (!recv_expecting_data()) stop_sending_due_ = false;
  if (recv_state_ != RecvState::Recv) max_stream_data_due_ = false;
  maybe_signal_readable(ctx);
}

void Stream::maybe_signal_readable(StreamContext& ctx) {
  // At most one Readable event is raised per drain of the buffer.
  if (readable_signalled_ || stop_code_ || peer_reset_code_ || is_terminal(recv_state_)) return;
  if (recv_.readable() > 0 || recv_.finished()) {
    readable_signalled_ = true;
    ctx.events.push_back({StreamEventKind::Readable, id_});
  }
}

// ---- Frames from the peer ----

namespace {

// The flow-control credit a frame ending at `end` uses beyond `highest`, or
// nullopt when `end` is not a valid offset (the buffer reports that).
std::uint64_t new_credit(std::uint64_t end, std::uint64_t highest) {
  // Data wholly below the highest offset already received, such as a retransmission, uses no new
  // credit.
  return end > highest ? end - highest : 0;
}

}  // namespace

Result<void, TransportError> Stream::on_stream_frame(std::uint64_t offset, ByteSpan data,
                                                     bool fin, StreamContext& ctx) {
  const std::uint64_t before_high = recv_.highest_offset();
  const std::uint64_t before_read = recv_.read_offset();
  // The credit is checked here only when offset + size cannot pass kVarintMax, so the sum cannot
  // overflow. Other frames go straight to insert.
  if (offset <= kVarintMax - data.size()) {
    const std::uint64_t n = new_credit(offset + data.size(), before_high);
    // The check runs before insert, so a violating frame changes nothing. For example, with limit
    // 1000, received 900, highest 500 and a frame ending at 650, n = 150 > 100 gives
    // FlowControlError.
    if (n > ctx.recv_flow.limit() - ctx.recv_flow.received()) {
      return TransportError(TransportErrorCode::FlowControlError,
                            "stream data beyond the connection flow control limit",
                            frame_type::kStream);
    }
  }
  VARN_TRY_VOID(recv_.insert(offset, data, fin, frame_type::kStream));
  // Only the growth of the highest offset is charged, so duplicates and filled gaps never use
  // credit twice.
  const std::uint64_t n = recv_.highest_offset() - before_high;
  VARN_TRY_VOID(ctx.recv_flow.on_received(n, frame_type::kStream));
  VARN_TRY_VOID(recv_flow_.on_received(n, frame_type::kStream));
  // The insert can move the read offset (data arriving after stop_sending is discarded), and that
  // advance is credited back here.
  note_consumed(before_read, ctx);
  after_recv_progress(ctx);
  return {};
}

Result<void, TransportError> Stream::on_reset_stream(std::uint64_t code, std::uint64_t final_size,
                                                     StreamContext& ctx) {
  const std::uint64_t before_high = recv_.highest_offset();
  const std::uint64_t before_read = recv_.read_offset();
  if (new_credit(final_size, before_high) > ctx.recv_flow.limit() - ctx.recv_flow.received()) {
    return TransportError(TransportErrorCode::FlowControlError,
                          "final size beyond the connection flow control limit",
                          frame_type::kResetStream);
  }
  // The final size is checked and charged even when the reset itself is then ignored.
  VARN_TRY_VOID(recv_.set_final_size(final_size, frame_type::kResetStream));
  const std::uint64_t n = recv_.highest_offset() - before_high;
  VARN_TRY_VOID(ctx.recv_flow.on_received(n, frame_type::kResetStream));
  VARN_TRY_VOID(recv_flow_.on_received(n, frame_type::kResetStream));
  // Outside Recv and SizeKnown all data has arrived or the reset is already known, so only the
  // accounting above applies.
  if (recv_expecting_data()) {
    peer_reset_code_ = code;
    recv_event(RecvEvent::RecvReset);
    recv_.discard();
    stop_sending_due_ = false;
    max_stream_data_due_ = false;
    // A reader that stopped gets no Reset event and goes straight to ResetRead.
    if (stop_code_) {
      recv_event(RecvEvent::AppReadReset);  // the reader already gave up
    } else {
      ctx.events.push_back({StreamEventKind::Reset, id_, code});
    }
  }
  note_consumed(before_read, ctx);
  return {};
}

void Stream::on_stop_sending(std::uint64_t code, StreamContext& ctx) {
  // A STOP_SENDING that arrives after a reset or after full acknowledgment is ignored.
  if (!has_send_ || !sending()) return;
  stopped_code_ = code;
  reset_sending(code, ctx);
  ctx.events.push_back({StreamEventKind::Stopped, id_, code});
}

void Stream::on_max_stream_data(std::uint64_t limit) {
  if (has_send_) send_flow_.raise_limit(limit);
}

// ---- Building packets ----

bool Stream::wants_to_send(const StreamContext& ctx) const {
  if (!has_send_ || !sending()) return false;
  // This is the absolute offset new data may reach. For example, with sent 1000, stream available
  // 300 and connection available 200, the limit is 1200.
  const std::uint64_t limit =
      send_.sent_offset() + std::min(send_flow_.available(), ctx.send_flow.available());
  return send_.has_pending(limit);
}

std::optional<OutgoingStreamFrame> Stream::next_stream_frame(std::size_t space, bool has_length,
                                                             StreamContext& ctx) {
  if (!has_send_ || !sending()) return std::nullopt;
  std::optional<OutgoingStreamFrame> frame;
  const std::uint64_t sent = send_.sent_offset();
  const std::uint64_t limit = sent + std::min(send_flow_.available(), ctx.send_flow.available());
  if (auto range = send_.next_range(limit)) {
    if (auto max_len = max_stream_data(space, id_, range->offset, has_length)) {
      // If the range is 500 bytes with the FIN and only 300 fit, 300 go out without the FIN, and
      // the rest plus the FIN come from the next call.
      const std::uint64_t len =
          std::min({range->length, std::uint64_t{*max_len}, send_.span_limit(range->offset)});
      const bool fin = range->fin && len == range->length;
      if (len > 0 || fin) {
        frame = OutgoingStreamFrame{id_, range->offset, fin, has_length,
                                    send_.spans(range->offset, len)};
        const std::uint64_t end = range->offset + len;
        // Retransmissions below sent_offset use no credit. Charging only bytes past it keeps
        // send_flow.used equal to sent_offset.
        if (end > sent) {
          send_flow_.on_sent(end - sent);
          ctx.send_flow.on_sent(end - sent);
        }
        send_.on_sent({range->offset, len, fin});
        send_event(fin ? SendEvent::SendFin : SendEvent::SendData);
      }
    }
  }
  // This runs even when no frame was built, so STREAM_DATA_BLOCKED can be owed while nothing can
  // be sent.
  note_flow_blocked(ctx);
  return frame;
}

void Stream::note_flow_blocked(StreamContext& ctx) {
  if (!has_send_ || !sending()) return;
  if (send_.blocked_at(send_flow_.limit())) send_flow_.on_blocked();
  // The connection check measures from this stream's sent offset, because the connection
  // controller only reports what is still available.
  if (send_.blocked_at(send_.sent_offset() + ctx.send_flow.available())) ctx.send_flow.on_blocked();
}

bool Stream::control_pending() const {
  return (reset_due_ && send_state_ == SendState::ResetSent) ||
         (stop_sending_due_ && recv_expecting_data()) ||
         (max_stream_data_due_ && recv_state_ == RecvState::Recv) ||
         (has_send_ && sending() && send_flow_.blocked_frame_due());
}

std::optional<StreamControlFrame> Stream::next_control_frame(std::size_t space, Instant now,
                                                             Duration rtt, StreamContext& ctx) {
  const auto fits = [space](const StreamControlFrame& f) { return encoded_size(f) <= space; };
  if (reset_due_ && send_state_ == SendState::ResetSent) {
    StreamControlFrame f = ResetStreamFrame{id_, *reset_code_, reset_final_size_};
    if (fits(f)) {
      reset_due_ = false;
      return f;
    }
  }
  if (stop_sending_due_ && recv_expecting_data()) {
    StreamControlFrame f = StopSendingFrame{id_, *stop_code_};
    if (fits(f)) {
      stop_sending_due_ = false;
      return f;
    }
  }
  // The new limit is known only once chosen: reserve its longest encoding.
  if (max_stream_data_due_ && recv_state_ == RecvState::Recv &&
      1 + varint_size(id_) + 8 <= space) {
    max_stream_data_due_ = false;
    // When no update is due (the latest frame was lost), the current limit is sent again
    // unchanged. Otherwise advance picks the new limit using now and rtt, and set_limit keeps the
    // buffer's limit equal to the controller's.
    if (recv_flow_.update_due()) {
      recv_flow_.advance(now, rtt);
      recv_.set_limit(recv_flow_.limit());
      // Keep the connection window ahead of its fastest stream.
      ctx.recv_flow.ensure_window(recv_flow_.window() + recv_flow_.window() / 2);
    }
    return MaxStreamDataFrame{id_, recv_flow_.limit()};
  }
  if (has_send_ && sending() && send_flow_.blocked_frame_due()) {
    StreamControlFrame f = StreamDataBlockedFrame{id_, send_flow_.limit()};
    if (fits(f)) {
      send_flow_.take_blocked_frame();
      // Sending STREAM_DATA_BLOCKED is fed to the state machine as SendData.
      send_event(SendEvent::SendData);
      return f;
    }
  }
  return std::nullopt;
}

// ---- Fate of sent frames ----

void Stream::on_data_acked(const SentStreamData& sent, StreamContext& ctx) {
  if (!has_send_) return;
  // The released bytes shrink send_buffered and so reopen send_room for writes on any stream.
  ctx.send_buffered -= send_.on_acked(sent.offset, sent.length, sent.fin);
  // Finished is pushed once: AllAcked takes the part out of DataSent.
  if (send_state_ == SendState::DataSent && send_.all_acked()) {
    send_event(SendEvent::AllAcked);
    ctx.events.push_back({StreamEventKind::Finished, id_});
  }
}

void Stream::on_data_lost(const SentStreamData& sent) {
  // After a reset the data is gone, so losses are ignored.
  if (has_send_ && sending()) send_.on_lost(sent.offset, sent.length, sent.fin);
}

void Stream::on_control_acked(const StreamControlFrame& frame) {
  if (std::holds_alternative<ResetStreamFrame>(frame) && send_state_ == SendState::ResetSent) {
    reset_due_ = false;
    send_event(SendEvent::ResetAcked);
  }
}

void Stream::on_control_lost(const StreamControlFrame& frame) {
  std::visit(
      [this](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ResetStreamFrame>) {
          if (send_state_ == SendState::ResetSent) reset_due_ = true;
        } else if constexpr (std::is_same_v<F, StopSendingFrame>) {
          if (stop_code_ && recv_expecting_data()) stop_sending_due_ = true;
        } else if constexpr (std::is_same_v<F, MaxStreamDataFrame>) {
          // A lost frame carrying an older limit was superseded by a later one, so nothing is
          // re-owed.
          if (recv_state_ == RecvState::Recv && f.maximum_stream_data == recv_flow_.limit()) {
            max_stream_data_due_ = true;
          }
        } else if constexpr (std::is_same_v<F, StreamDataBlockedFrame>) {
          // The controller compares the lost frame's limit to decide whether the frame is owed
          // again.
          if (has_send_ && sending()) send_flow_.on_blocked_frame_lost(f.maximum_stream_data);
        }
      },
      frame);
}

}  // namespace varn::quic
