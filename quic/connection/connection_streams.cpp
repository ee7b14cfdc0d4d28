// Streams: the application's stream calls and the frames that carry them,
// through quic/streams' StreamMap (stream states, buffers, flow control),
// plus the translation of its events and of the fate of its frames.
#include <algorithm>

#include "quic/connection/connection_internal.hpp"
#include "quic/frame_codec.hpp"

namespace varn::quic {

namespace detail {
namespace {

// Turns each stream control frame into the record kept with its sent packet, so that an ack or a
// loss can later rebuild the same frame through control_of. Any alternative that matches none of
// the branches above reaches the final else and is recorded as a streams-blocked frame.
SentFrame record_of(const StreamControlFrame& frame) {
  return std::visit(
      [](const auto& f) -> SentFrame {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, ResetStreamFrame>) {
          return SentResetStream{f.stream_id, f.application_error_code, f.final_size};
        } else if constexpr (std::is_same_v<F, StopSendingFrame>) {
          return SentStopSending{f.stream_id, f.application_error_code};
        } else if constexpr (std::is_same_v<F, MaxDataFrame>) {
          return SentMaxData{f.maximum_data};
        } else if constexpr (std::is_same_v<F, MaxStreamDataFrame>) {
          return SentMaxStreamData{f.stream_id, f.maximum_stream_data};
        } else if constexpr (std::is_same_v<F, MaxStreamsFrame>) {
          return SentMaxStreams{f.bidirectional, f.maximum_streams};
        } else if constexpr (std::is_same_v<F, DataBlockedFrame>) {
          return SentDataBlocked{f.maximum_data};
        } else if constexpr (std::is_same_v<F, StreamDataBlockedFrame>) {
          return SentStreamDataBlocked{f.stream_id, f.maximum_stream_data};
        } else {
          return SentStreamsBlocked{f.bidirectional, f.maximum_streams};
        }
      },
      frame);
}

// The control frame a record stands for; nullopt for records of other kinds.
std::optional<StreamControlFrame> control_of(const SentFrame& record) {
  // The inverse of record_of. SentStream records, and records of any kind not handled here, give
  // nullopt, so callers check for SentStream before calling this.
  return std::visit(
      [](const auto& f) -> std::optional<StreamControlFrame> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, SentResetStream>) {
          return ResetStreamFrame{f.stream_id, f.application_error_code, f.final_size};
        } else if constexpr (std::is_same_v<F, SentStopSending>) {
          return StopSendingFrame{f.stream_id, f.application_error_code};
        } else if constexpr (std::is_same_v<F, SentMaxData>) {
          return MaxDataFrame{f.maximum_data};
        } else if constexpr (std::is_same_v<F, SentMaxStreamData>) {
          return MaxStreamDataFrame{f.stream_id, f.maximum_stream_data};
        } else if constexpr (std::is_same_v<F, SentMaxStreams>) {
          return MaxStreamsFrame{f.bidirectional, f.maximum_streams};
        } else if constexpr (std::is_same_v<F, SentDataBlocked>) {
          return DataBlockedFrame{f.maximum_data};
        } else if constexpr (std::is_same_v<F, SentStreamDataBlocked>) {
          return StreamDataBlockedFrame{f.stream_id, f.maximum_stream_data};
        } else if constexpr (std::is_same_v<F, SentStreamsBlocked>) {
          return StreamsBlockedFrame{f.bidirectional, f.maximum_streams};
        } else {
          return std::nullopt;
        }
      },
      record);
}

// Folds a StreamMap error into the error the application sees and keeps the original as its cause.
// For example, writing to a stream the peer stopped gives Stopped, which maps to
// StreamNotWritable. A kind missing from the switch keeps the UnknownStream default.
ConnectionError connection_error_of(StreamError error) {
  ConnectionErrorKind kind = ConnectionErrorKind::UnknownStream;
  switch (error.kind()) {
    case StreamErrorKind::UnknownStream:
    case StreamErrorKind::NoSendSide:
    case StreamErrorKind::NoRecvSide:
    case StreamErrorKind::RecvClosed:
      kind = ConnectionErrorKind::UnknownStream;
      break;
    case StreamErrorKind::SendClosed:
    case StreamErrorKind::Stopped:
      kind = ConnectionErrorKind::StreamNotWritable;
      break;
    case StreamErrorKind::Reset:
      kind = ConnectionErrorKind::StreamReset;
      break;
    case StreamErrorKind::StreamLimit:
      kind = ConnectionErrorKind::StreamLimit;
      break;
  }
  return std::move(ConnectionError(kind).caused_by(std::move(error)));
}

}  // namespace

// Any field not set here keeps its StreamConfig default. The two maximum windows start from those
// defaults and are raised to at least the configured starting window, so the maximum is never
// below the window a stream or the connection begins with.
StreamConfig stream_config_from(const TransportConfig& config) {
  StreamConfig out;
  out.max_bidi_streams = config.max_concurrent_bidi_streams;
  out.max_uni_streams = config.max_concurrent_uni_streams;
  out.stream_receive_window = config.stream_receive_window;
  out.max_stream_receive_window = std::max(out.max_stream_receive_window, config.stream_receive_window);
  out.connection_receive_window = config.receive_window;
  out.max_connection_receive_window = std::max(config.receive_window, out.max_connection_receive_window);
  out.send_window = config.send_window;
  return out;
}

// Drains the StreamMap's event queue into connection events in the order StreamMap produced them.
// Every path that changes StreamMap calls this right after, so events never stay stuck inside it.
// Closed produces no connection event, and StreamsAvailable carries only whether it concerns
// bidirectional streams.
void pump_stream_events(ConnectionState& s) {
  while (auto e = s.streams->poll_event()) {
    switch (e->kind) {
      case StreamEventKind::Incoming: emit(s, event::StreamOpened{e->stream_id}); break;
      case StreamEventKind::Readable: emit(s, event::StreamReadable{e->stream_id}); break;
      case StreamEventKind::Writable: emit(s, event::StreamWritable{e->stream_id}); break;
      case StreamEventKind::Finished: emit(s, event::StreamFinished{e->stream_id}); break;
      case StreamEventKind::Reset:
        emit(s, event::StreamReset{e->stream_id, e->application_error_code});
        break;
      case StreamEventKind::Stopped:
        emit(s, event::StreamStopped{e->stream_id, e->application_error_code});
        break;
      case StreamEventKind::StreamsAvailable:
        emit(s, event::StreamsAvailable{e->direction == StreamDirection::Bidirectional});
        break;
      case StreamEventKind::Closed: break;
    }
  }
}

// The pump follows because new peer limits can free stream slots, and StreamMap reports that as
// StreamsAvailable.
void apply_stream_limits(ConnectionState& s, const TransportParameters& peer) {
  s.streams->set_peer_limits(PeerStreamLimits::from(peer));
  pump_stream_events(s);
}

// Events are pumped before the result is checked, so whatever the frame changed is reported even
// when it also failed. A success value of false means StreamMap had no handler for the frame,
// which is reported as an internal error.
Result<void, TransportError> on_stream_frame(ConnectionState& s, Instant now, const Frame& frame) {
  (void)now;
  auto handled = s.streams->on_frame(frame);
  pump_stream_events(s);
  if (!handled) return fail(std::move(handled).error());
  if (!*handled) return fail(TransportError(TransportErrorCode::InternalError, "frame without a handler"));
  return {};
}

bool streams_have_pending(const ConnectionState& s) {
  return s.streams->has_control_frames() || s.streams->has_stream_data();
}

// Control frames go first, then stream data, both into the same sink. The RTT passed to
// next_control_frame is zero until the primary path has an RTT sample. When a control frame does
// not fit, it goes back to StreamMap as lost so it is queued again, and the loop stops.
void write_stream_frames(ConnectionState& s, Instant now, FrameSink& sink, bool zero_rtt) {
  StreamMap& map = *s.streams;
  const auto& rtt = primary_path(s).recovery->rtt();
  const Duration smoothed = rtt.has_sample() ? rtt.smoothed_rtt() : Duration::zero();
  while (map.has_control_frames()) {
    auto frame = map.next_control_frame(sink.remaining(), now, smoothed);
    if (!frame) break;
    if (!sink.write(to_frame(*frame), record_of(*frame))) {
      map.on_lost(*frame);
      break;
    }
  }
  while (map.has_stream_data() && sink.remaining() > 8) {
    auto frame = map.next_stream_frame(sink.remaining(), true);
    if (!frame) break;
    // Stream data is encoded straight into the sink's buffer instead of through sink.write, so the
    // position, the ack-eliciting flag and the packet's frame list are updated by hand below.
    WireWriter writer(sink.buffer.subspan(sink.position));
    auto written = frame->encode(writer);
    const SentStreamData record = frame->record();
    if (!written) {
      // The encode failed, so the chunk StreamMap just took is given back as lost and stays queued
      // for a later packet.
      map.on_lost(record);
      break;
    }
    sink.position += *written;
    sink.ack_eliciting = true;
    // The record narrows the length to 32 bits; next_stream_frame is bounded by sink.remaining(),
    // which keeps it within one packet.
    sink.frames->push_back(
        SentStream{record.stream_id, record.offset, static_cast<std::uint32_t>(record.length), record.fin});
    // Kept so that requeue_zero_rtt can resend this data if the server rejects 0-RTT.
    if (zero_rtt) s.zero_rtt_sent.push_back(record);
  }
}

// SentStream is checked first because control_of returns nullopt for it. Records of other kinds
// are ignored here, but the pump still runs.
void on_stream_record_acked(ConnectionState& s, const SentFrame& frame) {
  if (const auto* f = std::get_if<SentStream>(&frame)) {
    s.streams->on_acked(SentStreamData{f->stream_id, f->offset, f->length, f->fin});
  } else if (auto control = control_of(frame)) {
    s.streams->on_acked(*control);
  }
  pump_stream_events(s);
}

// Same dispatch as the ack case. StreamMap decides what to send again, so resending already
// acknowledged data is its concern, not this function's.
void on_stream_record_lost(ConnectionState& s, const SentFrame& frame) {
  if (const auto* f = std::get_if<SentStream>(&frame)) {
    s.streams->on_lost(SentStreamData{f->stream_id, f->offset, f->length, f->fin});
  } else if (auto control = control_of(frame)) {
    s.streams->on_lost(*control);
  }
  pump_stream_events(s);
}

void requeue_zero_rtt(ConnectionState& s) {
  // The server never saw it: every 0-RTT frame counts as lost. The packets
  // that carried them are declared lost later too, which resends nothing
  // already acknowledged.
  for (const auto& record : s.zero_rtt_sent) s.streams->on_lost(record);
  // Cleared so that a second call sends nothing again.
  s.zero_rtt_sent.clear();
  pump_stream_events(s);
}

}  // namespace detail

using detail::ConnectionState;
using detail::Lifecycle;

namespace {

// Closing, Draining and Drained all fail with Closed.
Result<void, ConnectionError> check_open(const ConnectionState& s) {
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  return {};
}

}  // namespace

// A stream can be opened once 1-RTT send keys are ready, or earlier by a client that holds 0-RTT
// keys. A server is never allowed before 1-RTT. For example, a client that is still handshaking
// without 0-RTT gets NotConnected.
Result<std::uint64_t, ConnectionError> Connection::open_stream(bool bidirectional) {
  auto& s = *state_;
  // Noted before the open check, so even a call that fails here counts as an application call.
  detail::note_application_call(s);
  VARN_TRY_VOID(check_open(s));
  if (!s.one_rtt_send_ready && !(s.role == Role::Client && s.zero_rtt)) {
    return fail(ConnectionError(ConnectionErrorKind::NotConnected));
  }
  auto id = s.streams->open(bidirectional ? StreamDirection::Bidirectional : StreamDirection::Unidirectional);
  detail::pump_stream_events(s);
  if (!id) return fail(detail::connection_error_of(std::move(id).error()));
  return *id;
}

// The byte count comes straight from StreamMap. StreamMap errors are mapped through
// connection_error_of, while a closed connection fails earlier with Closed.
Result<std::size_t, ConnectionError> Connection::write(std::uint64_t stream_id, ByteSpan data, bool fin) {
  auto& s = *state_;
  detail::note_application_call(s);
  VARN_TRY_VOID(check_open(s));
  auto n = s.streams->write(stream_id, data, fin);
  detail::pump_stream_events(s);
  if (!n) return fail(detail::connection_error_of(std::move(n).error()));
  return *n;
}

Result<void, ConnectionError> Connection::finish(std::uint64_t stream_id) {
  auto& s = *state_;
  detail::note_application_call(s);
  VARN_TRY_VOID(check_open(s));
  auto done = s.streams->finish(stream_id);
  detail::pump_stream_events(s);
  if (!done) return fail(detail::connection_error_of(std::move(done).error()));
  return {};
}

Result<void, ConnectionError> Connection::reset_stream(std::uint64_t stream_id, std::uint64_t error_code) {
  auto& s = *state_;
  detail::note_application_call(s);
  VARN_TRY_VOID(check_open(s));
  auto done = s.streams->reset(stream_id, error_code);
  detail::pump_stream_events(s);
  if (!done) return fail(detail::connection_error_of(std::move(done).error()));
  return {};
}

Result<void, ConnectionError> Connection::stop_sending(std::uint64_t stream_id, std::uint64_t error_code) {
  auto& s = *state_;
  detail::note_application_call(s);
  VARN_TRY_VOID(check_open(s));
  auto done = s.streams->stop_sending(stream_id, error_code);
  detail::pump_stream_events(s);
  if (!done) return fail(detail::connection_error_of(std::move(done).error()));
  return {};
}

// There is no check_open, so data already received can still be read while the connection closes
// or drains.
Result<StreamRead, ConnectionError> Connection::read(std::uint64_t stream_id, MutableByteSpan out) {
  auto& s = *state_;
  auto r = s.streams->read(stream_id, out);
  detail::pump_stream_events(s);
  if (!r) return fail(detail::connection_error_of(std::move(r).error()));
  // What was read may reopen flow control or free a stream for the peer.
  detail::note_application_call(s);
  return StreamRead{r->bytes, r->fin};
}

}  // namespace varn::quic
