// The connection's side of loss recovery: each path's LossDetection (from
// quic/recovery) keeps the sent packets, RTT, congestion window, pacer and ECN
// state; this module feeds it what the connection sends and receives, and
// turns the fate of each packet's frames into retransmissions.
#include <algorithm>

#include "quic/connection/connection_internal.hpp"

namespace varn::quic::detail {
namespace {

// Relies on index_of(space) giving the same order as the PacketNumberSpace enumerators; space_of
// below is the inverse cast.
PacketNumberSpace pn_space(Space space) { return static_cast<PacketNumberSpace>(index_of(space)); }
Space space_of(PacketNumberSpace space) { return static_cast<Space>(static_cast<int>(space)); }

// Applies an acknowledgment to one frame record. CRYPTO ranges and ACK records of an Initial or
// Handshake space that has been discarded are ignored; Application records are always applied.
// Acked NEW_TOKEN records are erased from s.tokens, so a later loss report for the same token
// cannot requeue it. Frame kinds not listed need nothing on acknowledgment.
void on_frame_acked(ConnectionState& s, Path& path, Space space, const SentPacket& packet, const SentFrame& frame) {
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, SentCrypto>) {
          if (space != Space::Application && s.spaces[index_of(space)].discarded) return;
          s.crypto[index_of(space)]->on_acked(SentCryptoData{f.offset, f.length});
        } else if constexpr (std::is_same_v<F, SentStream> || std::is_same_v<F, SentResetStream>) {
          on_stream_record_acked(s, frame);
        } else if constexpr (std::is_same_v<F, SentNewToken>) {
          s.tokens.erase(f.token_id);
        } else if constexpr (std::is_same_v<F, SentAck>) {
          // The peer has our ACK: numbers up to its largest need no more.
          if (space != Space::Application && s.spaces[index_of(space)].discarded) return;
          space_of(s, space, path.id).received.on_ack_acknowledged(f.largest_acknowledged);
        }
      },
      frame);
  (void)path;
  (void)packet;
}

// Requeues what a lost frame carried. HANDSHAKE_DONE is rearmed only on a server, NEW_TOKEN only
// while the token is still stored (an ACK erases it), and kinds not listed here (such as ACK or
// PING) are not resent.
void on_frame_lost(ConnectionState& s, Path& path, Space space, const SentFrame& frame) {
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, SentCrypto>) {
          if (space != Space::Application && s.spaces[index_of(space)].discarded) return;
          s.crypto[index_of(space)]->on_lost(SentCryptoData{f.offset, f.length});
        } else if constexpr (std::is_same_v<F, SentHandshakeDone>) {
          if (s.role == Role::Server) s.handshake_done_pending = true;
        } else if constexpr (std::is_same_v<F, SentNewConnectionId>) {
          // If the local id was removed since it was sent, there is nothing to announce again.
          auto it = path.local_ids.find(f.sequence_number);
          if (it != path.local_ids.end()) it->second.announced = false;
        } else if constexpr (std::is_same_v<F, SentRetireConnectionId>) {
          // Re-sent by write_packet, which drains retire_pending in order.
          path.retire_pending.push_back(f.sequence_number);
        } else if constexpr (std::is_same_v<F, SentNewToken>) {
          if (s.tokens.contains(f.token_id)) s.tokens_due.push_back(f.token_id);
        } else if constexpr (std::is_same_v<F, SentStream> || std::is_same_v<F, SentResetStream> ||
                             std::is_same_v<F, SentStopSending> || std::is_same_v<F, SentMaxData> ||
                             std::is_same_v<F, SentMaxStreamData> || std::is_same_v<F, SentMaxStreams>) {
          on_stream_record_lost(s, frame);
        }
      },
      frame);
}

// Hands the fate of each packet's frames to the connection, and of each
// packet's size to the path's MTU discovery.
class FrameFate final : public SentPacketVisitor {
 public:
  // Holds references to the connection and path, so it lives only for the single recovery call it
  // is built for; `now` stamps MTU probe results.
  FrameFate(ConnectionState& s, Path& path, Instant now) : s_(s), path_(path), now_(now) {}

  void on_packet_acked(PacketNumberSpace space, const SentPacket& packet) override {
    // A probe's acknowledgment confirms a larger size, while an ordinary acked packet only tells
    // discovery that its size got through.
    if (packet.info().mtu_probe) {
      path_.mtu.on_probe_acked(packet.size(), now_);
    } else {
      path_.mtu.on_packet_acked(packet.size());
    }
    auto& keys = s_.one_rtt;
    // Key phases change at a packet number: any packet at or above the
    // first of the current phase was protected with the current keys.
    if (space == PacketNumberSpace::Application && keys.send_phase_first_pn &&
        packet.packet_number() >= *keys.send_phase_first_pn) {
      // build_transmit updates send keys again only after this is set, so no new phase starts
      // before the peer has shown it can read the current one.
      keys.send_phase_acked = true;
    }
    for (const SentFrame& frame : packet.frames()) on_frame_acked(s_, path_, space_of(space), packet, frame);
  }

  void on_packet_lost(PacketNumberSpace space, const SentPacket& packet) override {
    // Counted before the frames are requeued; MTU probes count too.
    ++path_.packets_lost;
    if (packet.info().mtu_probe) {
      path_.mtu.on_probe_lost(packet.size(), now_);
    } else {
      path_.mtu.on_packet_lost(packet.size(), now_);
    }
    for (const SentFrame& frame : packet.frames()) on_frame_lost(s_, path_, space_of(space), frame);
  }

  void on_spurious_loss(PacketNumberSpace, const SentPacketInfo& packet) override {
    // A probe given up on arrived after all: its size works.
    if (packet.mtu_probe) path_.mtu.on_probe_acked(packet.size, now_);
  }

  // Frames in discarded Initial or Handshake packets are dropped, not resent.
  void on_packet_discarded(PacketNumberSpace space, const SentPacket& packet) override {
    // Only 0-RTT packets undone by a Retry reach here with data to resend.
    if (space != PacketNumberSpace::Application) return;
    for (const SentFrame& frame : packet.frames()) on_frame_lost(s_, path_, Space::Application, frame);
  }

 private:
  ConnectionState& s_;
  Path& path_;
  Instant now_;
};

// Copies the MTU fields of the transport config one to one.
PathMtuConfig mtu_config_from(const TransportConfig& config) {
  PathMtuConfig mtu;
  mtu.enabled = config.mtu_discovery;
  mtu.base = config.min_mtu;
  mtu.initial = config.initial_mtu;
  mtu.max = config.max_mtu;
  return mtu;
}

}  // namespace

// The MTU discovery is set up first because the congestion controller's starting datagram size is
// taken from its current size. Only path 0 is marked as the handshake path, and any algorithm
// other than NewReno selects Cubic.
void init_path_recovery(ConnectionState& s, Path& path) {
  path.mtu = PathMtuDiscovery(mtu_config_from(s.config));
  LossDetectionConfig config;
  config.role = s.role;
  config.handshake_path = path.id == 0;
  config.initial_rtt = s.config.initial_rtt;
  config.packet_threshold = s.config.packet_threshold;
  config.time_threshold_numerator = s.config.time_threshold_numerator;
  config.time_threshold_denominator = s.config.time_threshold_denominator;
  config.persistent_congestion_threshold = s.config.persistent_congestion_threshold;
  config.congestion = s.config.congestion == CongestionAlgorithm::NewReno ? CongestionControlAlgorithm::NewReno
                                                                          : CongestionControlAlgorithm::Cubic;
  config.max_datagram_size = path.mtu.current();
  config.enable_ecn = s.config.enable_ecn;
  path.recovery = std::make_unique<LossDetection>(config);
}

// The order matters: recovery is reset, then MTU discovery, then sync_path_mtu brings the
// congestion controller's datagram size down to the reset MTU.
void reset_congestion(ConnectionState& s, Path& path, Instant now) {
  path.recovery->reset_path(now);
  // The new path may carry less than the old one did.
  path.mtu.reset();
  sync_path_mtu(s, path);
}

// Pushes the discovered MTU into the congestion controller when it differs. Growth, or any change
// on a non-primary path, stops there. On the primary path, a shrink drops queued DATAGRAMs larger
// than max_datagram_payload, keeping datagrams_out_bytes and datagrams_dropped in step. For
// example, a 1300-byte queued datagram is removed once the limit falls below 1300.
void sync_path_mtu(ConnectionState& s, Path& path) {
  const std::size_t mtu = path.mtu.current();
  const std::size_t before = path.recovery->congestion().max_datagram_size();
  if (mtu == before) return;
  path.recovery->set_max_datagram_size(mtu);
  if (mtu > before || path.id != primary_path(s).id) return;
  // Queued DATAGRAMs that no longer fit a packet would block the queue.
  const std::size_t limit = max_datagram_payload(s);
  std::erase_if(s.datagrams_out, [&](const std::vector<std::uint8_t>& d) {
    if (d.size() <= limit) return false;
    s.datagrams_out_bytes -= d.size();
    ++s.datagrams_dropped;
    return true;
  });
}

// Uses only the primary path's recovery state.
Duration current_pto(const ConnectionState& s) { return primary_path(s).recovery->pto_duration(); }

// Every packet, ack-eliciting or not, reaches loss detection; only ack-eliciting ones move
// last_sent_ack_eliciting and the idle timer.
void on_packet_sent(ConnectionState& s, Instant now, Path& path, Space space, const SentPacketInfo& info,
                    std::span<const SentFrame> frames) {
  ++path.packets_sent;
  path.recovery->on_packet_sent(pn_space(space), info, frames);
  if (info.ack_eliciting) {
    path.last_sent_ack_eliciting = now;
    touch_idle(s, now, false);
  }
}

Result<void, TransportError> on_ack_frame(ConnectionState& s, Instant now, Path& path, Space space,
                                          const AckFrame& ack) {
  // Until the peer's transport parameters are known, the default exponent decodes its ack delay.
  const std::uint64_t exponent = s.peer_params ? s.peer_params->ack_delay_exponent : kDefaultAckDelayExponent;
  FrameFate fate(s, path, now);
  auto outcome = path.recovery->on_ack_received(pn_space(space), ReceivedAck::from_frame(ack, exponent), now, fate);
  // The sync runs before the error check, so MTU changes made while the ACK was processed reach
  // the congestion controller even when the ACK is rejected.
  sync_path_mtu(s, path);
  if (!outcome) return fail(std::move(outcome).error());
  return {};
}

Instant loss_detection_deadline(ConnectionState& s, Instant now) {
  (void)now;
  Path& path = primary_path(s);
  const AddressState& a = path.current;
  // A server on an unvalidated address is limited once it has sent three times what it received.
  // For example, after receiving 1200 bytes it is limited at 3600 bytes sent.
  const bool limited = s.role == Role::Server && !a.validated && a.bytes_sent >= a.bytes_received * 3;
  path.recovery->set_amplification_limited(limited, now);
  // With no armed timer, the deadline is Instant::infinite().
  return path.recovery->deadline().value_or(Instant::infinite());
}

void on_loss_detection_timeout(ConnectionState& s, Instant now) {
  Path& path = primary_path(s);
  FrameFate fate(s, path, now);
  // Losses declared by the timeout go through FrameFate, and the MTU is synced before any probe is
  // handled.
  const LossTimeout timeout = path.recovery->on_timeout(now, fate);
  sync_path_mtu(s, path);
  if (timeout.action != LossTimeout::Action::Probe) return;
  const Space space = space_of(timeout.space);
  // Probes carry what the peer may be missing, not just a PING.
  if (space != Space::Application) requeue_crypto_in_flight(s, space);
}

void discard_space_recovery(ConnectionState& s, Space space, Instant now) {
  // No visitor is passed, so frames in the discarded packets are neither resent nor marked acked.
  primary_path(s).recovery->discard_space(pn_space(space), now, nullptr);
}

void on_retry_recovery(ConnectionState& s, Instant now) {
  Path& path = primary_path(s);
  FrameFate fate(s, path, now);
  // The visitor is passed so that 0-RTT packets undone by the Retry requeue their frames through
  // on_packet_discarded.
  path.recovery->on_retry(now, &fate);
}

std::uint32_t probes_pending(const ConnectionState& s, Space space) {
  return primary_path(s).recovery->probes_pending(pn_space(space));
}

// True when any of the three spaces owes a probe; build_transmit then sends at the base MTU and
// MTU probing waits.
bool loss_probes_pending(const ConnectionState& s) {
  for (Space space : {Space::Initial, Space::Handshake, Space::Application}) {
    if (probes_pending(s, space) > 0) return true;
  }
  return false;
}

std::optional<std::uint64_t> largest_acked(const ConnectionState& s, Space space) {
  // Read from the primary path; write_packet uses it to size packet numbers.
  return primary_path(s).recovery->space(pn_space(space)).largest_acked();
}

void requeue_crypto_in_flight(ConnectionState& s, Space space) {
  s.crypto[index_of(space)]->resend_unacked();
}

bool congestion_allows(const Path& path, std::size_t size) { return path.recovery->congestion().can_send(size); }

bool pacing_allows(ConnectionState& s, Path& path, Instant now, std::size_t size) {
  // With pacing off, only the congestion window limits sending.
  if (!s.config.enable_pacing) return true;
  const Instant next = path.recovery->pacer().next_send_time(now, size);
  if (next <= now) return true;
  // Records when the pacer will next allow a send, so the caller can wait until then.
  path.pacing_next = next;
  return false;
}

}  // namespace varn::quic::detail
