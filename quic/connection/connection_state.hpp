// The inside of a Connection: one state struct that the connection's modules
// work on (receiving, sending, recovery, keys, paths, streams). Internal to
// quic/connection; nothing outside includes it.
//
// Packet number spaces: Initial and Handshake belong to the connection; the
// application space belongs to each path (0-RTT and 1-RTT packets of path 0
// share path 0's space), as the multipath extension numbers packets per path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quic/cipher_suite.hpp"
#include "quic/connection/connection.hpp"
#include "quic/connection/connection_id_source.hpp"
#include "quic/crypto/header_protection.hpp"
#include "quic/crypto/key_schedule.hpp"
#include "quic/crypto/packet_aead.hpp"
#include "quic/frame.hpp"
#include "quic/packet_protection.hpp"
#include "quic/recovery/loss_detection.hpp"
#include "quic/recovery/path_mtu_discovery.hpp"
#include "quic/recovery/received_packet_tracker.hpp"
#include "quic/streams/crypto_stream.hpp"
#include "quic/streams/ring_queue.hpp"
#include "quic/streams/stream_map.hpp"
#include "quic/tls/tls_session.hpp"
#include "quic/transport_parameters.hpp"

namespace varn::quic::detail {

enum class Space : std::uint8_t { Initial = 0, Handshake = 1, Application = 2 };
inline constexpr int kSpaceCount = 3;
constexpr int index_of(Space s) { return static_cast<int>(s); }

struct PacketSpace {
  // Sending: numbering only; the path's LossDetection tracks what is in
  // flight.
  std::uint64_t next_packet_number = 0;

  // Receiving: what the next ACK frame says and when it is due.
  ReceivedPacketTracker received;
  // The ACK deadline passed while nothing could be sent: send it with the
  // next packet, alone if need be, without the timer firing again.
  bool ack_due = false;
  bool discarded = false;
};

// Keys of the 1-RTT level, with the key update machinery.
struct OneRttKeys {
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  std::optional<Secret> send_secret;
  std::optional<Secret> recv_secret;  // of the current read phase
  std::optional<HeaderProtector> send_hp;
  std::optional<HeaderProtector> recv_hp;
  std::optional<PacketAead> send;
  std::optional<PacketAead> recv;
  std::optional<PacketAead> recv_next;
  std::optional<PacketAead> recv_previous;
  bool send_phase = false;
  bool recv_phase = false;
  // The first packet number received in the current read phase.
  std::optional<std::uint64_t> recv_phase_first_pn;
  // The first packet we sent in the current send phase, and whether a packet
  // of this phase has been acknowledged (a new update waits for that).
  std::optional<std::uint64_t> send_phase_first_pn;
  bool send_phase_acked = true;
  std::uint64_t sealed_in_phase = 0;
  std::uint64_t open_failures = 0;
  std::uint64_t updates = 0;
};

struct PeerConnectionId {
  ConnectionId id;
  std::optional<StatelessResetToken> reset_token;
};

struct LocalConnectionId {
  ConnectionId id;
  StatelessResetToken reset_token;
  bool announced = false;  // NEW_CONNECTION_ID sent (or the handshake ID)
};

// One peer address seen on a path, with what validating it needs.
struct AddressState {
  PathAddress address;
  bool validated = false;
  // Anti-amplification: before validation, at most 3x what was received.
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
  std::deque<PathData> responses;  // PATH_RESPONSEs owed on this address
  std::optional<PathData> challenge;
  bool challenge_due = false;  // (re)send the challenge
  Instant challenge_sent_at = Instant::infinite();
  Instant validation_deadline = Instant::infinite();
  std::uint32_t challenge_tries = 0;
  // The peer connection ID used toward this address when it is not the
  // path's current one (a migration in progress).
  std::optional<std::uint64_t> peer_cid_sequence;
};

struct Path {
  PathId id = 0;
  AddressState current;
  // A new address being probed (client migration, or a peer probing one).
  std::optional<AddressState> probe;
  // Where the peer was before it moved, until the new address is validated.
  std::optional<AddressState> previous;

  PacketSpace app;
  // The datagram size the path carries now (mtu.current()) and the search
  // for a larger one.
  PathMtuDiscovery mtu;
  // RTT, congestion control, pacing, ECN validation and the sent packets of
  // every space this path carries.
  std::unique_ptr<LossDetection> recovery;

  // Connection IDs of this path.
  std::map<std::uint64_t, PeerConnectionId> peer_ids;  // by sequence number
  std::uint64_t peer_id_in_use = 0;                   // sequence number
  std::uint64_t peer_retire_prior_to = 0;
  std::deque<std::uint64_t> retire_pending;           // RETIRE_CONNECTION_ID to send
  std::map<std::uint64_t, LocalConnectionId> local_ids;
  std::uint64_t next_local_sequence = 0;

  // Statistics.
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  // Keep-alive: the last time an ack-eliciting packet went out on the path.
  Instant last_sent_ack_eliciting;
  // The pacer holds the next packet until then.
  Instant pacing_next;
};

enum class Lifecycle : std::uint8_t { Open, Closing, Draining, Drained };

// A CONNECTION_CLOSE to send while closing.
struct PendingClose {
  bool application = false;
  std::uint64_t error_code = 0;
  std::uint64_t frame_type = 0;
  std::string reason;
};

// A packet that arrived before the keys to open it.
struct BufferedPacket {
  PathAddress path;
  EcnCodepoint ecn = EcnCodepoint::NotEct;
  std::vector<std::uint8_t> bytes;
};

// A datagram carries at most one packet per encryption level.
inline constexpr std::size_t kMaxPacketsPerDatagram = 4;

// The coin tossed for the QUIC bit of each greased packet: a splitmix64
// stream seeded once from the connection's entropy, so a packet costs a
// shift instead of a call into the random source. The bit hides nothing
// secret, so a fast generator is enough.
class GreaseBits {
 public:
  bool next(Entropy& entropy) {
    if (left_ == 0) {
      if (!seeded_) {
        std::array<std::uint8_t, 8> seed{};
        entropy.fill(seed);
        for (std::uint8_t b : seed) state_ = state_ << 8 | b;
        seeded_ = true;
      }
      std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      bits_ = z ^ (z >> 31);
      left_ = 64;
    }
    const bool bit = (bits_ & 1) != 0;
    bits_ >>= 1;
    --left_;
    return bit;
  }

 private:
  std::uint64_t state_ = 0;
  std::uint64_t bits_ = 0;
  unsigned left_ = 0;
  bool seeded_ = false;
};

struct ConnectionState {
  Role role = Role::Client;
  std::uint64_t handle = 0;
  TransportConfig config;
  std::shared_ptr<Entropy> entropy;
  std::shared_ptr<ConnectionIdSource> cid_source;

  // Handshake identity.
  std::unique_ptr<tls::TlsSession> tls;
  ConnectionId original_dcid;                // client's first DCID
  std::optional<ConnectionId> retry_scid;    // set when a Retry was used
  ConnectionId peer_initial_scid;            // SCID of the peer's first Initial
  bool peer_initial_scid_known = false;
  std::vector<std::uint8_t> token;           // client: sent in Initial packets
  TransportParameters local_params;
  std::optional<TransportParameters> peer_params;
  bool received_retry = false;
  bool received_any_packet = false;

  // Keys.
  std::optional<PacketProtection> initial_send, initial_recv;
  std::optional<PacketProtection> handshake_send, handshake_recv;
  std::optional<PacketProtection> zero_rtt;  // client: send; server: receive
  OneRttKeys one_rtt;
  bool one_rtt_send_ready = false;
  bool one_rtt_recv_ready = false;
  tls::CipherSuite tls_suite = tls::CipherSuite::Aes128GcmSha256;

  std::array<PacketSpace, 2> spaces;  // Initial, Handshake
  // The CRYPTO streams of Initial, Handshake and 1-RTT, on their own pool
  // (declared first: it outlives them).
  std::unique_ptr<ChunkPool> crypto_pool = std::make_unique<ChunkPool>(4096);
  std::array<std::unique_ptr<CryptoStream>, kSpaceCount> crypto;

  bool handshake_complete = false;
  bool handshake_confirmed = false;
  bool handshake_done_pending = false;  // server: HANDSHAKE_DONE to send

  std::map<PathId, Path> paths;

  Lifecycle lifecycle = Lifecycle::Open;
  std::optional<CloseReason> close_reason;
  std::optional<PendingClose> pending_close;
  bool close_packet_due = false;
  std::uint32_t packets_since_close = 0;
  bool drained_reported = false;

  std::array<Instant, kTimerSlotCount> timers{};
  Instant close_deadline = Instant::infinite();
  bool replay_due = false;
  Instant idle_deadline = Instant::infinite();
  Instant last_activity;
  bool ack_eliciting_sent_since_receive = false;
  Instant key_discard_at = Instant::infinite();

  // The endpoint's, for the application calls that may need a transmit;
  // set once reported, until the next poll_transmit.
  std::shared_ptr<ConnectionActivity> activity;
  bool activity_reported = false;

  std::deque<BufferedPacket> buffered;
  // On a ring, which keeps its room: an event or more per received packet.
  RingQueue<ConnectionEvent> events;
  std::deque<EndpointEvent> endpoint_events;

  std::unique_ptr<StreamMap> streams;
  // Stream data sent in 0-RTT packets, to send again if the server rejects
  // them.
  std::vector<SentStreamData> zero_rtt_sent;

  // DATAGRAM queues.
  std::deque<std::vector<std::uint8_t>> datagrams_out;
  std::size_t datagrams_out_bytes = 0;
  std::deque<std::vector<std::uint8_t>> datagrams_in;
  std::size_t datagrams_in_bytes = 0;
  std::uint64_t datagrams_dropped = 0;

  // Server: address-validation tokens for NEW_TOKEN frames, by handle,
  // until acknowledged; `tokens_due` holds those to (re)send.
  std::map<std::uint64_t, std::vector<std::uint8_t>> tokens;
  std::deque<std::uint64_t> tokens_due;
  std::uint64_t next_token_id = 0;

  std::uint64_t packets_dropped = 0;
  bool ping_due = false;
  bool grease_send = false;  // the peer accepts a zero QUIC bit
  GreaseBits grease_bits;
  // What each packet of the datagram being built carries, one list per
  // packet: kept so that building a datagram reuses their room.
  std::array<std::vector<SentFrame>, kMaxPacketsPerDatagram> packet_frames;
};

}  // namespace varn::quic::detail
