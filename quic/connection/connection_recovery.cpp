// Acknowledgments, loss detection and probe timeouts, RTT estimation,
// congestion control (NewReno or Cubic), pacing and ECN validation, per path.
#include <algorithm>
#include <cmath>

#include "quic/connection/connection_internal.hpp"

namespace varn::quic::detail {
namespace {

constexpr Duration kGranularity = Duration::milliseconds(1);
constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;

std::uint64_t initial_window(const Path& path) {
  const std::uint64_t mss = path.mtu;
  return std::min<std::uint64_t>(10 * mss, std::max<std::uint64_t>(2 * mss, 14720));
}

Duration peer_max_ack_delay(const ConnectionState& s) {
  return s.peer_params ? s.peer_params->max_ack_delay() : Duration::milliseconds(kDefaultMaxAckDelayMs);
}

void update_rtt(ConnectionState& s, Path& path, Duration latest, Duration ack_delay, Space space) {
  RttState& rtt = path.rtt;
  rtt.latest = latest;
  if (!rtt.has_sample) {
    rtt.has_sample = true;
    rtt.min = latest;
    rtt.smoothed = latest;
    rtt.variance = latest / 2;
    return;
  }
  rtt.min = std::min(rtt.min, latest);
  if (space != Space::Application) ack_delay = Duration::zero();
  if (s.handshake_confirmed) ack_delay = std::min(ack_delay, peer_max_ack_delay(s));
  Duration adjusted = latest;
  if (latest >= rtt.min + ack_delay) adjusted = latest - ack_delay;
  const Duration deviation = rtt.smoothed > adjusted ? rtt.smoothed - adjusted : adjusted - rtt.smoothed;
  rtt.variance = (rtt.variance * 3 + deviation) / 4;
  rtt.smoothed = (rtt.smoothed * 7 + adjusted) / 8;
}

void on_congestion_event(ConnectionState& s, Path& path, Instant now, Instant sent_time) {
  if (path.in_recovery && sent_time <= path.recovery_start) return;
  path.in_recovery = true;
  path.recovery_start = now;
  const std::uint64_t floor = minimum_window(path);
  if (s.config.congestion == CongestionAlgorithm::Cubic) {
    path.cubic_w_max = static_cast<double>(path.cwnd);
    path.cwnd = std::max<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(path.cwnd) * kCubicBeta), floor);
    const double w_max_segments = path.cubic_w_max / static_cast<double>(path.mtu);
    path.cubic_k = std::cbrt(w_max_segments * (1 - kCubicBeta) / kCubicC);
    path.cubic_epoch = Instant::infinite();
    path.cubic_origin = static_cast<double>(path.cwnd);
  } else {
    path.cwnd = std::max<std::uint64_t>(path.cwnd / 2, floor);
  }
  path.ssthresh = path.cwnd;
  path.bytes_acked_in_ca = 0;
}

void on_packet_acked_cc(ConnectionState& s, Path& path, Instant now, const SentPacket& packet) {
  if (!packet.in_flight) return;
  if (path.in_recovery) {
    if (packet.time_sent <= path.recovery_start) return;
    path.in_recovery = false;
  }
  if (path.cwnd < path.ssthresh) {
    path.cwnd += packet.size;
    return;
  }
  if (s.config.congestion == CongestionAlgorithm::Cubic) {
    if (path.cubic_epoch.is_infinite()) {
      path.cubic_epoch = now;
      if (path.cubic_w_max < static_cast<double>(path.cwnd)) {
        path.cubic_w_max = static_cast<double>(path.cwnd);
        path.cubic_k = 0;
      }
      path.cubic_origin = static_cast<double>(path.cwnd);
    }
    const double mss = static_cast<double>(path.mtu);
    const double t = static_cast<double>((now - path.cubic_epoch).count_nanoseconds()) / 1e9 +
                     static_cast<double>(path.rtt.smoothed.count_nanoseconds()) / 1e9;
    const double target = (kCubicC * std::pow(t - path.cubic_k, 3) + path.cubic_w_max / mss) * mss;
    const double cwnd = static_cast<double>(path.cwnd);
    // The Reno-friendly estimate grows one segment per window like NewReno
    // scaled for Cubic's gentler decrease.
    path.cubic_origin += mss * (3 * (1 - kCubicBeta) / (1 + kCubicBeta)) * static_cast<double>(packet.size) / cwnd;
    double grow = 0;
    if (target > cwnd) grow = std::min((target - cwnd) * static_cast<double>(packet.size) / cwnd,
                                       static_cast<double>(packet.size));
    double next = cwnd + grow;
    next = std::max(next, path.cubic_origin);
    path.cwnd = static_cast<std::uint64_t>(next);
    return;
  }
  path.bytes_acked_in_ca += packet.size;
  if (path.bytes_acked_in_ca >= path.cwnd) {
    path.bytes_acked_in_ca -= path.cwnd;
    path.cwnd += path.mtu;
  }
}

void on_frame_acked(ConnectionState& s, Space space, const SentPacket& packet, const SentFrame& frame) {
  (void)space;
  (void)packet;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, sent::Stream> || std::is_same_v<F, sent::ResetStream>) {
          on_stream_record_acked(s, frame);
        }
      },
      frame);
}

void on_frame_lost(ConnectionState& s, Path& path, const SentFrame& frame) {
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, sent::Crypto>) {
          if (f.space != Space::Application && s.spaces[index_of(f.space)].discarded) return;
          s.crypto[index_of(f.space)].send_pending.insert(f.offset, f.offset + f.length);
        } else if constexpr (std::is_same_v<F, sent::HandshakeDone>) {
          s.handshake_done_pending = true;
        } else if constexpr (std::is_same_v<F, sent::NewConnectionId>) {
          auto it = path.local_ids.find(f.sequence);
          if (it != path.local_ids.end()) it->second.announced = false;
        } else if constexpr (std::is_same_v<F, sent::RetireConnectionId>) {
          path.retire_pending.push_back(f.sequence);
        } else if constexpr (std::is_same_v<F, sent::Ack> || std::is_same_v<F, sent::Ping>) {
        } else {
          on_stream_record_lost(s, frame);
        }
      },
      frame);
}

void remove_from_flight(Path& path, PacketSpace& ps, const SentPacket& packet) {
  if (packet.in_flight) path.bytes_in_flight -= std::min<std::uint64_t>(path.bytes_in_flight, packet.size);
  if (packet.ack_eliciting && ps.ack_eliciting_in_flight > 0) --ps.ack_eliciting_in_flight;
}

void detect_lost(ConnectionState& s, Instant now, Path& path, Space space) {
  PacketSpace& ps = space_of(s, space, path.id);
  ps.loss_time = Instant::infinite();
  if (!ps.largest_acked) return;
  const Duration basis = std::max(path.rtt.latest, path.rtt.smoothed);
  const Duration loss_delay =
      std::max(basis * s.config.time_threshold_numerator / s.config.time_threshold_denominator, kGranularity);
  const Instant lost_before = now - loss_delay;
  std::vector<SentPacket> lost;
  for (auto it = ps.sent.begin(); it != ps.sent.end() && it->first <= *ps.largest_acked;) {
    const SentPacket& p = it->second;
    if (p.time_sent <= lost_before || *ps.largest_acked >= p.packet_number + s.config.packet_threshold) {
      lost.push_back(std::move(it->second));
      it = ps.sent.erase(it);
      continue;
    }
    ps.loss_time = std::min(ps.loss_time, p.time_sent + loss_delay);
    ++it;
  }
  if (lost.empty()) return;
  Instant latest_sent = Instant::infinite();
  Instant first_eliciting = Instant::infinite();
  Instant last_eliciting;
  bool any_in_flight = false;
  for (const SentPacket& p : lost) {
    ++path.packets_lost;
    remove_from_flight(path, ps, p);
    if (p.ecn_marked && path.ecn == EcnValidation::Unknown && path.ecn_marked_acked == 0 &&
        ++path.ecn_marked_unacked >= 10) {
      // Every marked packet vanished: marking may be what drops them.
      path.ecn = EcnValidation::Failed;
    }
    for (const auto& frame : p.frames) on_frame_lost(s, path, frame);
    if (p.in_flight) {
      any_in_flight = true;
      latest_sent = latest_sent.is_infinite() ? p.time_sent : std::max(latest_sent, p.time_sent);
    }
    if (p.ack_eliciting) {
      first_eliciting = std::min(first_eliciting, p.time_sent);
      last_eliciting = std::max(last_eliciting, p.time_sent);
    }
  }
  if (!any_in_flight) return;
  on_congestion_event(s, path, now, latest_sent);
  if (path.rtt.has_sample && !first_eliciting.is_infinite()) {
    const Duration pc = (path.rtt.smoothed + std::max(path.rtt.variance * 4, kGranularity) + peer_max_ack_delay(s)) *
                        s.config.persistent_congestion_threshold;
    if (last_eliciting - first_eliciting > pc) {
      path.cwnd = minimum_window(path);
      path.in_recovery = false;
    }
  }
}

void process_ecn(ConnectionState& s, Path& path, Instant now, PacketSpace& ps, const AckFrame& ack,
                 std::uint64_t newly_marked, Instant largest_sent_time) {
  if (newly_marked == 0 || path.ecn == EcnValidation::Failed) return;
  if (!ack.ecn) {
    path.ecn = EcnValidation::Failed;
    return;
  }
  const EcnCounts& now_counts = *ack.ecn;
  const EcnCounts& old = ps.peer_ecn;
  if (now_counts.ect0 < old.ect0 || now_counts.ce < old.ce || now_counts.ect1 != old.ect1 ||
      (now_counts.ect0 - old.ect0) + (now_counts.ce - old.ce) < newly_marked) {
    path.ecn = EcnValidation::Failed;
    return;
  }
  const bool congestion = now_counts.ce > old.ce;
  ps.peer_ecn = now_counts;
  path.ecn_marked_acked += newly_marked;
  if (path.ecn == EcnValidation::Testing || path.ecn == EcnValidation::Unknown) path.ecn = EcnValidation::Capable;
  if (congestion) on_congestion_event(s, path, now, largest_sent_time);
}

// The earliest loss time over the spaces, and its space.
std::pair<Instant, Space> earliest_loss_time(ConnectionState& s) {
  std::pair<Instant, Space> best{Instant::infinite(), Space::Initial};
  for (Space space : {Space::Initial, Space::Handshake, Space::Application}) {
    const PacketSpace& ps = space_of(s, space);
    if (ps.loss_time < best.first) best = {ps.loss_time, space};
  }
  return best;
}

std::uint64_t eliciting_in_flight(ConnectionState& s) {
  std::uint64_t n = 0;
  for (Space space : {Space::Initial, Space::Handshake, Space::Application}) n += space_of(s, space).ack_eliciting_in_flight;
  return n;
}

std::pair<Instant, Space> earliest_pto(ConnectionState& s) {
  const Path& path = primary_path(s);
  std::pair<Instant, Space> best{Instant::infinite(), Space::Initial};
  const std::int64_t backoff = std::int64_t{1} << std::min<std::uint32_t>(path.pto_count, 20);
  for (Space space : {Space::Initial, Space::Handshake, Space::Application}) {
    const PacketSpace& ps = space_of(s, space);
    if (ps.ack_eliciting_in_flight == 0) continue;
    if (space == Space::Application && !s.handshake_confirmed) continue;
    const Instant t = ps.last_ack_eliciting_sent + pto_duration(s, path, space) * backoff;
    if (t < best.first) best = {t, space};
  }
  return best;
}

bool amplification_blocked(const ConnectionState& s) {
  const AddressState& a = primary_path(s).current;
  return s.role == Role::Server && !a.validated && a.bytes_sent >= a.bytes_received * 3;
}

}  // namespace

std::uint64_t minimum_window(const Path& path) { return 2 * static_cast<std::uint64_t>(path.mtu); }

void init_path_recovery(ConnectionState& s, Path& path) {
  path.rtt = RttState{};
  path.rtt.smoothed = s.config.initial_rtt;
  path.rtt.variance = s.config.initial_rtt / 2;
  path.cwnd = initial_window(path);
  path.ssthresh = UINT64_MAX;
  path.in_recovery = false;
  path.bytes_acked_in_ca = 0;
  path.cubic_w_max = 0;
  path.cubic_k = 0;
  path.cubic_epoch = Instant::infinite();
  path.pacing_tokens = static_cast<double>(10 * path.mtu);
  path.pacing_next = Instant();
}

void reset_congestion(ConnectionState& s, Path& path) {
  const std::uint64_t in_flight = path.bytes_in_flight;
  init_path_recovery(s, path);
  path.bytes_in_flight = in_flight;
  path.ecn = EcnValidation::Testing;
  path.ecn_testing_sent = 0;
  path.ecn_marked_acked = 0;
  path.ecn_marked_unacked = 0;
}

Duration pto_duration(const ConnectionState& s, const Path& path, Space space) {
  Duration d = path.rtt.smoothed + std::max(path.rtt.variance * 4, kGranularity);
  if (space == Space::Application && s.handshake_confirmed) d += peer_max_ack_delay(s);
  return d;
}

Duration current_pto(const ConnectionState& s) {
  const Path& path = primary_path(s);
  return path.rtt.smoothed + std::max(path.rtt.variance * 4, kGranularity) + peer_max_ack_delay(s);
}

void on_packet_sent(ConnectionState& s, Instant now, Path& path, Space space, SentPacket packet) {
  PacketSpace& ps = space_of(s, space, path.id);
  ++path.packets_sent;
  if (packet.in_flight) {
    path.bytes_in_flight += packet.size;
    if (packet.ack_eliciting) {
      ps.last_ack_eliciting_sent = now;
      ++ps.ack_eliciting_in_flight;
      path.last_sent_ack_eliciting = now;
      touch_idle(s, now, false);
    }
  }
  if (!packet.in_flight && !packet.ack_eliciting) {
    // ACK-only packets need no tracking beyond the ACK they carried.
    bool useful = false;
    for (const auto& f : packet.frames) useful |= !std::holds_alternative<sent::Ack>(f);
    if (!useful) return;
  }
  ps.sent.emplace(packet.packet_number, std::move(packet));
}

Result<void, TransportError> on_ack_frame(ConnectionState& s, Instant now, Path& path, Space space,
                                          const AckFrame& ack) {
  PacketSpace& ps = space_of(s, space, path.id);
  const std::uint64_t largest = ack.largest_acknowledged();
  if (largest >= ps.next_packet_number) {
    return fail(TransportError(TransportErrorCode::ProtocolViolation, "acknowledged an unsent packet",
                               frame_type::kAck));
  }
  if (!ps.largest_acked || largest > *ps.largest_acked) ps.largest_acked = largest;
  std::vector<SentPacket> acked;
  for (const AckRange& range : ack.ranges) {
    auto it = ps.sent.lower_bound(range.smallest);
    while (it != ps.sent.end() && it->first <= range.largest) {
      acked.push_back(std::move(it->second));
      it = ps.sent.erase(it);
    }
  }
  if (acked.empty()) return {};
  std::sort(acked.begin(), acked.end(),
            [](const SentPacket& a, const SentPacket& b) { return a.packet_number < b.packet_number; });
  const SentPacket& newest = acked.back();
  bool any_eliciting = false;
  std::uint64_t marked = 0;
  for (const auto& p : acked) {
    any_eliciting |= p.ack_eliciting;
    marked += p.ecn_marked ? 1 : 0;
  }
  if (newest.packet_number == largest && any_eliciting) {
    const Duration ack_delay = s.peer_params ? ack.ack_delay_duration(s.peer_params->ack_delay_exponent)
                                             : ack.ack_delay_duration(kDefaultAckDelayExponent);
    update_rtt(s, path, now - newest.time_sent, ack_delay, space);
  }
  if (space == Space::Application) process_ecn(s, path, now, ps, ack, marked, newest.time_sent);
  auto& keys = s.one_rtt;
  for (const auto& p : acked) {
    remove_from_flight(path, ps, p);
    on_packet_acked_cc(s, path, now, p);
    if (space == Space::Application && p.key_phase == keys.send_phase && keys.send_phase_first_pn &&
        p.packet_number >= *keys.send_phase_first_pn) {
      keys.send_phase_acked = true;
    }
    for (const auto& frame : p.frames) on_frame_acked(s, space, p, frame);
  }
  detect_lost(s, now, path, space);
  if (s.role == Role::Server || s.peer_completed_address_validation) path.pto_count = 0;
  return {};
}

Instant loss_detection_deadline(ConnectionState& s, Instant now) {
  const auto [loss_time, loss_space] = earliest_loss_time(s);
  if (!loss_time.is_infinite()) return loss_time;
  if (amplification_blocked(s)) return Instant::infinite();
  if (eliciting_in_flight(s) == 0) {
    if (s.role == Role::Server || s.peer_completed_address_validation || s.handshake_complete) {
      return Instant::infinite();
    }
    // A client whose handshake may be stuck behind the server's
    // amplification limit keeps probing.
    const Path& path = primary_path(s);
    const std::int64_t backoff = std::int64_t{1} << std::min<std::uint32_t>(path.pto_count, 20);
    Instant anchor = Instant::infinite();
    for (Space space : {Space::Initial, Space::Handshake}) {
      const Instant t = space_of(s, space).last_ack_eliciting_sent;
      if (!t.is_infinite()) anchor = anchor.is_infinite() ? t : std::max(anchor, t);
    }
    if (anchor.is_infinite()) anchor = now;
    return anchor + pto_duration(s, path, Space::Initial) * backoff;
  }
  return earliest_pto(s).first;
}

void on_loss_detection_timeout(ConnectionState& s, Instant now) {
  Path& path = primary_path(s);
  const auto [loss_time, loss_space] = earliest_loss_time(s);
  if (!loss_time.is_infinite()) {
    if (loss_time <= now) detect_lost(s, now, path, loss_space);
    return;
  }
  if (eliciting_in_flight(s) == 0) {
    if (s.role == Role::Client && !s.handshake_complete) {
      if (s.handshake_send) {
        s.spaces[index_of(Space::Handshake)].probes_due = 1;
      } else if (s.initial_send) {
        s.spaces[index_of(Space::Initial)].probes_due = 1;
        requeue_crypto_in_flight(s, Space::Initial);
      }
      // Stamp the anchor so the next probe backs off from now.
      space_of(s, s.handshake_send ? Space::Handshake : Space::Initial).last_ack_eliciting_sent = now;
      ++path.pto_count;
    }
    return;
  }
  const auto [pto, space] = earliest_pto(s);
  if (pto.is_infinite()) return;
  PacketSpace& ps = space_of(s, space);
  ps.probes_due = space == Space::Application ? 2 : 1;
  requeue_crypto_in_flight(s, space);
  ++path.pto_count;
}

void drop_space_packets(ConnectionState& s, Space space) {
  Path& path = primary_path(s);
  PacketSpace& ps = space_of(s, space);
  for (const auto& [pn, packet] : ps.sent) {
    if (packet.in_flight) path.bytes_in_flight -= std::min<std::uint64_t>(path.bytes_in_flight, packet.size);
  }
  ps.sent.clear();
  ps.ack_eliciting_in_flight = 0;
  ps.loss_time = Instant::infinite();
  ps.last_ack_eliciting_sent = Instant::infinite();
  ps.probes_due = 0;
}

void requeue_crypto_in_flight(ConnectionState& s, Space space) {
  PacketSpace& ps = space_of(s, space);
  for (const auto& [pn, packet] : ps.sent) {
    for (const auto& frame : packet.frames) {
      if (const auto* c = std::get_if<sent::Crypto>(&frame)) {
        s.crypto[index_of(c->space)].send_pending.insert(c->offset, c->offset + c->length);
      }
    }
  }
}

bool congestion_allows(const Path& path, std::size_t size) { return path.bytes_in_flight + size <= path.cwnd; }

bool pacing_allows(ConnectionState& s, Path& path, Instant now, std::size_t size) {
  if (!s.config.enable_pacing) return true;
  const double capacity = static_cast<double>(10 * path.mtu);
  const double rtt_seconds = static_cast<double>(path.rtt.smoothed.count_nanoseconds()) / 1e9;
  const double rate = static_cast<double>(path.cwnd) * 1.25 / std::max(rtt_seconds, 1e-6);  // bytes per second
  const double elapsed = static_cast<double>(std::max<std::int64_t>(0, (now - path.pacing_updated).count_nanoseconds())) / 1e9;
  path.pacing_tokens = std::min(capacity, path.pacing_tokens + rate * elapsed);
  path.pacing_updated = now;
  if (path.pacing_tokens >= static_cast<double>(size)) return true;
  const double wait = (static_cast<double>(size) - path.pacing_tokens) / rate;
  path.pacing_next = now + Duration::nanoseconds(static_cast<std::int64_t>(wait * 1e9) + 1);
  return false;
}

void on_pacing_sent(Path& path, std::size_t size) {
  path.pacing_tokens = std::max(0.0, path.pacing_tokens - static_cast<double>(size));
}

}  // namespace varn::quic::detail
