// All streams of one connection: opening them, routing frames to them,
// choosing what to send, and the connection-wide limits they share.
//
// Stream IDs and limits:
//   - We open streams of our own types in order (`open`), while the peer's
//     limit (initial_max_streams_* then MAX_STREAMS) allows. At the limit,
//     open fails with StreamLimit, a STREAMS_BLOCKED is owed (once per limit),
//     and a StreamsAvailable event follows when the peer raises it.
//   - A frame naming a peer stream opens it and every lower one of its type
//     (an Incoming event each). An index at or past the limit we advertised is
//     STREAM_LIMIT_ERROR. A frame for one of our streams not opened yet is
//     STREAM_STATE_ERROR, as is a frame for the wrong direction: STREAM,
//     STREAM_DATA_BLOCKED, RESET_STREAM on a stream we only send on;
//     MAX_STREAM_DATA, STOP_SENDING on one we only receive on.
//   - Frames for a stream already closed and forgotten are ignored.
//   - When a peer stream closes, the limit we advertise grows by one, so the
//     peer can always have `max_*_streams` open at once; the MAX_STREAMS frame
//     carries the latest limit whenever it is sent.
//
// Sending: `next_control_frame` first (connection frames, then stream frames),
// then `next_stream_frame`, which serves streams round-robin, one frame per
// turn, retransmissions of a stream before its new data. New data is bounded
// by the stream's and the connection's flow control. Each frame handed out
// counts as sent; the connection reports its fate with on_acked / on_lost.
//
// Memory: stream data lives in chunks of one pool per map, released as soon
// as it is read or acknowledged; the data the application has buffered for
// sending, acknowledged or not, is bounded by the send window (writes take
// what fits and a Writable event follows when room is made).
//
// Time: only window auto-tuning needs it, given to next_control_frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "quic/frame.hpp"
#include "quic/role.hpp"
#include "quic/streams/chunk_pool.hpp"
#include "quic/streams/outgoing_frame.hpp"
#include "quic/streams/ring_queue.hpp"
#include "quic/streams/stream.hpp"
#include "quic/streams/stream_error.hpp"
#include "quic/streams/stream_event.hpp"
#include "quic/streams/stream_id.hpp"
#include "quic/time.hpp"
#include "quic/transport_error.hpp"
#include "quic/transport_parameters.hpp"
#include "quic/varint.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

// What we allow and buffer. Defaults are the project's.
struct StreamConfig {
  std::uint64_t max_bidi_streams = 100;  // peer streams open at once, per direction
  std::uint64_t max_uni_streams = 100;
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t max_stream_receive_window = 16 * 1024 * 1024;  // auto-tuning bound
  std::uint64_t connection_receive_window = kVarintMax;
  std::uint64_t max_connection_receive_window = kVarintMax;
  std::uint64_t send_window = 10'000'000;  // unacknowledged data buffered for sending
  std::size_t chunk_size = ChunkPool::kDefaultChunkSize;
};

// What the peer allows us (its transport parameters).
struct PeerStreamLimits {
  std::uint64_t max_data = 0;
  std::uint64_t max_stream_data_bidi_local = 0;   // bidi streams the peer opens
  std::uint64_t max_stream_data_bidi_remote = 0;  // bidi streams we open
  std::uint64_t max_stream_data_uni = 0;          // uni streams we open
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_streams_uni = 0;

  static PeerStreamLimits from(const TransportParameters& peer);
};

class StreamMap {
 public:
  explicit StreamMap(Role local, StreamConfig config = {});
  StreamMap(const StreamMap&) = delete;
  StreamMap& operator=(const StreamMap&) = delete;

  Role role() const { return role_; }
  const StreamConfig& config() const { return config_; }

  // Sets the stream-related transport parameters we declare.
  void fill_transport_parameters(TransportParameters& local) const;
  // Applies the peer's limits (raising, never lowering, what was known).
  void set_peer_limits(const PeerStreamLimits& peer);

  // ---- Application ----

  // Opens one of our streams. Error: StreamLimit.
  Result<std::uint64_t, StreamError> open(StreamDirection direction);
  // Errors of these: UnknownStream, and those of the Stream call.
  Result<std::size_t, StreamError> write(std::uint64_t id, ByteSpan data, bool fin = false);
  Result<void, StreamError> finish(std::uint64_t id);
  Result<void, StreamError> reset(std::uint64_t id, std::uint64_t application_error_code);
  Result<ReadResult, StreamError> read(std::uint64_t id, MutableByteSpan out);
  Result<ByteSpan, StreamError> peek(std::uint64_t id);
  Result<ReadResult, StreamError> consume(std::uint64_t id, std::size_t n);
  Result<void, StreamError> stop_sending(std::uint64_t id, std::uint64_t application_error_code);
  std::optional<StreamEvent> poll_event();

  // Null when the stream is not open (never opened, or closed).
  const Stream* find(std::uint64_t id) const;
  std::size_t stream_count() const { return streams_.size(); }
  const ChunkPool& pool() const { return *pool_; }
  const StreamContext& context() const { return ctx_; }
  // Our streams of a direction opened so far, and the peer's limit on them.
  std::uint64_t local_opened(StreamDirection d) const { return local_opened_[index(d)]; }
  std::uint64_t peer_max_streams(StreamDirection d) const { return peer_max_streams_[index(d)]; }
  // The peer's streams of a direction opened so far, and our limit on them.
  std::uint64_t peer_opened(StreamDirection d) const { return peer_opened_[index(d)]; }
  std::uint64_t local_max_streams(StreamDirection d) const { return local_max_streams_[index(d)]; }

  // ---- Frames received (the connection decoded them) ----

  // Routes any of the frames below; false (and nothing done) for a frame the
  // stream layer does not handle (CRYPTO included).
  Result<bool, TransportError> on_frame(const Frame& frame);

  Result<void, TransportError> on_stream_frame(const StreamFrame& frame);
  Result<void, TransportError> on_reset_stream(const ResetStreamFrame& frame);
  Result<void, TransportError> on_stop_sending(const StopSendingFrame& frame);
  Result<void, TransportError> on_max_stream_data(const MaxStreamDataFrame& frame);
  Result<void, TransportError> on_stream_data_blocked(const StreamDataBlockedFrame& frame);
  void on_max_data(const MaxDataFrame& frame);
  void on_max_streams(const MaxStreamsFrame& frame);
  // DATA_BLOCKED and STREAMS_BLOCKED need no action: our limits grow with
  // consumption and closing, not on request.

  // ---- Building packets ----

  // Something for next_control_frame.
  bool has_control_frames() const;
  // Stream data that flow control lets us send.
  bool has_stream_data() const;
  // The next owed control frame encoding to at most `space` bytes, recorded
  // as sent. `now` and `rtt` (smoothed RTT; zero when unknown) tune windows.
  std::optional<StreamControlFrame> next_control_frame(std::size_t space, Instant now,
                                                       Duration rtt);
  // The next STREAM frame of at most `space` bytes, recorded as sent. Encode
  // it before the next call into the map. `has_length = false` only for a
  // frame that will end the packet.
  std::optional<OutgoingStreamFrame> next_stream_frame(std::size_t space, bool has_length = true);

  // ---- Fate of sent frames ----

  void on_acked(const SentStreamData& sent);
  void on_lost(const SentStreamData& sent);
  void on_acked(const StreamControlFrame& frame);
  void on_lost(const StreamControlFrame& frame);

 private:
  static constexpr int index(StreamDirection d) {
    return d == StreamDirection::Bidirectional ? 0 : 1;
  }
  Stream* find_mutable(std::uint64_t id);
  Stream& create(std::uint64_t id);
  // The stream a peer frame names, opening peer streams as needed; null when
  // it is closed. `needs_recv`: the frame is about our receiving part (else
  // about our sending part).
  Result<Stream*, TransportError> stream_for_frame(std::uint64_t id, bool needs_recv,
                                                   std::uint64_t frame_type);
  // After anything happened to `s`: queue it for sending, or forget it.
  void update(Stream& s);
  void remove(std::uint64_t id);
  void release_send_room();
  std::uint64_t peer_send_limit(std::uint64_t id) const;

  Role role_;
  StreamConfig config_;
  std::unique_ptr<ChunkPool> pool_;  // declared before streams_: outlives them
  StreamContext ctx_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  RingQueue<std::uint64_t> send_queue_;
  RingQueue<std::uint64_t> control_queue_;
  RingQueue<std::uint64_t> write_blocked_;
  PeerStreamLimits peer_{};

  std::array<std::uint64_t, 2> local_opened_{};
  std::array<std::uint64_t, 2> peer_max_streams_{};
  std::array<std::optional<std::uint64_t>, 2> streams_blocked_reported_{};
  std::array<bool, 2> streams_blocked_due_{};
  std::array<bool, 2> open_failed_{};

  std::array<std::uint64_t, 2> peer_opened_{};
  std::array<std::uint64_t, 2> peer_closed_{};
  std::array<std::uint64_t, 2> local_max_streams_{};
  std::array<bool, 2> max_streams_due_{};
};

}  // namespace varn::quic
