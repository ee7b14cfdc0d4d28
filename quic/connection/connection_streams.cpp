// Streams: the application's reads and writes, the frames that carry them,
// and stream and connection flow control.
#include <algorithm>
#include <cstring>

#include "quic/connection/connection_internal.hpp"
#include "quic/frame_codec.hpp"

namespace varn::quic {

namespace detail {
namespace {

constexpr std::size_t kMaxBlock = 16 * 1024;

constexpr bool is_bidi(std::uint64_t id) { return (id & 0x02) == 0; }
constexpr bool is_local(std::uint64_t id, Role role) { return ((id & 0x01) == 0) == (role == Role::Client); }
constexpr std::uint64_t index_of_stream(std::uint64_t id) { return id >> 2; }
constexpr bool has_send(std::uint64_t id, Role role) { return is_bidi(id) || is_local(id, role); }
constexpr bool has_recv(std::uint64_t id, Role role) { return is_bidi(id) || !is_local(id, role); }

TransportError stream_error(TransportErrorCode code, const char* what, std::uint64_t type) {
  return TransportError(code, what, type);
}

void announce_writable(ConnectionState& s) {
  auto& t = s.streams;
  for (auto& [id, entry] : t.streams) {
    if (!entry.send || !entry.send->want_writable) continue;
    const SendSide& send = *entry.send;
    const bool room = send.written < send.max_data && t.committed < t.send_max_data &&
                      t.buffered < s.config.send_window;
    if (!room) continue;
    entry.send->want_writable = false;
    emit(s, event::StreamWritable{id});
  }
}

void maybe_remove(ConnectionState& s, std::uint64_t id) {
  auto& t = s.streams;
  auto it = t.streams.find(id);
  if (it == t.streams.end()) return;
  const StreamEntry& e = it->second;
  if ((e.send && !e.send->done) || (e.recv && !e.recv->done)) return;
  if (t.control_pending.contains(id) || t.max_stream_data_pending.contains(id)) return;
  t.streams.erase(it);
  if (!is_local(id, s.role)) {
    // A peer stream is gone for good: let the peer open another.
    if (is_bidi(id)) {
      ++t.local_max_bidi;
      t.max_streams_bidi_pending = true;
    } else {
      ++t.local_max_uni;
      t.max_streams_uni_pending = true;
    }
  }
}

SendSide make_send(std::uint64_t max_data) {
  SendSide send;
  send.max_data = max_data;
  return send;
}

RecvSide make_recv(std::uint64_t max_data) {
  RecvSide recv;
  recv.max_data = max_data;
  return recv;
}

// The stream a frame of the peer refers to, opening peer streams up to it.
// Null when the stream existed and is gone (frames for it are ignored).
Result<StreamEntry*, TransportError> peer_stream(ConnectionState& s, std::uint64_t id, std::uint64_t type) {
  auto& t = s.streams;
  if (auto it = t.streams.find(id); it != t.streams.end()) return &it->second;
  const std::uint64_t index = index_of_stream(id);
  if (is_local(id, s.role)) {
    const std::uint64_t opened = is_bidi(id) ? t.opened_bidi : t.opened_uni;
    if (index >= opened) return fail(stream_error(TransportErrorCode::StreamStateError, "stream not opened", type));
    return static_cast<StreamEntry*>(nullptr);
  }
  std::uint64_t& opened = is_bidi(id) ? t.remote_opened_bidi : t.remote_opened_uni;
  const std::uint64_t limit = is_bidi(id) ? t.local_max_bidi : t.local_max_uni;
  if (index >= limit) return fail(stream_error(TransportErrorCode::StreamLimitError, "stream limit exceeded", type));
  if (index < opened) return static_cast<StreamEntry*>(nullptr);
  StreamEntry* target = nullptr;
  for (std::uint64_t i = opened; i <= index; ++i) {
    const std::uint64_t sid = (i << 2) | (id & 0x03);
    StreamEntry entry;
    entry.id = sid;
    if (is_bidi(sid)) {
      entry.send = make_send(t.peer_stream_bidi_local);
      entry.recv = make_recv(s.local_params.initial_max_stream_data_bidi_remote);
    } else {
      entry.recv = make_recv(s.local_params.initial_max_stream_data_uni);
    }
    auto [it, inserted] = t.streams.emplace(sid, std::move(entry));
    emit(s, event::StreamOpened{sid});
    target = &it->second;
  }
  opened = index + 1;
  return target;
}

// Records the peer's new highest offset on a stream against both limits.
Result<void, TransportError> account_received(ConnectionState& s, RecvSide& recv, std::uint64_t end,
                                              std::uint64_t type) {
  if (end > recv.max_data) {
    return fail(stream_error(TransportErrorCode::FlowControlError, "stream data beyond its limit", type));
  }
  if (end > recv.highest) {
    s.streams.received += end - recv.highest;
    recv.highest = end;
    if (s.streams.received > s.streams.recv_max_data) {
      return fail(stream_error(TransportErrorCode::FlowControlError, "data beyond the connection limit", type));
    }
  }
  return {};
}

bool data_ready(const RecvSide& recv) {
  if (recv.final_size && recv.read_offset == *recv.final_size) return true;
  if (recv.chunks.empty()) return false;
  return recv.chunks.begin()->first <= recv.read_offset;
}

void signal_readable(ConnectionState& s, std::uint64_t id, RecvSide& recv) {
  if (recv.readable_signalled || recv.reset_code) return;
  if (!data_ready(recv)) return;
  recv.readable_signalled = true;
  emit(s, event::StreamReadable{id});
}

Result<void, TransportError> on_stream(ConnectionState& s, const StreamFrame& f) {
  const std::uint64_t type = frame_type::kStream;
  if (!has_recv(f.stream_id, s.role)) {
    return fail(stream_error(TransportErrorCode::StreamStateError, "STREAM on a send-only stream", type));
  }
  VARN_TRY(entry, peer_stream(s, f.stream_id, type));
  if (entry == nullptr || !entry->recv) return {};
  RecvSide& recv = *entry->recv;
  const std::uint64_t end = f.offset + f.data.size();
  if (recv.final_size && (end > *recv.final_size || (f.fin && end != *recv.final_size))) {
    return fail(stream_error(TransportErrorCode::FinalSizeError, "data past the final size", type));
  }
  if (f.fin && recv.highest > end) {
    return fail(stream_error(TransportErrorCode::FinalSizeError, "final size below data received", type));
  }
  VARN_TRY_VOID(account_received(s, recv, end, type));
  if (f.fin) recv.final_size = end;
  if (recv.reset_code || recv.stop_code) return {};
  if (end > recv.read_offset && !f.data.empty()) {
    std::uint64_t offset = f.offset;
    ByteSpan data = f.data;
    if (offset < recv.read_offset) {
      data = data.subspan(static_cast<std::size_t>(recv.read_offset - offset));
      offset = recv.read_offset;
    }
    auto& slot = recv.chunks[offset];
    if (slot.size() < data.size()) slot.assign(data.begin(), data.end());
  }
  signal_readable(s, f.stream_id, recv);
  return {};
}

Result<void, TransportError> on_reset_stream(ConnectionState& s, const ResetStreamFrame& f) {
  const std::uint64_t type = frame_type::kResetStream;
  if (!has_recv(f.stream_id, s.role)) {
    return fail(stream_error(TransportErrorCode::StreamStateError, "RESET_STREAM on a send-only stream", type));
  }
  VARN_TRY(entry, peer_stream(s, f.stream_id, type));
  if (entry == nullptr || !entry->recv) return {};
  RecvSide& recv = *entry->recv;
  if ((recv.final_size && *recv.final_size != f.final_size) || f.final_size < recv.highest) {
    return fail(stream_error(TransportErrorCode::FinalSizeError, "reset with another final size", type));
  }
  VARN_TRY_VOID(account_received(s, recv, f.final_size, type));
  recv.final_size = f.final_size;
  if (recv.reset_code) return {};
  recv.reset_code = f.application_error_code;
  recv.chunks.clear();
  // Unread data no longer holds back the connection's credit.
  s.streams.consumed += f.final_size - recv.read_offset;
  recv.read_offset = f.final_size;
  recv.done = true;
  s.streams.max_stream_data_pending.erase(f.stream_id);
  emit(s, event::StreamReset{f.stream_id, f.application_error_code});
  maybe_remove(s, f.stream_id);
  return {};
}

void reset_send_side(ConnectionState& s, std::uint64_t id, SendSide& send, std::uint64_t code) {
  if (send.reset_code || send.fin_acked) return;
  send.reset_code = code;
  send.reset_pending = true;
  send.pending.clear();
  send.fin_pending = false;
  send.want_writable = false;
  s.streams.buffered -= std::min(s.streams.buffered, send.written - std::min(send.written, [&] {
                                   std::uint64_t acked = 0;
                                   for (const auto& [a, b] : send.acked.intervals()) acked += b - a;
                                   return acked;
                                 }()));
  send.blocks.clear();
  s.streams.control_pending.insert(id);
}

Result<void, TransportError> on_stop_sending(ConnectionState& s, const StopSendingFrame& f) {
  const std::uint64_t type = frame_type::kStopSending;
  if (!has_send(f.stream_id, s.role)) {
    return fail(stream_error(TransportErrorCode::StreamStateError, "STOP_SENDING on a receive-only stream", type));
  }
  VARN_TRY(entry, peer_stream(s, f.stream_id, type));
  if (entry == nullptr || !entry->send) return {};
  SendSide& send = *entry->send;
  if (send.reset_code || send.fin_acked) return {};
  reset_send_side(s, f.stream_id, send, f.application_error_code);
  emit(s, event::StreamStopped{f.stream_id, f.application_error_code});
  return {};
}

void append(SendSide& send, ByteSpan data) {
  while (!data.empty()) {
    std::vector<std::uint8_t>* block = nullptr;
    if (!send.blocks.empty()) {
      auto& last = std::prev(send.blocks.end())->second;
      if (last.size() < kMaxBlock) block = &last;
    }
    if (block == nullptr) {
      block = &send.blocks[send.written];
      block->reserve(kMaxBlock);
    }
    const std::size_t n = std::min(data.size(), kMaxBlock - block->size());
    block->insert(block->end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    send.written += n;
    data = data.subspan(n);
  }
}

// The contiguous written bytes at `offset`, up to `max`.
ByteSpan send_bytes(const SendSide& send, std::uint64_t offset, std::size_t max) {
  auto it = send.blocks.upper_bound(offset);
  if (it == send.blocks.begin()) return {};
  --it;
  const std::uint64_t start = it->first;
  const auto& block = it->second;
  if (offset >= start + block.size()) return {};
  const std::size_t skip = static_cast<std::size_t>(offset - start);
  return ByteSpan(block.data() + skip, std::min(max, block.size() - skip));
}

void release_acked_blocks(SendSide& send) {
  auto first = send.acked.first();
  if (!first || first->first != 0) return;
  while (!send.blocks.empty()) {
    auto it = send.blocks.begin();
    if (it->first + it->second.size() > first->second) break;
    send.blocks.erase(it);
  }
}

bool send_side_has_data(const SendSide& send) {
  return !send.reset_code && (!send.pending.empty() || send.fin_pending);
}

// One STREAM frame from `id`'s pending ranges; false when nothing fit.
bool write_stream_data(ConnectionState& s, StreamEntry& entry, FrameSink& sink) {
  SendSide& send = *entry.send;
  if (send.reset_code) return false;
  auto range = send.pending.first();
  if (!range) {
    if (!send.fin_pending) return false;
    StreamFrame frame{entry.id, send.written, {}, true, true};
    if (!sink.write(frame, SentStream{entry.id, send.written, 0, true})) return false;
    send.fin_pending = false;
    return true;
  }
  const std::uint64_t offset = range->first;
  auto room = max_stream_data(sink.remaining(), entry.id, offset, true);
  if (!room || *room == 0) return false;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*room, range->second - offset));
  ByteSpan data = send_bytes(send, offset, want);
  if (data.empty()) {
    // Nothing kept for these bytes any more (acknowledged meanwhile).
    send.pending.erase(offset, range->second);
    return true;
  }
  const std::uint64_t end = offset + data.size();
  const bool fin = send.fin_pending && end == send.written && send.pending.interval_count() == 1 &&
                   range->second == end;
  StreamFrame frame{entry.id, offset, data, fin, true};
  if (!sink.write(frame, SentStream{entry.id, offset, static_cast<std::uint32_t>(data.size()), fin})) return false;
  send.pending.erase(offset, end);
  if (fin) send.fin_pending = false;
  (void)s;
  return true;
}

}  // namespace

void init_streams(ConnectionState& s) {
  auto& t = s.streams;
  t.local_max_bidi = s.local_params.initial_max_streams_bidi;
  t.local_max_uni = s.local_params.initial_max_streams_uni;
  t.recv_max_data = s.local_params.initial_max_data;
  t.recv_window = s.local_params.initial_max_data;
}

void apply_stream_limits(ConnectionState& s, const TransportParameters& peer) {
  auto& t = s.streams;
  t.peer_max_bidi = peer.initial_max_streams_bidi;
  t.peer_max_uni = peer.initial_max_streams_uni;
  t.peer_stream_bidi_local = peer.initial_max_stream_data_bidi_local;
  t.peer_stream_bidi_remote = peer.initial_max_stream_data_bidi_remote;
  t.peer_stream_uni = peer.initial_max_stream_data_uni;
  t.send_max_data = std::max(t.send_max_data, peer.initial_max_data);
  for (auto& [id, entry] : t.streams) {
    if (!entry.send) continue;
    const std::uint64_t limit = !is_local(id, s.role) ? peer.initial_max_stream_data_bidi_local
                                : is_bidi(id)         ? peer.initial_max_stream_data_bidi_remote
                                                      : peer.initial_max_stream_data_uni;
    entry.send->max_data = std::max(entry.send->max_data, limit);
  }
}

Result<void, TransportError> on_stream_frame(ConnectionState& s, Instant now, const Frame& frame) {
  (void)now;
  auto& t = s.streams;
  return std::visit(
      [&](const auto& f) -> Result<void, TransportError> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, StreamFrame>) {
          return on_stream(s, f);
        } else if constexpr (std::is_same_v<F, ResetStreamFrame>) {
          return on_reset_stream(s, f);
        } else if constexpr (std::is_same_v<F, StopSendingFrame>) {
          return on_stop_sending(s, f);
        } else if constexpr (std::is_same_v<F, MaxDataFrame>) {
          if (f.maximum_data > t.send_max_data) {
            t.send_max_data = f.maximum_data;
            announce_writable(s);
          }
          return {};
        } else if constexpr (std::is_same_v<F, MaxStreamDataFrame>) {
          if (!has_send(f.stream_id, s.role)) {
            return fail(stream_error(TransportErrorCode::StreamStateError, "MAX_STREAM_DATA on a receive-only stream",
                                     frame_type::kMaxStreamData));
          }
          VARN_TRY(entry, peer_stream(s, f.stream_id, frame_type::kMaxStreamData));
          if (entry != nullptr && entry->send && f.maximum_stream_data > entry->send->max_data) {
            entry->send->max_data = f.maximum_stream_data;
            announce_writable(s);
          }
          return {};
        } else if constexpr (std::is_same_v<F, MaxStreamsFrame>) {
          std::uint64_t& limit = f.bidirectional ? t.peer_max_bidi : t.peer_max_uni;
          if (f.maximum_streams > limit) {
            limit = f.maximum_streams;
            bool& blocked = f.bidirectional ? t.blocked_bidi : t.blocked_uni;
            if (blocked) {
              blocked = false;
              emit(s, event::StreamsAvailable{f.bidirectional});
            }
          }
          return {};
        } else if constexpr (std::is_same_v<F, StreamDataBlockedFrame>) {
          if (!has_recv(f.stream_id, s.role)) {
            return fail(stream_error(TransportErrorCode::StreamStateError,
                                     "STREAM_DATA_BLOCKED on a send-only stream", frame_type::kStreamDataBlocked));
          }
          VARN_TRY(entry, peer_stream(s, f.stream_id, frame_type::kStreamDataBlocked));
          (void)entry;
          return {};
        } else if constexpr (std::is_same_v<F, DataBlockedFrame> || std::is_same_v<F, StreamsBlockedFrame>) {
          return {};
        } else {
          return fail(TransportError(TransportErrorCode::InternalError, "unhandled frame"));
        }
      },
      frame);
}

bool streams_have_pending(const ConnectionState& s) {
  const auto& t = s.streams;
  if (t.max_data_pending || t.max_streams_bidi_pending || t.max_streams_uni_pending) return true;
  if (!t.max_stream_data_pending.empty() || !t.control_pending.empty()) return true;
  for (const auto& [id, entry] : t.streams) {
    if (entry.send && send_side_has_data(*entry.send)) return true;
  }
  return false;
}

void write_stream_frames(ConnectionState& s, Instant now, FrameSink& sink, bool zero_rtt) {
  (void)now;
  (void)zero_rtt;
  auto& t = s.streams;
  if (t.max_data_pending && sink.write(MaxDataFrame{t.recv_max_data}, SentMaxData{t.recv_max_data})) t.max_data_pending = false;
  if (t.max_streams_bidi_pending && sink.write(MaxStreamsFrame{true, t.local_max_bidi}, SentMaxStreams{true, t.local_max_bidi})) {
    t.max_streams_bidi_pending = false;
  }
  if (t.max_streams_uni_pending && sink.write(MaxStreamsFrame{false, t.local_max_uni}, SentMaxStreams{false, t.local_max_uni})) {
    t.max_streams_uni_pending = false;
  }
  for (auto it = t.max_stream_data_pending.begin(); it != t.max_stream_data_pending.end();) {
    auto entry = t.streams.find(*it);
    if (entry == t.streams.end() || !entry->second.recv || entry->second.recv->final_size) {
      it = t.max_stream_data_pending.erase(it);
      continue;
    }
    const std::uint64_t limit = entry->second.recv->max_data;
    if (!sink.write(MaxStreamDataFrame{*it, limit}, SentMaxStreamData{*it, limit})) break;
    it = t.max_stream_data_pending.erase(it);
  }
  for (auto it = t.control_pending.begin(); it != t.control_pending.end();) {
    const std::uint64_t id = *it;
    auto entry = t.streams.find(id);
    if (entry == t.streams.end()) {
      it = t.control_pending.erase(it);
      continue;
    }
    bool blocked = false;
    if (auto& send = entry->second.send; send && send->reset_pending) {
      if (sink.write(ResetStreamFrame{id, *send->reset_code, send->written},
                     SentResetStream{id, *send->reset_code, send->written})) {
        send->reset_pending = false;
      } else {
        blocked = true;
      }
    }
    if (auto& recv = entry->second.recv; !blocked && recv && recv->stop_pending) {
      if (sink.write(StopSendingFrame{id, *recv->stop_code}, SentStopSending{id, *recv->stop_code})) {
        recv->stop_pending = false;
      } else {
        blocked = true;
      }
    }
    if (blocked) break;
    it = t.control_pending.erase(it);
    maybe_remove(s, id);
  }
  if (t.streams.empty()) return;
  // Round robin: start after the stream served last.
  auto start = t.streams.lower_bound(t.next_send);
  for (int pass = 0; pass < 2 && sink.remaining() > 8; ++pass) {
    auto begin = pass == 0 ? start : t.streams.begin();
    auto end = pass == 0 ? t.streams.end() : start;
    for (auto it = begin; it != end && sink.remaining() > 8; ++it) {
      StreamEntry& entry = it->second;
      if (!entry.send) continue;
      while (sink.remaining() > 8 && write_stream_data(s, entry, sink)) {
        t.next_send = it->first + 1;
      }
    }
  }
}

void on_stream_record_acked(ConnectionState& s, const SentFrame& frame) {
  auto& t = s.streams;
  if (const auto* f = std::get_if<SentStream>(&frame)) {
    auto it = t.streams.find(f->stream_id);
    if (it == t.streams.end() || !it->second.send) return;
    SendSide& send = *it->second.send;
    if (send.reset_code) return;
    const std::uint64_t fresh = send.acked.insert_counting(f->offset, f->offset + f->length);
    t.buffered -= std::min(t.buffered, fresh);
    send.pending.erase(f->offset, f->offset + f->length);
    release_acked_blocks(send);
    if (f->fin) send.fin_acked = true;
    if (send.fin_acked && !send.done) {
      auto first = send.acked.first();
      if (send.written == 0 || (first && first->first == 0 && first->second >= send.written)) {
        send.done = true;
        emit(s, event::StreamFinished{f->stream_id});
        maybe_remove(s, f->stream_id);
      }
    }
    if (fresh > 0) announce_writable(s);
    return;
  }
  if (const auto* f = std::get_if<SentResetStream>(&frame)) {
    auto it = t.streams.find(f->stream_id);
    if (it == t.streams.end() || !it->second.send) return;
    it->second.send->reset_acked = true;
    it->second.send->done = true;
    maybe_remove(s, f->stream_id);
  }
}

void on_stream_record_lost(ConnectionState& s, const SentFrame& frame) {
  auto& t = s.streams;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, SentStream>) {
          auto it = t.streams.find(f.stream_id);
          if (it == t.streams.end() || !it->second.send) return;
          SendSide& send = *it->second.send;
          if (send.reset_code) return;
          send.pending.insert(f.offset, f.offset + f.length);
          for (const auto& [a, b] : send.acked.intervals()) {
            if (a >= f.offset + f.length) break;
            send.pending.erase(a, b);
          }
          if (f.fin && !send.fin_acked) send.fin_pending = true;
        } else if constexpr (std::is_same_v<F, SentResetStream>) {
          auto it = t.streams.find(f.stream_id);
          if (it == t.streams.end() || !it->second.send || it->second.send->reset_acked) return;
          it->second.send->reset_pending = true;
          t.control_pending.insert(f.stream_id);
        } else if constexpr (std::is_same_v<F, SentStopSending>) {
          auto it = t.streams.find(f.stream_id);
          if (it == t.streams.end() || !it->second.recv || it->second.recv->done) return;
          it->second.recv->stop_pending = true;
          t.control_pending.insert(f.stream_id);
        } else if constexpr (std::is_same_v<F, SentMaxData>) {
          // Only the current limit is worth resending.
          if (f.maximum_data == t.recv_max_data) t.max_data_pending = true;
        } else if constexpr (std::is_same_v<F, SentMaxStreamData>) {
          auto it = t.streams.find(f.stream_id);
          if (it != t.streams.end() && it->second.recv && !it->second.recv->final_size &&
              it->second.recv->max_data == f.maximum_stream_data) {
            t.max_stream_data_pending.insert(f.stream_id);
          }
        } else if constexpr (std::is_same_v<F, SentMaxStreams>) {
          const std::uint64_t current = f.bidirectional ? t.local_max_bidi : t.local_max_uni;
          if (f.maximum_streams == current) {
            (f.bidirectional ? t.max_streams_bidi_pending : t.max_streams_uni_pending) = true;
          }
        }
      },
      frame);
}

void requeue_zero_rtt(ConnectionState& s) {
  // Whatever is not acknowledged goes again; the 0-RTT packets that carried
  // it will be declared lost later, which queues nothing new.
  for (auto& [id, entry] : s.streams.streams) {
    if (!entry.send || entry.send->reset_code) continue;
    SendSide& send = *entry.send;
    send.pending.insert(0, send.written);
    for (const auto& [a, b] : send.acked.intervals()) send.pending.erase(a, b);
    if (send.fin && !send.fin_acked) send.fin_pending = true;
  }
  s.streams.max_data_pending = s.streams.recv_max_data != s.local_params.initial_max_data;
}

}  // namespace detail

using detail::ConnectionState;
using detail::Lifecycle;

Result<std::uint64_t, ConnectionError> Connection::open_stream(bool bidirectional) {
  auto& s = *state_;
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  if (!s.one_rtt_send_ready && !(s.role == Role::Client && s.zero_rtt)) {
    return fail(ConnectionError(ConnectionErrorKind::NotConnected));
  }
  auto& t = s.streams;
  std::uint64_t& opened = bidirectional ? t.opened_bidi : t.opened_uni;
  const std::uint64_t limit = bidirectional ? t.peer_max_bidi : t.peer_max_uni;
  if (opened >= limit) {
    (bidirectional ? t.blocked_bidi : t.blocked_uni) = true;
    return fail(ConnectionError(ConnectionErrorKind::StreamLimit));
  }
  const std::uint64_t type = (s.role == Role::Server ? 0x01 : 0x00) | (bidirectional ? 0x00 : 0x02);
  const std::uint64_t id = (opened << 2) | type;
  ++opened;
  detail::StreamEntry entry;
  entry.id = id;
  entry.send = detail::make_send(bidirectional ? t.peer_stream_bidi_remote : t.peer_stream_uni);
  if (bidirectional) entry.recv = detail::make_recv(s.local_params.initial_max_stream_data_bidi_local);
  t.streams.emplace(id, std::move(entry));
  return id;
}

Result<std::size_t, ConnectionError> Connection::write(std::uint64_t stream_id, ByteSpan data, bool fin) {
  auto& s = *state_;
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  auto& t = s.streams;
  auto it = t.streams.find(stream_id);
  if (it == t.streams.end() || !it->second.send) return fail(ConnectionError(ConnectionErrorKind::UnknownStream));
  detail::SendSide& send = *it->second.send;
  if (send.fin || send.reset_code) return fail(ConnectionError(ConnectionErrorKind::StreamNotWritable));
  const std::uint64_t stream_room = send.max_data > send.written ? send.max_data - send.written : 0;
  const std::uint64_t conn_room = t.send_max_data > t.committed ? t.send_max_data - t.committed : 0;
  const std::uint64_t buffer_room = s.config.send_window > t.buffered ? s.config.send_window - t.buffered : 0;
  const std::size_t n =
      static_cast<std::size_t>(std::min<std::uint64_t>({data.size(), stream_room, conn_room, buffer_room}));
  if (n > 0) {
    const std::uint64_t start = send.written;
    detail::append(send, data.first(n));
    send.pending.insert(start, send.written);
    t.committed += n;
    t.buffered += n;
  }
  if (n < data.size()) {
    send.want_writable = true;
  } else if (fin) {
    send.fin = true;
    send.fin_pending = true;
  }
  return n;
}

Result<void, ConnectionError> Connection::finish(std::uint64_t stream_id) {
  auto& s = *state_;
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  auto it = s.streams.streams.find(stream_id);
  if (it == s.streams.streams.end() || !it->second.send) {
    return fail(ConnectionError(ConnectionErrorKind::UnknownStream));
  }
  detail::SendSide& send = *it->second.send;
  if (send.reset_code) return fail(ConnectionError(ConnectionErrorKind::StreamNotWritable));
  if (!send.fin) {
    send.fin = true;
    send.fin_pending = true;
  }
  return {};
}

Result<void, ConnectionError> Connection::reset_stream(std::uint64_t stream_id, std::uint64_t error_code) {
  auto& s = *state_;
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  auto it = s.streams.streams.find(stream_id);
  if (it == s.streams.streams.end() || !it->second.send) {
    return fail(ConnectionError(ConnectionErrorKind::UnknownStream));
  }
  detail::reset_send_side(s, stream_id, *it->second.send, error_code);
  return {};
}

Result<void, ConnectionError> Connection::stop_sending(std::uint64_t stream_id, std::uint64_t error_code) {
  auto& s = *state_;
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  auto it = s.streams.streams.find(stream_id);
  if (it == s.streams.streams.end() || !it->second.recv) {
    return fail(ConnectionError(ConnectionErrorKind::UnknownStream));
  }
  detail::RecvSide& recv = *it->second.recv;
  if (recv.done || recv.stop_code || recv.final_size) return {};
  recv.stop_code = error_code;
  recv.stop_pending = true;
  recv.chunks.clear();
  s.streams.control_pending.insert(stream_id);
  return {};
}

Result<StreamRead, ConnectionError> Connection::read(std::uint64_t stream_id, MutableByteSpan out) {
  auto& s = *state_;
  auto& t = s.streams;
  auto it = t.streams.find(stream_id);
  if (it == t.streams.end() || !it->second.recv || it->second.recv->reset_code) {
    return fail(ConnectionError(ConnectionErrorKind::UnknownStream));
  }
  detail::RecvSide& recv = *it->second.recv;
  StreamRead result;
  while (result.bytes < out.size() && !recv.chunks.empty()) {
    auto chunk = recv.chunks.begin();
    if (chunk->first > recv.read_offset) break;
    const std::uint64_t end = chunk->first + chunk->second.size();
    if (end <= recv.read_offset) {
      recv.chunks.erase(chunk);
      continue;
    }
    const std::size_t skip = static_cast<std::size_t>(recv.read_offset - chunk->first);
    const std::size_t n = std::min(out.size() - result.bytes, chunk->second.size() - skip);
    std::memcpy(out.data() + result.bytes, chunk->second.data() + skip, n);
    result.bytes += n;
    recv.read_offset += n;
    if (skip + n == chunk->second.size()) recv.chunks.erase(chunk);
  }
  t.consumed += result.bytes;
  if (recv.final_size && recv.read_offset == *recv.final_size) {
    result.fin = true;
    recv.done = true;
  } else if (result.bytes > 0 && s.lifecycle == Lifecycle::Open) {
    // Raise the stream's limit once half the window has been read.
    const std::uint64_t window = recv.max_data - std::min(recv.max_data, recv.read_offset);
    const std::uint64_t full = detail::is_bidi(stream_id) && !detail::is_local(stream_id, s.role)
                                   ? s.local_params.initial_max_stream_data_bidi_remote
                               : detail::is_bidi(stream_id) ? s.local_params.initial_max_stream_data_bidi_local
                                                            : s.local_params.initial_max_stream_data_uni;
    if (window < full / 2) {
      recv.max_data = recv.read_offset + full;
      t.max_stream_data_pending.insert(stream_id);
    }
  }
  if (t.recv_max_data < kVarintMax && t.recv_max_data - std::min(t.recv_max_data, t.consumed) < t.recv_window / 2) {
    t.recv_max_data = std::min<std::uint64_t>(kVarintMax, t.consumed + t.recv_window);
    t.max_data_pending = true;
  }
  // Still readable: the application keeps reading until it gets nothing,
  // and only then is a new StreamReadable due.
  recv.readable_signalled = detail::data_ready(recv) && !recv.done;
  if (recv.done) {
    t.max_stream_data_pending.erase(stream_id);
    detail::maybe_remove(s, stream_id);
  }
  return result;
}

}  // namespace varn::quic
