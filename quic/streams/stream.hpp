// One QUIC stream: its sending part and/or receiving part, each with its
// buffer, flow controller and state machine (stream_state.hpp), plus the
// control frames it owes the peer.
//
// A Stream is driven by its StreamMap, which checks stream IDs and limits,
// and hands every call the connection-wide StreamContext (connection flow
// control, the send window, the event queue). Calls that are not possible in
// the current state are refused with a StreamError (application calls) or
// ignored (late frames from the peer); protocol violations are
// TransportErrors.
//
// Behaviour worth knowing:
//   - A unidirectional stream has one part; the other reports no state.
//   - The peer's STOP_SENDING resets the sending part with the peer's code.
//   - Our stop_sending() discards what is buffered and what still arrives,
//     counting it as consumed so connection credit is not lost.
//   - A RESET_STREAM after all data arrived is ignored (the data is read).
//   - The receiving part reaches ResetRead when the application learns of the
//     reset: from read() or from the Reset event.
//   - Control frames owed: RESET_STREAM (until acknowledged), STOP_SENDING
//     (while data is still expected), MAX_STREAM_DATA (in Recv, when more
//     than half the window is consumed, or when the latest one was lost),
//     STREAM_DATA_BLOCKED (once per peer limit while blocked).
//
// Invariants: send_flow().used() == send_buffer().sent_offset();
// recv_buffer().limit() == recv_flow().limit(); a part in a terminal state
// owes no frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/role.hpp"
#include "quic/streams/chunk_pool.hpp"
#include "quic/streams/flow_controller.hpp"
#include "quic/streams/outgoing_frame.hpp"
#include "quic/streams/recv_buffer.hpp"
#include "quic/streams/ring_queue.hpp"
#include "quic/streams/send_buffer.hpp"
#include "quic/streams/stream_error.hpp"
#include "quic/streams/stream_event.hpp"
#include "quic/streams/stream_id.hpp"
#include "quic/streams/stream_state.hpp"
#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

// Connection-wide state that every stream updates.
struct StreamContext {
  StreamContext(std::uint64_t recv_window, std::uint64_t max_recv_window,
                std::uint64_t send_window_bytes)
      : recv_flow(recv_window, max_recv_window), send_window(send_window_bytes) {}

  RecvFlowController recv_flow;  // what we let the peer send on all streams
  SendFlowController send_flow;  // what the peer lets us send on all streams
  std::uint64_t send_window;     // most unacknowledged data buffered for sending
  std::uint64_t send_buffered = 0;
  bool max_data_due = false;     // a MAX_DATA frame is owed
  RingQueue<StreamEvent> events;

  std::uint64_t send_room() const {
    return send_window - std::min(send_window, send_buffered);
  }
};

struct StreamParams {
  std::uint64_t recv_window = 0;      // initial receive limit advertised
  std::uint64_t max_recv_window = 0;  // auto-tuning bound
  std::uint64_t send_limit = 0;       // the peer's initial limit for this stream
  std::uint64_t send_capacity = 0;    // bound on this stream's send buffer
};

struct ReadResult {
  std::size_t bytes = 0;
  bool fin = false;  // the end of the stream was reached: nothing more will come
  friend bool operator==(const ReadResult&, const ReadResult&) = default;
};

class Stream {
 public:
  Stream(std::uint64_t id, Role local, const StreamParams& params, ChunkPool& pool);

  std::uint64_t id() const { return id_; }
  bool is_bidirectional() const { return quic::is_bidirectional(id_); }
  bool is_local() const { return local_; }
  bool has_send_side() const { return has_send_; }
  bool has_recv_side() const { return has_recv_; }
  // Meaningful only for a part the stream has.
  SendState send_state() const { return send_state_; }
  RecvState recv_state() const { return recv_state_; }
  // Every part it has is in a terminal state: the map forgets it.
  bool closed() const;

  const SendBuffer& send_buffer() const { return send_; }
  const RecvBuffer& recv_buffer() const { return recv_; }
  const SendFlowController& send_flow() const { return send_flow_; }
  const RecvFlowController& recv_flow() const { return recv_flow_; }

  // ---- Application calls (through StreamMap) ----

  // Buffers as much of `data` as the send window allows and returns how much;
  // `fin` ends the stream when all of it was taken. Errors: NoSendSide,
  // Stopped, SendClosed.
  Result<std::size_t, StreamError> write(ByteSpan data, bool fin, StreamContext& ctx);
  Result<void, StreamError> finish();
  // Abandons sending: RESET_STREAM with `code`. A part already finished and
  // fully acknowledged, or already reset, is left as it is.
  Result<void, StreamError> reset(std::uint64_t code, StreamContext& ctx);
  // Errors: NoRecvSide; Reset (with the peer's code) once the peer reset the
  // stream, which also tells the application of it; RecvClosed after
  // stop_sending() or once the end was read.
  Result<ReadResult, StreamError> read(MutableByteSpan out, StreamContext& ctx);
  // In-place reading: the next readable bytes (possibly not all of them), and
  // whether they end the stream.
  Result<ByteSpan, StreamError> peek();
  Result<ReadResult, StreamError> consume(std::size_t n, StreamContext& ctx);
  // Stops reading: discards data and asks the peer (STOP_SENDING with `code`)
  // to reset. Errors: NoRecvSide.
  Result<void, StreamError> stop_sending(std::uint64_t code, StreamContext& ctx);
  // The Reset event reached the application.
  void on_reset_delivered();

  // ---- Frames from the peer (the map has checked direction and limits) ----

  Result<void, TransportError> on_stream_frame(std::uint64_t offset, ByteSpan data, bool fin,
                                               StreamContext& ctx);
  Result<void, TransportError> on_reset_stream(std::uint64_t code, std::uint64_t final_size,
                                               StreamContext& ctx);
  void on_stop_sending(std::uint64_t code, StreamContext& ctx);
  void on_max_stream_data(std::uint64_t limit);
  // The connection's send credit was raised.
  void set_send_limit(std::uint64_t limit) { send_flow_.raise_limit(limit); }

  // ---- Building packets ----

  // Stream data to send now (retransmissions first), within the peer's
  // stream and connection limits.
  bool wants_to_send(const StreamContext& ctx) const;
  // The next STREAM frame that fits in `space` bytes, or nullopt. Records it
  // as sent. Also notes flow-control blocking (see control_pending).
  std::optional<OutgoingStreamFrame> next_stream_frame(std::size_t space, bool has_length,
                                                       StreamContext& ctx);
  // Notes new data held back by flow control, so that the blocked frames
  // are owed even when no frame could be sent at all.
  void note_flow_blocked(StreamContext& ctx);
  bool control_pending() const;
  // The next owed control frame that fits in `space`; records it as sent.
  std::optional<StreamControlFrame> next_control_frame(std::size_t space, Instant now,
                                                       Duration rtt, StreamContext& ctx);

  // ---- Fate of sent frames ----

  void on_data_acked(const SentStreamData& sent, StreamContext& ctx);
  void on_data_lost(const SentStreamData& sent);
  void on_control_acked(const StreamControlFrame& frame);
  void on_control_lost(const StreamControlFrame& frame);

  // A write was cut short and no Writable event followed yet.
  bool write_blocked() const { return write_blocked_; }
  void clear_write_blocked() { write_blocked_ = false; }

 private:
  void send_event(SendEvent e);
  void recv_event(RecvEvent e);
  void note_consumed(std::uint64_t read_offset_before, StreamContext& ctx);
  void maybe_signal_readable(StreamContext& ctx);
  void after_recv_progress(StreamContext& ctx);
  void reset_sending(std::uint64_t code, StreamContext& ctx);
  bool recv_expecting_data() const {
    return recv_state_ == RecvState::Recv || recv_state_ == RecvState::SizeKnown;
  }
  bool sending() const {
    return send_state_ == SendState::Ready || send_state_ == SendState::Send ||
           send_state_ == SendState::DataSent;
  }

  std::uint64_t id_;
  bool local_;
  bool has_send_;
  bool has_recv_;
  SendState send_state_ = SendState::Ready;
  RecvState recv_state_ = RecvState::Recv;
  SendBuffer send_;
  RecvBuffer recv_;
  SendFlowController send_flow_;
  RecvFlowController recv_flow_;

  std::optional<std::uint64_t> stopped_code_;  // the peer's STOP_SENDING
  std::optional<std::uint64_t> reset_code_;    // our RESET_STREAM
  std::uint64_t reset_final_size_ = 0;
  std::optional<std::uint64_t> peer_reset_code_;  // the peer's RESET_STREAM
  std::optional<std::uint64_t> stop_code_;        // our STOP_SENDING
  bool reset_due_ = false;
  bool stop_sending_due_ = false;
  bool max_stream_data_due_ = false;
  bool readable_signalled_ = false;
  bool write_blocked_ = false;

  // StreamMap's marks: the stream is in its send / control-frame queue.
  friend class StreamMap;
  bool in_send_queue_ = false;
  bool in_control_queue_ = false;
};

}  // namespace varn::quic
