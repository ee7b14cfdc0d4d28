// The functions the connection's modules call on each other. Internal to
// quic/connection.
//
//   connection.cpp           construction, application calls, TLS, keys, timers
//   connection_receive.cpp   datagrams in: unprotect, frames, paths
//   connection_send.cpp      datagrams out: packet assembly, coalescing, GSO
//   connection_recovery.cpp  acknowledgments, loss, probes, congestion, pacing
#pragma once

#include <cstddef>
#include <optional>

#include "quic/connection/connection_state.hpp"
#include "quic/transport_error.hpp"

namespace varn::quic::detail {

// The payload area of a packet being assembled: frames go in whole or not at
// all, and what each carried is recorded for acknowledgment and loss.
struct FrameSink {
  MutableByteSpan buffer;  // the payload area
  std::size_t position = 0;
  std::vector<SentFrame>* frames = nullptr;
  bool ack_eliciting = false;

  std::size_t remaining() const { return buffer.size() - position; }
  // Writes `frame` if it fits; records `record` with it.
  bool write(const Frame& frame);
  bool write(const Frame& frame, SentFrame record) {
    if (!write(frame)) return false;
    frames->push_back(std::move(record));
    return true;
  }
};

// --- connection.cpp ---------------------------------------------------------
void emit(ConnectionState& s, ConnectionEvent event);
// The largest DATAGRAM payload a packet of the primary path carries now.
std::size_t max_datagram_payload(const ConnectionState& s);
Path& primary_path(ConnectionState& s);
const Path& primary_path(const ConnectionState& s);
PacketSpace& space_of(ConnectionState& s, Space space, PathId path = 0);
// Ends the connection because of a protocol error (ours or the peer's),
// sending CONNECTION_CLOSE with `error`.
void close_with_error(ConnectionState& s, Instant now, const TransportError& error);
void enter_closing(ConnectionState& s, Instant now, PendingClose close, CloseReason reason);
void enter_draining(ConnectionState& s, Instant now, CloseReason reason);
// Stops everything at once, without a closing period (idle timeout,
// stateless reset).
void enter_drained(ConnectionState& s, CloseReason reason);
// Hands CRYPTO data received at `space` to TLS and reacts to its events.
void deliver_crypto(ConnectionState& s, Instant now, Space space);
void discard_space(ConnectionState& s, Space space, Instant now);
void on_handshake_confirmed(ConnectionState& s, Instant now);
void update_timers(ConnectionState& s, Instant now);
// Keeps the idle deadline moving: on every packet processed, and on the
// first ack-eliciting packet sent after one.
void touch_idle(ConnectionState& s, Instant now, bool received);
Duration idle_timeout(const ConnectionState& s);
// Issues NEW_CONNECTION_IDs up to the peer's limit.
void issue_connection_ids(ConnectionState& s);
// Re-reads buffered packets whose keys may have arrived.
void replay_buffered(ConnectionState& s, Instant now);
// An application call changed what there is to send or when: tells the
// endpoint (once until the next poll_transmit).
void note_application_call(ConnectionState& s);
// The peer's connection IDs come and go with their reset tokens; the
// endpoint follows the tokens to route stateless resets.
void add_peer_id(ConnectionState& s, Path& path, std::uint64_t sequence, PeerConnectionId peer);
void set_peer_reset_token(ConnectionState& s, PeerConnectionId& peer, const StatelessResetToken& token);
std::map<std::uint64_t, PeerConnectionId>::iterator erase_peer_id(
    ConnectionState& s, Path& path, std::map<std::uint64_t, PeerConnectionId>::iterator it);

// --- connection_receive.cpp -------------------------------------------------
void receive_datagram(ConnectionState& s, Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes,
                      bool replay);
// Moves the 1-RTT send keys to the next key phase.
void update_send_keys(ConnectionState& s);
// Retransmits PATH_CHALLENGEs and gives up on addresses that never answered.
void on_path_validation_timeout(ConnectionState& s, Instant now);

// --- connection_send.cpp ----------------------------------------------------
std::optional<Transmit> build_transmit(ConnectionState& s, Instant now, MutableByteSpan buffer);

// --- connection_streams.cpp -------------------------------------------------
// STREAM, RESET_STREAM, STOP_SENDING and the flow control frames.
Result<void, TransportError> on_stream_frame(ConnectionState& s, Instant now, const Frame& frame);
// Control and data frames of streams, in priority order, while they fit.
// `zero_rtt`: the packet is 0-RTT (no MAX_* updates for the peer's data yet
// matter, but they may go).
void write_stream_frames(ConnectionState& s, Instant now, FrameSink& sink, bool zero_rtt);
bool streams_have_pending(const ConnectionState& s);
// A sent STREAM / RESET_STREAM / STOP_SENDING / MAX_* / *_BLOCKED record
// was acknowledged or declared lost.
void on_stream_record_acked(ConnectionState& s, const SentFrame& frame);
void on_stream_record_lost(ConnectionState& s, const SentFrame& frame);
// Sets the stream limits from transport parameters (the peer's, or for
// 0-RTT the ones remembered with the ticket).
void apply_stream_limits(ConnectionState& s, const TransportParameters& peer);
StreamConfig stream_config_from(const TransportConfig& config);
// Moves the stream layer's events to the application's queue.
void pump_stream_events(ConnectionState& s);
// 0-RTT was rejected or undone by a Retry: its stream data goes out again.
void requeue_zero_rtt(ConnectionState& s);

// --- connection_recovery.cpp ------------------------------------------------
// Sets up the path's loss recovery and MTU discovery from the config.
void init_path_recovery(ConnectionState& s, Path& path);
// A new peer address: RTT, congestion window, ECN and the MTU start over.
void reset_congestion(ConnectionState& s, Path& path, Instant now);
// The path's MTU discovery may have moved: congestion control and pacing
// follow its size, and DATAGRAMs too large for a smaller one are dropped.
void sync_path_mtu(ConnectionState& s, Path& path);
void on_packet_sent(ConnectionState& s, Instant now, Path& path, Space space, const SentPacketInfo& info,
                    std::span<const SentFrame> frames);
Result<void, TransportError> on_ack_frame(ConnectionState& s, Instant now, Path& path, Space space,
                                          const AckFrame& ack);
void on_loss_detection_timeout(ConnectionState& s, Instant now);
Instant loss_detection_deadline(ConnectionState& s, Instant now);
// The probe timeout, as closing, draining and key discard measure time.
Duration current_pto(const ConnectionState& s);
// A space's keys are gone: forget its packets in flight.
void discard_space_recovery(ConnectionState& s, Space space, Instant now);
// A Retry answered everything sent so far.
void on_retry_recovery(ConnectionState& s, Instant now);
std::uint32_t probes_pending(const ConnectionState& s, Space space);
// A probe timeout asked for packets in some space that are not sent yet.
bool loss_probes_pending(const ConnectionState& s);
std::optional<std::uint64_t> largest_acked(const ConnectionState& s, Space space);
// Congestion and pacing permission for one ack-eliciting packet of `size`.
bool congestion_allows(const Path& path, std::size_t size);
bool pacing_allows(ConnectionState& s, Path& path, Instant now, std::size_t size);
// Queues every unacknowledged CRYPTO byte of `space` again, for a probe.
void requeue_crypto_in_flight(ConnectionState& s, Space space);

}  // namespace varn::quic::detail
