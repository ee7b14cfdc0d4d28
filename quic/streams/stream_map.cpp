/*
 * Keeps every open stream of one connection keyed by ID and shares the connection-wide flow and
 * buffering state in ctx_ with each Stream call. Application calls, received frames and ack or
 * loss reports all follow one path: find the stream, let it act, then call update, which either
 * forgets a closed stream or puts its ID on the send and control queues. Those queues hold IDs
 * rather than pointers, and a flag on each stream keeps it from being queued twice. An ID whose
 * stream is already gone is skipped when popped. Per-direction arrays use slot 0 for bidirectional
 * and slot 1 for unidirectional streams.
 */
#include "quic/streams/stream_map.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace varn::quic {

// Copies the six initial limits as given; set_peer_limits clamps the stream counts.
PeerStreamLimits PeerStreamLimits::from(const TransportParameters& peer) {
  PeerStreamLimits out;
  out.max_data = peer.initial_max_data;
  out.max_stream_data_bidi_local = peer.initial_max_stream_data_bidi_local;
  out.max_stream_data_bidi_remote = peer.initial_max_stream_data_bidi_remote;
  out.max_stream_data_uni = peer.initial_max_stream_data_uni;
  out.max_streams_bidi = peer.initial_max_streams_bidi;
  out.max_streams_uni = peer.initial_max_streams_uni;
  return out;
}

// peer_max_streams_ starts at zero, so open fails with StreamLimit until the peer's limits are
// applied.
StreamMap::StreamMap(Role local, StreamConfig config)
    : role_(local),
      config_(config),
      pool_(std::make_unique<ChunkPool>(config.chunk_size)),
      ctx_(config.connection_receive_window, config.max_connection_receive_window,
           config.send_window) {
  // Our first advertised limit is the configured concurrent count, capped at kMaxStreamCount.
  local_max_streams_[0] = std::min(config.max_bidi_streams, kMaxStreamCount);
  local_max_streams_[1] = std::min(config.max_uni_streams, kMaxStreamCount);
}

void StreamMap::fill_transport_parameters(TransportParameters& local) const {
  // Advertises the receive controller's current limit, which can differ from the configured window
  // once it is tuned.
  local.initial_max_data = ctx_.recv_flow.limit();
  local.initial_max_stream_data_bidi_local = config_.stream_receive_window;
  local.initial_max_stream_data_bidi_remote = config_.stream_receive_window;
  local.initial_max_stream_data_uni = config_.stream_receive_window;
  local.initial_max_streams_bidi = local_max_streams_[0];
  local.initial_max_streams_uni = local_max_streams_[1];
}

// Each byte limit takes the larger of the known and the new value, so a repeated call cannot lower
// it. Stream counts go through on_max_streams, which also ignores values that do not grow.
void StreamMap::set_peer_limits(const PeerStreamLimits& peer) {
  peer_.max_data = std::max(peer_.max_data, peer.max_data);
  peer_.max_stream_data_bidi_local =
      std::max(peer_.max_stream_data_bidi_local, peer.max_stream_data_bidi_local);
  peer_.max_stream_data_bidi_remote =
      std::max(peer_.max_stream_data_bidi_remote, peer.max_stream_data_bidi_remote);
  peer_.max_stream_data_uni = std::max(peer_.max_stream_data_uni, peer.max_stream_data_uni);
  ctx_.send_flow.raise_limit(peer_.max_data);
  on_max_streams(MaxStreamsFrame{true, std::min(peer.max_streams_bidi, kMaxStreamCount)});
  on_max_streams(MaxStreamsFrame{false, std::min(peer.max_streams_uni, kMaxStreamCount)});
  // Streams already open get their send limit recomputed. A stream that can now send is queued,
  // because no other call would queue it.
  for (auto& [id, s] : streams_) {
    s->set_send_limit(peer_send_limit(id));
    if (!s->in_send_queue_ && s->wants_to_send(ctx_)) {
      s->in_send_queue_ = true;
      send_queue_.push_back(id);
    }
  }
}

// Zero for a stream with no send part. A bidi stream we opened uses the peer's bidi_remote limit,
// and one the peer opened uses bidi_local. For example, client stream 0 on the client side uses
// bidi_remote.
std::uint64_t StreamMap::peer_send_limit(std::uint64_t id) const {
  if (!stream_has_send_side(id, role_)) return 0;
  if (!is_bidirectional(id)) return peer_.max_stream_data_uni;
  return is_locally_initiated(id, role_) ? peer_.max_stream_data_bidi_remote
                                         : peer_.max_stream_data_bidi_local;
}

Stream* StreamMap::find_mutable(std::uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const Stream* StreamMap::find(std::uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

Stream& StreamMap::create(std::uint64_t id) {
  const StreamParams params{config_.stream_receive_window, config_.max_stream_receive_window,
                            peer_send_limit(id), config_.send_window};
  // Callers pass only IDs not yet in the map: open uses a fresh index, and stream_for_frame
  // creates indexes past peer_opened_.
  auto [it, inserted] = streams_.emplace(id, std::make_unique<Stream>(id, role_, params, *pool_));
  return *it->second;
}

void StreamMap::update(Stream& s) {
  // Removal comes first and returns, so a forgotten stream is never put on a queue.
  if (s.closed()) {
    remove(s.id());
    return;
  }
  if (!s.in_send_queue_ && s.wants_to_send(ctx_)) {
    s.in_send_queue_ = true;
    send_queue_.push_back(s.id());
  }
  // Called on every update, whether or not the stream was queued.
  s.note_flow_blocked(ctx_);
  if (!s.in_control_queue_ && s.control_pending()) {
    s.in_control_queue_ = true;
    control_queue_.push_back(s.id());
  }
}

void StreamMap::remove(std::uint64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  const Stream& s = *it->second;
  // For peer streams, the new limit is closed plus concurrent. For example, with max_bidi_streams
  // 100, the third closed peer bidi stream gives 103; if we advertised 100, MAX_STREAMS becomes
  // due.
  if (!s.is_local()) {
    // Keep the peer's allowance of concurrent streams constant.
    const int d = index(stream_direction(id));
    ++peer_closed_[d];
    const std::uint64_t concurrent = d == 0 ? config_.max_bidi_streams : config_.max_uni_streams;
    const std::uint64_t limit = std::min(peer_closed_[d] + concurrent, kMaxStreamCount);
    if (limit > local_max_streams_[d]) {
      local_max_streams_[d] = limit;
      max_streams_due_[d] = true;
    }
  }
  // The stream's unsent and unacknowledged bytes leave the connection total before erase destroys
  // the stream. `s` must not be used after erase.
  ctx_.send_buffered -= s.send_buffer().buffered();
  streams_.erase(it);
  ctx_.events.push_back({StreamEventKind::Closed, id});
}

// Only once the connection has room: the whole queue is drained, and each stream still marked
// blocked is cleared and gets one Writable event. A stream that is gone or no longer blocked is
// skipped.
void StreamMap::release_send_room() {
  if (ctx_.send_room() == 0) return;
  while (!write_blocked_.empty()) {
    const std::uint64_t id = write_blocked_.pop_front();
    Stream* s = find_mutable(id);
    if (s == nullptr || !s->write_blocked()) continue;
    s->clear_write_blocked();
    ctx_.events.push_back({StreamEventKind::Writable, id});
  }
}

// ---- Application ----

Result<std::uint64_t, StreamError> StreamMap::open(StreamDirection direction) {
  const int d = index(direction);
  const int type = stream_type(role_, direction);
  // At the limit, open_failed_ arranges a StreamsAvailable event for the next raise.
  // STREAMS_BLOCKED is owed only if this same limit was not reported already. The error names the
  // ID the stream would have taken: at a client bidi limit of 2, that is stream 8.
  if (local_opened_[d] >= peer_max_streams_[d]) {
    open_failed_[d] = true;
    if (streams_blocked_reported_[d] != peer_max_streams_[d]) streams_blocked_due_[d] = true;
    return StreamError(StreamErrorKind::StreamLimit, stream_id_of(type, local_opened_[d]));
  }
  // The ID takes the count before it is incremented. A client's first unidirectional stream is
  // index 0 of type 2, which gives ID 2.
  const std::uint64_t id = stream_id_of(type, local_opened_[d]++);
  create(id);
  return id;
}

Result<std::size_t, StreamError> StreamMap::write(std::uint64_t id, ByteSpan data, bool fin) {
  Stream* s = find_mutable(id);
  if (s == nullptr) return StreamError(StreamErrorKind::UnknownStream, id);
  const bool was_blocked = s->write_blocked();
  auto r = s->write(data, fin, ctx_);
  // Queued only when the stream changes from unblocked to blocked, so each blocking adds its ID
  // once.
  if (!was_blocked && s->write_blocked()) write_blocked_.push_back(id);
  update(*s);
  return r;
}

Result<void, StreamError> StreamMap::finish(std::uint64_t id) {
  Stream* s = find_mutable(id);
  if (s == nullptr) return StreamError(StreamErrorKind::UnknownStream, id);
  auto r = s->finish();
  update(*s);
  return r;
}

Result<void, StreamError> StreamMap::reset(std::uint64_t id, std::uint64_t code) {
  Stream* s = find_mutable(id);
  if (s == nullptr) return StreamError(StreamErrorKind::UnknownStream, id);
  auto r = s->reset(code, ctx_);
  update(*s);
  // A reset can drop buffered send data, which can free room for blocked writers.
  release_send_room();
  return r;
}

Result<ReadResult, StreamError> StreamMap::read(std::uint64_t id, MutableByteSpan out) {
  Stream* s = find_mutable(id);
  if (s == nullptr) return StreamError(StreamErrorKind::UnknownStream, id);
  auto r = s->read(out, ctx_);
  update(*s);
  return r;
}

Result<ByteSpan, StreamError> StreamMap::peek(std::uint64_t id) {
  Stream* s = find_mutable(id);
  if (s == nullptr) return StreamError(StreamErrorKind::UnknownStream, id);
  return s->peek();
}

Result<ReadResult, StreamError> StreamMap::consume(std::uint64_t id, std::size_t n) {
  Stream* s = find_mutable(id);
  if (s == nullptr) return StreamError(StreamErrorKind::UnknownStream, id);
  auto r = s->consume(n, ctx_);
  update(*s);
  return r;
}

Result<void, StreamError> StreamMap::stop_sending(std::uint64_t id, std::uint64_t code) {
  Stream* s = find_mutable(id);
  if (s == nullptr) return StreamError(StreamErrorKind::UnknownStream, id);
  auto r = s->stop_sending(code, ctx_);
  update(*s);
  return r;
}

std::optional<StreamEvent> StreamMap::poll_event() {
  if (ctx_.events.empty()) return std::nullopt;
  const StreamEvent e = ctx_.events.pop_front();
  // Handing out a Reset tells the stream that the application has seen it. update may then forget
  // the stream and queue a Closed event after this one.
  if (e.kind == StreamEventKind::Reset) {
    if (Stream* s = find_mutable(e.stream_id)) {
      s->on_reset_delivered();
      update(*s);
    }
  }
  return e;
}

// ---- Frames received ----

Result<Stream*, TransportError> StreamMap::stream_for_frame(std::uint64_t id, bool needs_recv,
                                                            std::uint64_t frame_type) {
  // Checks run in order. For our streams: an unopened index is an error first, then the direction
  // is checked, and a null find means the stream is closed and forgotten. For peer streams:
  // direction, then our advertised limit, then opening.
  const bool has_part =
      needs_recv ? stream_has_recv_side(id, role_) : stream_has_send_side(id, role_);
  const int d = index(stream_direction(id));
  const std::uint64_t n = stream_index(id);
  if (is_locally_initiated(id, role_)) {
    if (n >= local_opened_[d]) {
      return TransportError(TransportErrorCode::StreamStateError,
                            "frame for a local stream not yet opened", frame_type);
    }
    if (!has_part) {
      return TransportError(TransportErrorCode::StreamStateError,
                            "frame for a send-only stream", frame_type);
    }
    return find_mutable(id);
  }
  if (!has_part) {
    return TransportError(TransportErrorCode::StreamStateError,
                          "frame for a receive-only stream", frame_type);
  }
  if (n >= local_max_streams_[d]) {
    return TransportError(TransportErrorCode::StreamLimitError, "stream beyond the stream limit",
                          frame_type);
  }
  // Opens every index from peer_opened_ up to n. For example, a server seeing stream 8 with none
  // opened creates 0, 4 and 8 and raises three Incoming events. An index already opened skips the
  // loop, and the lookup is null if that stream has closed.
  for (; peer_opened_[d] <= n; ++peer_opened_[d]) {
    const std::uint64_t opened = stream_id_of(stream_type_of(id), peer_opened_[d]);
    create(opened);
    ctx_.events.push_back({StreamEventKind::Incoming, opened});
  }
  return find_mutable(id);
}

Result<bool, TransportError> StreamMap::on_frame(const Frame& frame) {
  // True for every frame type handled here, including DATA_BLOCKED and STREAMS_BLOCKED, which
  // change nothing. False for other frames. Only the five per-stream handlers can fail.
  return std::visit(
      [this](const auto& f) -> Result<bool, TransportError> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, StreamFrame>) {
          VARN_TRY_VOID(on_stream_frame(f));
        } else if constexpr (std::is_same_v<F, ResetStreamFrame>) {
          VARN_TRY_VOID(on_reset_stream(f));
        } else if constexpr (std::is_same_v<F, StopSendingFrame>) {
          VARN_TRY_VOID(on_stop_sending(f));
        } else if constexpr (std::is_same_v<F, MaxStreamDataFrame>) {
          VARN_TRY_VOID(on_max_stream_data(f));
        } else if constexpr (std::is_same_v<F, StreamDataBlockedFrame>) {
          VARN_TRY_VOID(on_stream_data_blocked(f));
        } else if constexpr (std::is_same_v<F, MaxDataFrame>) {
          on_max_data(f);
        } else if constexpr (std::is_same_v<F, MaxStreamsFrame>) {
          on_max_streams(f);
        } else if constexpr (!std::is_same_v<F, DataBlockedFrame> &&
                             !std::is_same_v<F, StreamsBlockedFrame>) {
          return false;
        }
        return true;
      },
      frame);
}

Result<void, TransportError> StreamMap::on_stream_frame(const StreamFrame& frame) {
  VARN_TRY(s, stream_for_frame(frame.stream_id, true, frame_type::kStream));
  // Null means the stream was closed and forgotten, so the frame is ignored.
  if (s == nullptr) return {};
  VARN_TRY_VOID(s->on_stream_frame(frame.offset, frame.data, frame.fin, ctx_));
  update(*s);
  return {};
}

Result<void, TransportError> StreamMap::on_reset_stream(const ResetStreamFrame& frame) {
  VARN_TRY(s, stream_for_frame(frame.stream_id, true, frame_type::kResetStream));
  if (s == nullptr) return {};
  VARN_TRY_VOID(s->on_reset_stream(frame.application_error_code, frame.final_size, ctx_));
  update(*s);
  return {};
}

Result<void, TransportError> StreamMap::on_stop_sending(const StopSendingFrame& frame) {
  VARN_TRY(s, stream_for_frame(frame.stream_id, false, frame_type::kStopSending));
  if (s == nullptr) return {};
  // The stream answers STOP_SENDING with a reset, which can free buffered send room;
  // release_send_room follows.
  s->on_stop_sending(frame.application_error_code, ctx_);
  update(*s);
  release_send_room();
  return {};
}

Result<void, TransportError> StreamMap::on_max_stream_data(const MaxStreamDataFrame& frame) {
  VARN_TRY(s, stream_for_frame(frame.stream_id, false, frame_type::kMaxStreamData));
  if (s == nullptr) return {};
  s->on_max_stream_data(frame.maximum_stream_data);
  update(*s);
  return {};
}

Result<void, TransportError> StreamMap::on_stream_data_blocked(
    const StreamDataBlockedFrame& frame) {
  VARN_TRY(s, stream_for_frame(frame.stream_id, true, frame_type::kStreamDataBlocked));
  // Only validated and, when it names a peer stream not yet opened, opens it; the stream itself is
  // just updated.
  if (s != nullptr) update(*s);
  return {};
}

void StreamMap::on_max_data(const MaxDataFrame& frame) {
  // Only a real raise of the connection limit rechecks streams, since that limit may have been
  // what held them back.
  if (!ctx_.send_flow.raise_limit(frame.maximum_data)) return;
  for (auto& [id, s] : streams_) {
    if (!s->in_send_queue_ && s->wants_to_send(ctx_)) {
      s->in_send_queue_ = true;
      send_queue_.push_back(id);
    }
  }
}

void StreamMap::on_max_streams(const MaxStreamsFrame& frame) {
  const int d = frame.bidirectional ? 0 : 1;
  // A limit that does not grow is ignored, so a late or duplicate MAX_STREAMS cannot lower it.
  if (frame.maximum_streams <= peer_max_streams_[d]) return;
  peer_max_streams_[d] = frame.maximum_streams;
  // The old limit no longer blocks us, so an owed STREAMS_BLOCKED is dropped.
  streams_blocked_due_[d] = false;
  if (open_failed_[d]) {
    open_failed_[d] = false;
    ctx_.events.push_back(
        {StreamEventKind::StreamsAvailable, 0, 0,
         frame.bidirectional ? StreamDirection::Bidirectional : StreamDirection::Unidirectional});
  }
}

// ---- Building packets ----

bool StreamMap::has_control_frames() const {
  if (ctx_.max_data_due || ctx_.send_flow.blocked_frame_due()) return true;
  for (int d = 0; d < 2; ++d) {
    if (max_streams_due_[d]) return true;
    // STREAMS_BLOCKED counts only while we are still at the peer's limit.
    if (streams_blocked_due_[d] && local_opened_[d] >= peer_max_streams_[d]) return true;
  }
  for (std::size_t i = 0; i < control_queue_.size(); ++i) {
    const Stream* s = find(control_queue_[i]);
    if (s != nullptr && s->control_pending()) return true;
  }
  return false;
}

bool StreamMap::has_stream_data() const {
  for (std::size_t i = 0; i < send_queue_.size(); ++i) {
    const Stream* s = find(send_queue_[i]);
    if (s != nullptr && s->wants_to_send(ctx_)) return true;
  }
  return false;
}

std::optional<StreamControlFrame> StreamMap::next_control_frame(std::size_t space, Instant now,
                                                                Duration rtt) {
  const auto fits = [space](const StreamControlFrame& f) { return encoded_size(f) <= space; };
  // The new limit is chosen only when sent: reserve its longest encoding.
  if (ctx_.max_data_due && space >= 9) {
    ctx_.max_data_due = false;
    if (ctx_.recv_flow.update_due()) ctx_.recv_flow.advance(now, rtt);
    return MaxDataFrame{ctx_.recv_flow.limit()};
  }
  // Priority order: MAX_DATA, MAX_STREAMS, DATA_BLOCKED, STREAMS_BLOCKED, then per-stream frames.
  // A frame that does not fit stays due for a later packet.
  for (int d = 0; d < 2; ++d) {
    if (!max_streams_due_[d]) continue;
    StreamControlFrame f = MaxStreamsFrame{d == 0, local_max_streams_[d]};
    if (fits(f)) {
      max_streams_due_[d] = false;
      return f;
    }
  }
  if (ctx_.send_flow.blocked_frame_due()) {
    StreamControlFrame f = DataBlockedFrame{ctx_.send_flow.limit()};
    if (fits(f)) {
      ctx_.send_flow.take_blocked_frame();
      return f;
    }
  }
  for (int d = 0; d < 2; ++d) {
    if (!streams_blocked_due_[d] || local_opened_[d] < peer_max_streams_[d]) continue;
    StreamControlFrame f = StreamsBlockedFrame{d == 0, peer_max_streams_[d]};
    if (fits(f)) {
      streams_blocked_due_[d] = false;
      // Recording the reported limit stops open from owing STREAMS_BLOCKED again at the same
      // limit.
      streams_blocked_reported_[d] = peer_max_streams_[d];
      return f;
    }
  }
  // The loop is bounded by the queue size at entry, so streams that update puts back are not
  // visited twice in one call. A popped stream with nothing to send is left off the queue.
  for (std::size_t i = 0, n = control_queue_.size(); i < n; ++i) {
    const std::uint64_t id = control_queue_.pop_front();
    Stream* s = find_mutable(id);
    if (s == nullptr) continue;
    s->in_control_queue_ = false;
    auto f = s->next_control_frame(space, now, rtt, ctx_);
    update(*s);
    if (f) return f;
  }
  return std::nullopt;
}

std::optional<OutgoingStreamFrame> StreamMap::next_stream_frame(std::size_t space,
                                                                bool has_length) {
  // Round-robin: each stream is popped, gives at most one frame, and goes to the back through
  // update if it has more.
  for (std::size_t i = 0, n = send_queue_.size(); i < n; ++i) {
    const std::uint64_t id = send_queue_.pop_front();
    Stream* s = find_mutable(id);
    if (s == nullptr) continue;
    s->in_send_queue_ = false;
    auto f = s->next_stream_frame(space, has_length, ctx_);
    update(*s);  // back of the queue if it has more
    if (f) return f;
  }
  return std::nullopt;
}

// ---- Fate of sent frames ----

void StreamMap::on_acked(const SentStreamData& sent) {
  Stream* s = find_mutable(sent.stream_id);
  if (s == nullptr) return;
  // Acknowledged data leaves the send buffer, so room may open for blocked writers.
  s->on_data_acked(sent, ctx_);
  update(*s);
  release_send_room();
}

void StreamMap::on_lost(const SentStreamData& sent) {
  Stream* s = find_mutable(sent.stream_id);
  if (s == nullptr) return;
  // Lost data is still buffered for retransmission, so no room is released.
  s->on_data_lost(sent);
  update(*s);
}

namespace {

// The stream a control frame is about, if it is about one.
std::optional<std::uint64_t> stream_of(const StreamControlFrame& frame) {
  return std::visit(
      [](const auto& f) -> std::optional<std::uint64_t> {
        // A control frame type that has a stream_id member is treated as belonging to that stream.
        if constexpr (requires { f.stream_id; }) {
          return f.stream_id;
        } else {
          return std::nullopt;
        }
      },
      frame);
}

}  // namespace

// Acknowledged connection-level frames need no action.
void StreamMap::on_acked(const StreamControlFrame& frame) {
  if (auto id = stream_of(frame)) {
    if (Stream* s = find_mutable(*id)) {
      s->on_control_acked(frame);
      update(*s);
    }
  }
}

void StreamMap::on_lost(const StreamControlFrame& frame) {
  if (auto id = stream_of(frame)) {
    if (Stream* s = find_mutable(*id)) {
      s->on_control_lost(frame);
      update(*s);
    }
    return;
  }
  std::visit(
      [this](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, MaxDataFrame>) {
          // Resent only if the lost value is still the current limit; a stale value is not resent.
          if (f.maximum_data == ctx_.recv_flow.limit()) ctx_.max_data_due = true;
        } else if constexpr (std::is_same_v<F, MaxStreamsFrame>) {
          const int d = f.bidirectional ? 0 : 1;
          if (f.maximum_streams == local_max_streams_[d]) max_streams_due_[d] = true;
        } else if constexpr (std::is_same_v<F, DataBlockedFrame>) {
          ctx_.send_flow.on_blocked_frame_lost(f.maximum_data);
        } else if constexpr (std::is_same_v<F, StreamsBlockedFrame>) {
          const int d = f.bidirectional ? 0 : 1;
          // STREAMS_BLOCKED is owed again only while we remain blocked at that same limit.
          if (f.maximum_streams == peer_max_streams_[d] && local_opened_[d] >= f.maximum_streams) {
            streams_blocked_due_[d] = true;
          }
        }
      },
      frame);
}

}  // namespace varn::quic
