// Datagrams out: choose what each encryption level has to say, write the
// packets back to back (coalescing Initial, Handshake and 1-RTT), pad, seal,
// and batch equal-size datagrams for segmentation offload.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "quic/connection/connection_internal.hpp"
#include "quic/frame_codec.hpp"
#include "quic/packet_number.hpp"

namespace varn::quic::detail {

bool FrameSink::write(const Frame& frame) {
  const std::size_t size = encoded_size(frame);
  if (size > remaining()) return false;
  WireWriter writer(buffer.subspan(position, remaining()));
  if (!encode_frame(writer, frame)) return false;
  position += size;
  ack_eliciting |= is_ack_eliciting(frame);
  return true;
}

namespace {

// The smallest datagram worth starting another packet in: a header, a few
// bytes of frames and the tag.
constexpr std::size_t kMinPacketRoom = 64;
// Client Initials and datagrams proving a path are at least this long.
constexpr std::size_t kMinInitialDatagram = 1200;

// A packet written and not yet sealed.
struct Plan {
  Space space = Space::Initial;
  PacketType type = PacketType::Initial;
  std::size_t start = 0;  // in the datagram
  HeaderLayout layout;    // relative to start
  std::size_t payload_size = 0;
  std::uint64_t packet_number = 0;
  bool key_phase = false;
  bool ack_eliciting = false;
  bool has_challenge = false;
  bool padded = false;
  // One of the connection's reusable frame lists.
  std::vector<SentFrame>* frames = nullptr;
};

enum class Level { Initial, Handshake, ZeroRtt, OneRtt };

// What a datagram is for: whatever is due, a path validation to another
// address (PATH_CHALLENGE / PATH_RESPONSE only), or a path MTU probe (PING,
// padded to exactly the size tried, so its loss costs no data).
enum class Fill { Normal, PathProbe, MtuProbe };

Space space_of_level(Level level) {
  switch (level) {
    case Level::Initial: return Space::Initial;
    case Level::Handshake: return Space::Handshake;
    default: return Space::Application;
  }
}

bool has_send_keys(const ConnectionState& s, Level level) {
  switch (level) {
    case Level::Initial: return s.initial_send.has_value();
    case Level::Handshake: return s.handshake_send.has_value();
    case Level::ZeroRtt: return s.role == Role::Client && s.zero_rtt && !s.one_rtt_send_ready;
    case Level::OneRtt: return s.one_rtt_send_ready;
  }
  return false;
}

const ConnectionId& peer_cid(const Path& path, const AddressState& dest) {
  const std::uint64_t seq = dest.peer_cid_sequence.value_or(path.peer_id_in_use);
  auto it = path.peer_ids.find(seq);
  if (it == path.peer_ids.end()) it = path.peer_ids.begin();
  return it->second.id;
}

bool wants_ack_only(const PacketSpace& ps, Instant now) {
  if (!ps.received.ack_pending()) return false;
  const auto deadline = ps.received.ack_deadline();
  return ps.ack_due || (deadline && *deadline <= now);
}

// Whether `level` has something for a packet on `dest`, given whether
// congestion control lets ack-eliciting frames go.
bool level_has_data(const ConnectionState& s, Instant now, const Path& path, const AddressState& dest, Level level,
                    bool cc_ok) {
  const Space space = space_of_level(level);
  const PacketSpace& ps = space == Space::Application ? path.app : s.spaces[index_of(space)];
  if (wants_ack_only(ps, now) && level != Level::ZeroRtt) return true;
  if (probes_pending(s, space) > 0) return true;
  if (!cc_ok) return false;
  if (level != Level::ZeroRtt && s.crypto[index_of(space)]->has_data_to_send()) return true;
  if (space != Space::Application) return false;
  if (level == Level::OneRtt) {
    if (s.handshake_done_pending || s.ping_due || !s.tokens_due.empty()) return true;
    if (!dest.responses.empty() || dest.challenge_due) return true;
    if (!path.retire_pending.empty()) return true;
    for (const auto& [seq, local] : path.local_ids) {
      if (!local.announced) return true;
    }
  }
  if (!s.datagrams_out.empty() && s.peer_params && s.peer_params->max_datagram_frame_size) return true;
  return streams_have_pending(s);
}

AckFrame make_ack(const ConnectionState& s, Instant now, const PacketSpace& ps) {
  AckFrame ack;
  ack.ranges = AckRanges::from_intervals(ps.received.ack_ranges());
  ack.ack_delay = encode_ack_delay(ps.received.ack_delay(now), s.config.ack_delay_exponent);
  if (ps.received.ecn_seen()) ack.ecn = ps.received.ecn_counts();
  return ack;
}

void write_close_frame(ConnectionState& s, Level level, FrameSink& sink) {
  const PendingClose& close = *s.pending_close;
  ConnectionCloseFrame frame;
  if (close.application && level != Level::OneRtt) {
    // Before 1-RTT an application close would leak the application's
    // reason to anyone: it becomes a bare APPLICATION_ERROR.
    frame.application = false;
    frame.error_code = static_cast<std::uint64_t>(TransportErrorCode::ApplicationError);
  } else {
    frame.application = close.application;
    frame.error_code = close.error_code;
    frame.frame_type = close.frame_type;
    const std::size_t room = sink.remaining() > 32 ? sink.remaining() - 32 : 0;
    frame.reason = ByteSpan(reinterpret_cast<const std::uint8_t*>(close.reason.data()),
                            std::min(close.reason.size(), room));
  }
  (void)sink.write(frame);
}

void write_crypto(ConnectionState& s, Space space, FrameSink& sink) {
  auto& crypto = *s.crypto[index_of(space)];
  while (crypto.has_data_to_send() && sink.remaining() > 8) {
    auto frame = crypto.next_frame(sink.remaining());
    if (!frame) return;
    WireWriter writer(sink.buffer.subspan(sink.position));
    auto written = frame->encode(writer);
    const SentCryptoData record = frame->record();
    if (!written) {
      crypto.on_lost(record);
      return;
    }
    sink.position += *written;
    sink.ack_eliciting = true;
    sink.frames->push_back(SentCrypto{record.offset, static_cast<std::uint32_t>(record.length)});
  }
}

void write_datagrams(ConnectionState& s, FrameSink& sink) {
  if (!s.peer_params || !s.peer_params->max_datagram_frame_size) return;
  while (!s.datagrams_out.empty()) {
    auto& front = s.datagrams_out.front();
    DatagramFrame frame{ByteSpan(front), true};
    if (!sink.write(frame)) {
      DatagramFrame bare{ByteSpan(front), false};
      if (!sink.write(bare)) return;
    }
    s.datagrams_out_bytes -= front.size();
    s.datagrams_out.pop_front();
  }
}

// Writes one packet at `offset` of `out`. Returns nothing when the level
// had nothing that fit.
// `frames` receives what the packet carries (cleared first).
std::optional<Plan> write_packet(ConnectionState& s, Instant now, Path& path, AddressState& dest, Level level,
                                 MutableByteSpan out, std::size_t offset, bool cc_ok, Fill fill,
                                 std::vector<SentFrame>& frames) {
  const Space space = space_of_level(level);
  PacketSpace& ps = space_of(s, space, path.id);
  if (out.size() < offset + kMinPacketRoom) return std::nullopt;
  Plan plan;
  frames.clear();
  plan.frames = &frames;
  plan.space = space;
  plan.start = offset;
  plan.packet_number = ps.next_packet_number;
  const std::size_t pn_length = packet_number_length(plan.packet_number, largest_acked(s, space));
  const ConnectionId& dcid = peer_cid(path, dest);

  MutableByteSpan packet = out.subspan(offset);
  WireWriter writer(packet);
  if (level == Level::OneRtt) {
    plan.type = PacketType::OneRtt;
    plan.key_phase = s.one_rtt.send_phase;
    ShortHeaderSpec spec;
    spec.dcid = dcid.bytes();
    spec.packet_number = plan.packet_number;
    spec.packet_number_length = pn_length;
    spec.key_phase = plan.key_phase;
    if (s.grease_send) spec.fixed_bit = s.grease_bits.next(*s.entropy);
    auto layout = write_short_header(writer, spec);
    if (!layout) return std::nullopt;
    plan.layout = *layout;
  } else {
    LongHeaderSpec spec;
    spec.type = level == Level::Initial     ? PacketType::Initial
                : level == Level::Handshake ? PacketType::Handshake
                                            : PacketType::ZeroRtt;
    plan.type = spec.type;
    spec.dcid = dcid.bytes();
    spec.scid = s.local_params.initial_source_connection_id->bytes();
    if (level == Level::Initial && s.role == Role::Client) spec.token = s.token;
    spec.packet_number = plan.packet_number;
    spec.packet_number_length = pn_length;
    spec.length_field_size = 2;
    auto layout = write_long_header(writer, spec);
    if (!layout) return std::nullopt;
    plan.layout = *layout;
  }
  const std::size_t header = plan.layout.header_size();
  if (packet.size() < header + kAeadTagSize + 8) return std::nullopt;
  FrameSink sink;
  sink.buffer = packet.subspan(header, std::min<std::size_t>(packet.size() - header - kAeadTagSize, 16383 - 64));
  sink.frames = plan.frames;

  const bool probe_only = fill != Fill::Normal;
  if (fill == Fill::MtuProbe) {
    (void)sink.write(PingFrame{}, SentPing{});
  } else if (s.lifecycle == Lifecycle::Closing) {
    write_close_frame(s, level, sink);
  } else {
    if (ps.received.ack_pending() && level != Level::ZeroRtt && !probe_only) {
      AckFrame ack = make_ack(s, now, ps);
      if (sink.write(ack, SentAck{ack.largest_acknowledged(), path.id})) {
        ps.received.on_ack_sent(now);
        ps.ack_due = false;
      }
    }
    const bool probe = probes_pending(s, space) > 0;
    if (cc_ok || probe) {
      if (level == Level::OneRtt) {
        while (!dest.responses.empty()) {
          if (!sink.write(PathResponseFrame{dest.responses.front()})) break;
          dest.responses.pop_front();
        }
        if (dest.challenge_due && dest.challenge && sink.write(PathChallengeFrame{*dest.challenge})) {
          dest.challenge_due = false;
          dest.challenge_sent_at = now;
          ++dest.challenge_tries;
          plan.has_challenge = true;
        }
      }
      if (level != Level::ZeroRtt && !probe_only) write_crypto(s, space, sink);
      if (level == Level::OneRtt && !probe_only) {
        if (s.handshake_done_pending && sink.write(HandshakeDoneFrame{}, SentHandshakeDone{})) {
          s.handshake_done_pending = false;
        }
        for (auto& [seq, local] : path.local_ids) {
          if (local.announced) continue;
          NewConnectionIdFrame frame{seq, 0, local.id, local.reset_token};
          if (!sink.write(frame, SentNewConnectionId{seq})) break;
          local.announced = true;
        }
        while (!s.tokens_due.empty()) {
          auto token = s.tokens.find(s.tokens_due.front());
          if (token != s.tokens.end() &&
              !sink.write(NewTokenFrame{ByteSpan(token->second)}, SentNewToken{token->first})) {
            break;
          }
          s.tokens_due.pop_front();
        }
        while (!path.retire_pending.empty()) {
          const std::uint64_t seq = path.retire_pending.front();
          if (!sink.write(RetireConnectionIdFrame{seq}, SentRetireConnectionId{seq})) break;
          path.retire_pending.pop_front();
        }
      }
      if (space == Space::Application && !probe_only) {
        write_stream_frames(s, now, sink, level == Level::ZeroRtt);
        write_datagrams(s, sink);
      }
      const bool ping_wanted = !probe_only && (probe || (level == Level::OneRtt && s.ping_due));
      if (ping_wanted && !sink.ack_eliciting) (void)sink.write(PingFrame{}, SentPing{});
      if (sink.ack_eliciting && level == Level::OneRtt) s.ping_due = false;
    }
  }
  if (sink.position == 0) return std::nullopt;
  // Header protection samples 16 bytes starting 4 bytes into the packet
  // number: short packets are padded up to that.
  const std::size_t minimum = 4 > pn_length ? 4 - pn_length : 0;
  if (sink.position < minimum) {
    std::fill_n(sink.buffer.begin() + static_cast<std::ptrdiff_t>(sink.position), minimum - sink.position, 0);
    sink.position = minimum;
  }
  plan.payload_size = sink.position;
  plan.ack_eliciting = sink.ack_eliciting;
  ++ps.next_packet_number;
  return plan;
}

std::size_t plan_end(const Plan& plan) {
  return plan.start + plan.layout.header_size() + plan.payload_size + kAeadTagSize;
}

// Seals every planned packet in place; false when a key failed (dropped).
bool seal_all(ConnectionState& s, MutableByteSpan out, std::span<Plan> plans) {
  for (auto& plan : plans) {
    const std::size_t size = plan.layout.header_size() + plan.payload_size + kAeadTagSize;
    MutableByteSpan packet = out.subspan(plan.start, size);
    if (plan.type != PacketType::OneRtt) {
      if (!set_packet_length(packet, plan.layout, plan.layout.pn_length + plan.payload_size + kAeadTagSize)) {
        return false;
      }
      PacketProtection* keys = plan.type == PacketType::Initial     ? &*s.initial_send
                               : plan.type == PacketType::Handshake ? &*s.handshake_send
                                                                    : &*s.zero_rtt;
      if (!seal_packet(*keys, packet, plan.layout.pn_offset, plan.packet_number)) return false;
      continue;
    }
    auto& k = s.one_rtt;
    const std::size_t header = plan.layout.header_size();
    if (!k.send->seal(plan.packet_number, packet.first(header), packet.subspan(header))) return false;
    if (!protect_header(*k.send_hp, packet, plan.layout.pn_offset)) return false;
    if (!k.send_phase_first_pn) k.send_phase_first_pn = plan.packet_number;
    ++k.sealed_in_phase;
  }
  return true;
}

// Writes one datagram into `out` (already limited to what may be sent).
// Returns its size, 0 when there was nothing to send.
std::size_t build_datagram(ConnectionState& s, Instant now, Path& path, AddressState& dest, MutableByteSpan out,
                           bool cc_ok, EcnCodepoint ecn, Fill fill) {
  std::array<Plan, kMaxPacketsPerDatagram> planned;
  std::size_t count = 0;
  std::size_t offset = 0;
  const bool closing = s.lifecycle == Lifecycle::Closing;
  for (Level level : {Level::Initial, Level::Handshake, Level::ZeroRtt, Level::OneRtt}) {
    if (!has_send_keys(s, level)) continue;
    if (fill != Fill::Normal && level != Level::OneRtt) continue;
    if (fill != Fill::MtuProbe && !closing && !level_has_data(s, now, path, dest, level, cc_ok)) continue;
    if (closing && level == Level::ZeroRtt) continue;
    auto plan = write_packet(s, now, path, dest, level, out, offset, cc_ok, fill, s.packet_frames[count]);
    if (!plan) continue;
    offset = plan_end(*plan);
    planned[count++] = *plan;
  }
  if (count == 0) return 0;
  const std::span<Plan> plans(planned.data(), count);

  std::size_t pad_to = 0;
  for (const auto& plan : plans) {
    const bool initial = plan.type == PacketType::Initial && (s.role == Role::Client || plan.ack_eliciting);
    if (initial || plan.has_challenge) pad_to = kMinInitialDatagram;
  }
  if (fill == Fill::MtuProbe) pad_to = out.size();
  if (offset < pad_to) {
    Plan& last = plans.back();
    const std::size_t target = std::min(pad_to, out.size());
    if (target > offset) {
      const std::size_t extra = target - offset;
      const std::size_t at = last.start + last.layout.header_size() + last.payload_size;
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(at), extra, 0);
      last.payload_size += extra;
      last.padded = true;
      offset = target;
    }
  }
  if (!seal_all(s, out, plans)) {
    close_with_error(s, now, TransportError(TransportErrorCode::InternalError, "packet sealing failed"));
    return 0;
  }
  bool sent_handshake = false;
  for (auto& plan : plans) {
    SentPacketInfo info;
    info.packet_number = plan.packet_number;
    info.time_sent = now;
    info.size = static_cast<std::uint32_t>(plan.layout.header_size() + plan.payload_size + kAeadTagSize);
    info.ack_eliciting = plan.ack_eliciting;
    info.in_flight = plan.ack_eliciting || plan.padded;
    info.mtu_probe = fill == Fill::MtuProbe;
    info.ecn = ecn;
    if (plan.type == PacketType::Handshake) sent_handshake = true;
    if (!closing) on_packet_sent(s, now, path, plan.space, info, *plan.frames);
  }
  if (sent_handshake && s.role == Role::Client) {
    discard_space(s, Space::Initial, now);
  }
  return offset;
}

std::size_t amplification_room(const AddressState& a) {
  if (a.validated) return SIZE_MAX;
  const std::uint64_t allowed = a.bytes_received * 3;
  return allowed > a.bytes_sent ? static_cast<std::size_t>(allowed - a.bytes_sent) : 0;
}

// A path MTU probe, when the path's discovery wants one and the window has
// room for it (not the one packet recovery lets past a full window: that is
// for a retransmission) and the pacer lets it go: one datagram of exactly
// the size tried. Probing waits for a confirmed handshake, a validated
// address and any loss probes owed.
std::optional<Transmit> send_mtu_probe(ConnectionState& s, Instant now, Path& path, MutableByteSpan buffer) {
  AddressState& dest = path.current;
  if (!s.handshake_confirmed || !s.one_rtt_send_ready || !dest.validated || loss_probes_pending(s)) {
    return std::nullopt;
  }
  const auto size = path.mtu.probe_size(now);
  if (!size || *size > buffer.size()) return std::nullopt;
  if (path.recovery->congestion().available_window() < *size || !pacing_allows(s, path, now, *size)) {
    return std::nullopt;
  }
  const std::size_t sent =
      build_datagram(s, now, path, dest, buffer.first(*size), true, EcnCodepoint::NotEct, Fill::MtuProbe);
  if (sent == 0) return std::nullopt;
  path.mtu.on_probe_sent(sent);
  path.bytes_sent += sent;
  return Transmit{dest.address, EcnCodepoint::NotEct, sent, sent};
}

}  // namespace

std::optional<Transmit> build_transmit(ConnectionState& s, Instant now, MutableByteSpan buffer) {
  if (s.lifecycle == Lifecycle::Draining || s.lifecycle == Lifecycle::Drained) return std::nullopt;
  Path& path = primary_path(s);

  if (s.lifecycle == Lifecycle::Closing) {
    if (!s.close_packet_due) return std::nullopt;
    AddressState& dest = path.current;
    const std::size_t limit = std::min({buffer.size(), path.mtu.current(), amplification_room(dest)});
    s.close_packet_due = false;
    const std::size_t size =
        build_datagram(s, now, path, dest, buffer.first(limit), true, EcnCodepoint::NotEct, Fill::Normal);
    if (size == 0) return std::nullopt;
    dest.bytes_sent += size;
    return Transmit{dest.address, EcnCodepoint::NotEct, size, size};
  }

  // Path probes on an address other than the current one go alone, at the
  // base size: nothing is known yet of what that path carries.
  if (path.probe && s.one_rtt_send_ready && (path.probe->challenge_due || !path.probe->responses.empty())) {
    AddressState& dest = *path.probe;
    const std::size_t limit = std::min({buffer.size(), path.mtu.base(), amplification_room(dest)});
    if (limit >= kMinPacketRoom) {
      const std::size_t size =
          build_datagram(s, now, path, dest, buffer.first(limit), true, EcnCodepoint::NotEct, Fill::PathProbe);
      if (size > 0) {
        dest.bytes_sent += size;
        path.bytes_sent += size;
        return Transmit{dest.address, EcnCodepoint::NotEct, size, size};
      }
    }
  }

  // Keys wear out: update them well before the cipher's limit, or at the
  // configured interval.
  auto& keys = s.one_rtt;
  if (s.handshake_confirmed && keys.send_phase_acked && keys.send_phase == keys.recv_phase) {
    const std::uint64_t wear = confidentiality_limit(keys.suite) - confidentiality_limit(keys.suite) / 8;
    if (keys.sealed_in_phase >= std::min(s.config.key_update_interval.value_or(wear), wear)) update_send_keys(s);
  }

  if (auto probe = send_mtu_probe(s, now, path, buffer)) return probe;

  AddressState& dest = path.current;
  // One mark for the whole batch: the validator decides it per packet, so
  // a batch ends where its answer changes.
  const EcnCodepoint ecn = path.recovery->ecn_codepoint();
  // Probes after a timeout go at the base size: when the path has started
  // to drop large datagrams (a black hole) they still get through, and
  // their acknowledgments show the large packets lost.
  const std::size_t mtu = loss_probes_pending(s) ? path.mtu.base() : path.mtu.current();
  std::size_t offset = 0;
  std::size_t segment = 0;
  for (std::size_t i = 0; i < s.config.max_segments; ++i) {
    std::size_t limit = std::min({buffer.size() - offset, mtu, amplification_room(dest)});
    if (segment != 0) limit = std::min(limit, segment);
    if (limit < kMinPacketRoom) break;
    const bool cc_ok = congestion_allows(path, limit) && pacing_allows(s, path, now, limit);
    const std::size_t size =
        build_datagram(s, now, path, dest, buffer.subspan(offset, limit), cc_ok, ecn, Fill::Normal);
    if (size == 0) break;
    if (!dest.validated) dest.bytes_sent += size;
    path.bytes_sent += size;
    offset += size;
    if (segment == 0) segment = size;
    if (size < segment || s.lifecycle != Lifecycle::Open) break;
    // Only full-size datagrams are batched, and only 1-RTT traffic needs it.
    if (!s.handshake_complete) break;
    if (path.recovery->ecn_codepoint() != ecn) break;
  }
  if (offset == 0) return std::nullopt;
  return Transmit{dest.address, ecn, offset, segment};
}

}  // namespace varn::quic::detail
