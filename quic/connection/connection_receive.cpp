// Datagrams in: split coalesced packets, remove protection, run the frames,
// and follow the peer across addresses.
#include <algorithm>

#include "quic/connection/connection_internal.hpp"
#include "quic/crypto/retry_integrity.hpp"
#include "quic/frame_codec.hpp"
#include "quic/packet_number.hpp"
#include "quic/version.hpp"

namespace varn::quic::detail {
namespace {

// Packets that wait for keys beyond this count are not stored; they are counted in packets_dropped
// instead.
constexpr std::size_t kMaxBufferedPackets = 16;
// When this many PATH_CHALLENGE answers are already pending for an address, further challenges get
// no answer queued.
constexpr std::size_t kMaxPendingResponses = 4;

// Processed means the packet was opened and acted on, or it ended the connection. Dropped means it
// was ignored, and Buffered means it waits for keys. In receive_datagram, only Processed rules out
// the stateless reset check.
enum class Outcome { Processed, Dropped, Buffered };

struct Opened {
  std::uint8_t first_byte = 0;
  std::uint64_t packet_number = 0;
  MutableByteSpan payload;
};

// process_packet handles Version Negotiation and Retry before calling this, so the default covers
// 0-RTT and 1-RTT, which share the Application space.
Space space_of_packet(PacketType type) {
  switch (type) {
    case PacketType::Initial: return Space::Initial;
    case PacketType::Handshake: return Space::Handshake;
    default: return Space::Application;
  }
}

// Searches the current, probe and previous states in that order. It returns null when no state has
// this address, and callers then treat the address as unseen.
AddressState* address_state(Path& path, const PathAddress& address) {
  if (path.current.address == address) return &path.current;
  if (path.probe && path.probe->address == address) return &*path.probe;
  if (path.previous && path.previous->address == address) return &*path.previous;
  return nullptr;
}

// An AddressState for a peer address we have not seen: a peer probing a new
// path. Only one such address is tracked at a time.
AddressState& probe_state(Path& path, const PathAddress& address) {
  if (auto* known = address_state(path, address)) return *known;
  // Emplacing replaces any probe for a different address, along with its challenge and pending
  // responses.
  path.probe.emplace();
  path.probe->address = address;
  return *path.probe;
}

void buffer_packet(ConnectionState& s, const PathAddress& path, EcnCodepoint ecn, ByteSpan packet) {
  if (s.buffered.size() >= kMaxBufferedPackets) {
    ++s.packets_dropped;
    return;
  }
  // The path address and ECN are stored with the copied bytes, so replay_buffered can process the
  // packet later as if it had just arrived.
  s.buffered.push_back(BufferedPacket{path, ecn, std::vector<std::uint8_t>(packet.begin(), packet.end())});
}

std::optional<Opened> open_long(ConnectionState& s, PacketProtection& keys, MutableByteSpan packet,
                                const PacketView& view, PacketSpace& ps) {
  // The space's largest received packet number lets open_packet expand the truncated packet
  // number.
  auto opened = open_packet(keys, packet, view.pn_offset, ps.received.largest_received());
  if (!opened) {
    ++s.packets_dropped;
    return std::nullopt;
  }
  return Opened{opened->first_byte, opened->packet_number, opened->payload};
}

// Keeps three key generations. The current keys become recv_previous, recv_next becomes current,
// and a new next generation is derived two steps past the old recv_secret. recv_secret then holds
// the new current phase's secret. If any derivation fails, nothing changes.
void rotate_receive_keys(ConnectionState& s, Instant now, std::uint64_t packet_number) {
  auto& k = s.one_rtt;
  auto next_secret = next_traffic_secret(k.suite, *k.recv_secret);
  if (!next_secret) return;
  auto after = next_traffic_secret(k.suite, *next_secret);
  if (!after) return;
  auto after_aead = PacketAead::from_secret(k.suite, *after);
  if (!after_aead) return;
  k.recv_previous = std::move(k.recv);
  k.recv = std::move(k.recv_next);
  k.recv_next = std::move(*after_aead);
  k.recv_secret = *next_secret;
  k.recv_phase = !k.recv_phase;
  k.recv_phase_first_pn = packet_number;
  // The key discard deadline is set three PTOs ahead; with a 100 ms PTO that is 300 ms from now.
  s.key_discard_at = now + current_pto(s) * 3;
}

std::optional<Opened> open_one_rtt(ConnectionState& s, Instant now, MutableByteSpan packet, const PacketView& view,
                                   PacketSpace& ps) {
  auto& k = s.one_rtt;
  // One recv_hp serves every key phase, so header protection comes off before the phase bit is
  // read.
  auto field = unprotect_header(*k.recv_hp, packet, view.pn_offset);
  if (!field) {
    ++s.packets_dropped;
    return std::nullopt;
  }
  const std::uint64_t pn = decode_packet_number(ps.received.largest_received(), field->truncated, field->length);
  const std::size_t header_size = view.pn_offset + field->length;
  const bool phase = key_phase_of(field->first_byte);
  PacketAead* aead = nullptr;
  bool next = false;
  // A packet with the current phase bit uses recv. A flipped bit with a number below the first
  // packet seen in this phase uses recv_previous; any other flipped bit is taken as the next
  // phase. For example, if the current phase was first seen at pn 100, a flipped bit on pn 90
  // opens with recv_previous and on pn 120 with recv_next.
  if (phase == k.recv_phase) {
    aead = &*k.recv;
  } else if (k.recv_previous && k.recv_phase_first_pn && pn < *k.recv_phase_first_pn) {
    aead = &*k.recv_previous;
  } else {
    aead = &*k.recv_next;
    next = true;
  }
  auto length = aead->open(pn, packet.first(header_size), packet.subspan(header_size), 0);
  if (!length) {
    ++s.packets_dropped;
    // Every failed authentication counts toward the suite's integrity limit, in whichever phase it
    // happens. Reaching the limit closes the connection with AEAD_LIMIT_REACHED.
    if (++k.open_failures >= integrity_limit(k.suite)) {
      close_with_error(s, now, TransportError(TransportErrorCode::AeadLimitReached, "integrity limit reached"));
    }
    return std::nullopt;
  }
  // Rotation happens only after the packet authenticated under the next-phase keys, so a packet
  // with a flipped bit that fails to open changes no keys.
  if (next) {
    // The peer moved to the next key phase: either it answers our update,
    // or it started one and we follow with our own keys.
    if (k.send_phase == k.recv_phase) {
      if (!s.handshake_confirmed) {
        close_with_error(s, now, TransportError(TransportErrorCode::KeyUpdateError, "key update before confirmation"));
        return std::nullopt;
      }
      update_send_keys(s);
    }
    rotate_receive_keys(s, now, pn);
    ++k.updates;
  } else if (phase == k.recv_phase && (!k.recv_phase_first_pn || pn < *k.recv_phase_first_pn)) {
    k.recv_phase_first_pn = pn;
  }
  return Opened{field->first_byte, pn, packet.subspan(header_size, *length)};
}

// Draws a fresh random challenge and marks it due for sending. The deadline is the larger of three
// PTOs and six initial RTTs. For example, a 150 ms PTO gives 450 ms and a 100 ms initial RTT gives
// 600 ms, so the deadline is 600 ms away.
void start_validation(ConnectionState& s, Instant now, AddressState& a) {
  PathData data{};
  s.entropy->fill(data);
  a.challenge = data;
  a.challenge_due = true;
  a.challenge_tries = 0;
  const Duration timeout = std::max(current_pto(s) * 3, s.config.initial_rtt * 6);
  a.validation_deadline = now + timeout;
}

// The peer sent a non-probing packet from a new address: follow it there and
// check that it is really reachable there.
void follow_peer(ConnectionState& s, Instant now, Path& path, const PathAddress& address) {
  AddressState moved;
  // A probe or previous state for this address is reused and keeps its validation; otherwise a
  // fresh, unvalidated state is built.
  if (path.probe && path.probe->address == address) {
    moved = std::move(*path.probe);
    path.probe.reset();
  } else if (path.previous && path.previous->address == address) {
    moved = std::move(*path.previous);
    path.previous.reset();
  } else {
    moved.address = address;
  }
  // Only the IPs are compared. When just the port changed, the congestion state is kept even if
  // the new address is unvalidated.
  const bool port_only = moved.address.remote.same_ip(path.current.address.remote);
  // Only a validated current address is kept as previous, so on_path_validation_timeout can fall
  // back to it; an unvalidated one is dropped.
  if (path.current.validated) path.previous = std::move(path.current);
  path.current = std::move(moved);
  if (!path.current.validated) {
    // A challenge carried over from probing is not restarted, and its deadline stands.
    if (!path.current.challenge) start_validation(s, now, path.current);
    if (!port_only) reset_congestion(s, path, now);
  }
  emit(s, event::PeerAddressChanged{path.id, address});
}

Result<void, TransportError> on_crypto_frame(ConnectionState& s, Instant now, Space space, const CryptoFrame& f) {
  // A reassembly error from the crypto stream ends frame handling here; otherwise deliver_crypto
  // passes the buffered data to TLS.
  VARN_TRY_VOID(s.crypto[index_of(space)]->on_crypto_frame(f));
  deliver_crypto(s, now, space);
  return {};
}

Result<void, TransportError> on_new_connection_id(ConnectionState& s, Path& path, const NewConnectionIdFrame& f) {
  const auto error = [](TransportErrorCode code, const char* what) {
    return TransportError(code, what, frame_type::kNewConnectionId);
  };
  // A peer whose ID in use is zero-length may not issue IDs, so any NEW_CONNECTION_ID from it is a
  // violation.
  auto in_use = path.peer_ids.find(path.peer_id_in_use);
  if (in_use != path.peer_ids.end() && in_use->second.id.empty()) {
    return fail(error(TransportErrorCode::ProtocolViolation, "NEW_CONNECTION_ID to a zero-length ID user"));
  }
  // A sequence already below retire_prior_to is queued for retirement at once and never stored.
  if (f.sequence_number < path.peer_retire_prior_to) {
    path.retire_pending.push_back(f.sequence_number);
    return {};
  }
  // A repeated sequence number is accepted only if its ID and token match what was stored; any
  // mismatch is a protocol violation.
  if (auto it = path.peer_ids.find(f.sequence_number); it != path.peer_ids.end()) {
    if (it->second.id != f.connection_id ||
        (it->second.reset_token && !(*it->second.reset_token == f.stateless_reset_token))) {
      return fail(error(TransportErrorCode::ProtocolViolation, "connection ID sequence number reused"));
    }
    return {};
  }
  add_peer_id(s, path, f.sequence_number, PeerConnectionId{f.connection_id, f.stateless_reset_token});
  // A higher retire_prior_to retires every stored ID below it. The map is ordered by sequence, so
  // the loop stops at the first ID that is kept. For example, with IDs 0, 1 and 2 stored and
  // retire_prior_to 2, IDs 0 and 1 go to retire_pending and are erased.
  if (f.retire_prior_to > path.peer_retire_prior_to) {
    path.peer_retire_prior_to = f.retire_prior_to;
    for (auto it = path.peer_ids.begin(); it != path.peer_ids.end();) {
      if (it->first >= f.retire_prior_to) break;
      path.retire_pending.push_back(it->first);
      it = erase_peer_id(s, path, it);
    }
    // If the ID in use was retired, the lowest remaining sequence takes over. A probe whose ID was
    // retired switches to that same ID.
    if (!path.peer_ids.contains(path.peer_id_in_use)) path.peer_id_in_use = path.peer_ids.begin()->first;
    if (path.probe && path.probe->peer_cid_sequence && !path.peer_ids.contains(*path.probe->peer_cid_sequence)) {
      path.probe->peer_cid_sequence = path.peer_id_in_use;
    }
  }
  // Checked after retiring, so IDs this frame retired do not count against
  // active_connection_id_limit.
  if (path.peer_ids.size() > s.config.active_connection_id_limit) {
    return fail(error(TransportErrorCode::ConnectionIdLimitError, "too many connection IDs"));
  }
  return {};
}

Result<void, TransportError> on_retire_connection_id(ConnectionState& s, Path& path,
                                                     const RetireConnectionIdFrame& f, ByteSpan packet_dcid) {
  // Sequences at or above next_local_sequence were never issued. A sequence that is already gone
  // is ignored. The ID this very packet was addressed to may not be retired.
  if (f.sequence_number >= path.next_local_sequence) {
    return fail(TransportError(TransportErrorCode::ProtocolViolation, "retired an unissued connection ID",
                               frame_type::kRetireConnectionId));
  }
  auto it = path.local_ids.find(f.sequence_number);
  if (it == path.local_ids.end()) return {};
  if (bytes_equal(it->second.id.bytes(), packet_dcid)) {
    return fail(TransportError(TransportErrorCode::ProtocolViolation, "retired the connection ID in use",
                               frame_type::kRetireConnectionId));
  }
  // The endpoint stops routing the retired ID, and issue_connection_ids tops the peer back up to
  // its limit.
  s.endpoint_events.push_back(endpoint_event::ConnectionIdRetired{it->second.id});
  path.local_ids.erase(it);
  issue_connection_ids(s);
  return {};
}

void on_path_response(ConnectionState& s, Instant now, Path& path, const PathResponseFrame& f) {
  // A response matches only an address whose outstanding challenge carries the same bytes; a
  // response that matches nothing is ignored.
  auto matches = [&](const AddressState* a) { return a != nullptr && a->challenge && *a->challenge == f.data; };
  // Validating the current address removes the fallback, so previous is dropped.
  if (matches(&path.current)) {
    path.current.validated = true;
    path.current.challenge.reset();
    path.current.challenge_due = false;
    path.current.validation_deadline = Instant::infinite();
    path.previous.reset();
    emit(s, event::PathValidated{path.id, path.current.address});
    return;
  }
  if (path.probe && matches(&*path.probe)) {
    AddressState probe = std::move(*path.probe);
    path.probe.reset();
    probe.validated = true;
    probe.challenge.reset();
    probe.challenge_due = false;
    probe.validation_deadline = Instant::infinite();
    // we_moved means the probe used a different local address. Only that case, with a connection
    // ID picked for the probe, switches the current address. A peer-side probe only reports the
    // validation.
    const bool we_moved = probe.address.local != path.current.address.local;
    if (we_moved && probe.peer_cid_sequence) {
      // Our own migration: move over, with the fresh connection ID, and
      // retire the one the old address used.
      const std::uint64_t old_sequence = path.peer_id_in_use;
      path.peer_id_in_use = *probe.peer_cid_sequence;
      // The old ID is erased and queued for retirement only when the probe used a different one.
      if (old_sequence != path.peer_id_in_use) {
        if (auto old = path.peer_ids.find(old_sequence); old != path.peer_ids.end()) erase_peer_id(s, path, old);
        path.retire_pending.push_back(old_sequence);
      }
      // Congestion state restarts only when the local IP changed, not just the local port.
      const bool same_host = probe.address.local.same_ip(path.current.address.local);
      probe.peer_cid_sequence.reset();
      path.previous.reset();
      path.current = std::move(probe);
      if (!same_host) reset_congestion(s, path, now);
      emit(s, event::PathValidated{path.id, path.current.address});
    } else {
      emit(s, event::PathValidated{path.id, probe.address});
    }
  }
}

Result<void, TransportError> on_datagram_frame(ConnectionState& s, const DatagramFrame& f) {
  // A DATAGRAM frame is a violation unless we advertised support and the frame fits the size we
  // advertised.
  if (!s.local_params.max_datagram_frame_size || f.data.size() > *s.local_params.max_datagram_frame_size) {
    return fail(TransportError(TransportErrorCode::ProtocolViolation, "unexpected DATAGRAM frame",
                               frame_type::kDatagram));
  }
  const bool was_empty = s.datagrams_in.empty();
  // With no receive buffer configured the limit is 0, so every non-empty DATAGRAM is dropped and
  // counted. Otherwise the oldest datagrams are evicted until the new one fits. For example, with
  // a 1000-byte limit holding 600 and 300, a 400-byte frame evicts the 600 and leaves 300 and 400.
  const std::size_t limit = s.config.datagram_receive_buffer_size.value_or(0);
  if (f.data.size() > limit) {
    ++s.datagrams_dropped;
    return {};
  }
  while (!s.datagrams_in.empty() && s.datagrams_in_bytes + f.data.size() > limit) {
    s.datagrams_in_bytes -= s.datagrams_in.front().size();
    s.datagrams_in.pop_front();
    ++s.datagrams_dropped;
  }
  s.datagrams_in.emplace_back(f.data.begin(), f.data.end());
  s.datagrams_in_bytes += f.data.size();
  // The event fires only when the queue goes from empty to non-empty, not once per datagram.
  if (was_empty) emit(s, event::DatagramReceived{});
  return {};
}

struct PacketContext {
  PacketType type = PacketType::OneRtt;
  Space space = Space::Application;
  PathAddress address;
  ByteSpan dcid;
};

// Dispatches on the frame's type. Frames not named here go to the stream layer. Any error returned
// makes process_packet close the connection.
Result<void, TransportError> on_frame(ConnectionState& s, Instant now, Path& path, const PacketContext& ctx,
                                      const Frame& frame) {
  return std::visit(
      [&](const auto& f) -> Result<void, TransportError> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, PaddingFrame> || std::is_same_v<F, PingFrame>) {
          return {};
        } else if constexpr (std::is_same_v<F, AckFrame>) {
          return on_ack_frame(s, now, path, ctx.space, f);
        } else if constexpr (std::is_same_v<F, CryptoFrame>) {
          return on_crypto_frame(s, now, ctx.space, f);
        } else if constexpr (std::is_same_v<F, NewTokenFrame>) {
          if (s.role == Role::Server) {
            return fail(TransportError(TransportErrorCode::ProtocolViolation, "NEW_TOKEN from a client",
                                       frame_type::kNewToken));
          }
          emit(s, event::NewToken{std::vector<std::uint8_t>(f.token.begin(), f.token.end())});
          return {};
        } else if constexpr (std::is_same_v<F, NewConnectionIdFrame>) {
          return on_new_connection_id(s, path, f);
        } else if constexpr (std::is_same_v<F, RetireConnectionIdFrame>) {
          return on_retire_connection_id(s, path, f, ctx.dcid);
        } else if constexpr (std::is_same_v<F, PathChallengeFrame>) {
          // The answer is queued on the address the challenge arrived from; for an unseen address
          // this creates the path's probe state.
          auto& a = probe_state(path, ctx.address);
          if (a.responses.size() < kMaxPendingResponses) a.responses.push_back(f.data);
          return {};
        } else if constexpr (std::is_same_v<F, PathResponseFrame>) {
          on_path_response(s, now, path, f);
          return {};
        } else if constexpr (std::is_same_v<F, ConnectionCloseFrame>) {
          // A peer's CONNECTION_CLOSE moves the connection to draining, recorded as a remote close
          // with the peer's code and reason.
          CloseReason reason{f.application ? CloseReason::Kind::Application : CloseReason::Kind::Transport, true,
                             f.error_code, f.frame_type, std::string(f.reason.begin(), f.reason.end())};
          enter_draining(s, now, std::move(reason));
          return {};
        } else if constexpr (std::is_same_v<F, HandshakeDoneFrame>) {
          if (s.role == Role::Server) {
            return fail(TransportError(TransportErrorCode::ProtocolViolation, "HANDSHAKE_DONE from a client",
                                       frame_type::kHandshakeDone));
          }
          on_handshake_confirmed(s, now);
          return {};
        } else if constexpr (std::is_same_v<F, DatagramFrame>) {
          return on_datagram_frame(s, f);
        } else {
          return on_stream_frame(s, now, frame);
        }
      },
      frame);
}

// A client accepts one Retry at most, and only before any other packet was processed. The Retry
// needs a valid integrity tag over the original destination ID and a source ID different from it.
// Initial keys are then derived from that new ID, and the token is kept.
Outcome on_retry(ConnectionState& s, Instant now, const PacketView& view) {
  if (s.role != Role::Client || s.received_retry || s.received_any_packet) return Outcome::Dropped;
  if (!verify_retry_integrity(s.original_dcid.bytes(), view.packet)) return Outcome::Dropped;
  auto scid = ConnectionId::from(view.scid);
  if (!scid || *scid == s.original_dcid) return Outcome::Dropped;
  auto initial = make_initial_protection(scid->bytes(), Role::Client);
  if (!initial) return Outcome::Dropped;
  s.received_retry = true;
  s.retry_scid = *scid;
  s.token.assign(view.token.begin(), view.token.end());
  s.initial_send = std::move(initial->send);
  s.initial_recv = std::move(initial->receive);
  Path& path = primary_path(s);
  // The server's new ID replaces the peer ID at sequence 0.
  path.peer_ids[0].id = *scid;
  // Everything sent so far is answered by the Retry: send it all again
  // (0-RTT data included, which the server threw away).
  on_retry_recovery(s, now);
  s.crypto[index_of(Space::Initial)]->resend_unacked();
  return Outcome::Processed;
}

Outcome process_packet(ConnectionState& s, Instant now, const PathAddress& address, EcnCodepoint ecn, const PacketView& view,
                       MutableByteSpan packet, std::size_t datagram_size) {
  // Only a client that has processed nothing yet acts on Version Negotiation. A list that includes
  // version 1 is ignored; otherwise the connection drains with VersionMismatch.
  if (view.type == PacketType::VersionNegotiation) {
    if (s.role != Role::Client || s.received_any_packet) return Outcome::Dropped;
    for (std::size_t i = 0; i < view.supported_version_count(); ++i) {
      if (view.supported_version(i) == kVersion1) return Outcome::Dropped;
    }
    enter_drained(s, CloseReason{CloseReason::Kind::VersionMismatch, true, 0, 0, {}});
    return Outcome::Processed;
  }
  if (view.type == PacketType::Retry) return on_retry(s, now, view);

  const Space space = space_of_packet(view.type);
  Path& path = primary_path(s);
  PacketSpace& ps = space_of(s, space, path.id);
  std::optional<Opened> opened;
  switch (view.type) {
    case PacketType::Initial:
      if (!s.initial_recv) return Outcome::Dropped;
      // A server drops Initials that arrive in datagrams smaller than kMinMaxUdpPayloadSize.
      if (s.role == Role::Server && datagram_size < kMinMaxUdpPayloadSize) return Outcome::Dropped;
      // Once the server's source ID is known, a client drops Initials that carry any other source
      // ID.
      if (s.role == Role::Client && s.peer_initial_scid_known && !bytes_equal(view.scid, s.peer_initial_scid.bytes())) {
        return Outcome::Dropped;
      }
      opened = open_long(s, *s.initial_recv, packet, view, ps);
      break;
    case PacketType::Handshake:
      if (!s.handshake_recv) {
        // Handshake packets wait in the buffer until keys exist, unless the space was already
        // discarded.
        if (s.spaces[index_of(Space::Handshake)].discarded) return Outcome::Dropped;
        buffer_packet(s, address, ecn, packet);
        return Outcome::Buffered;
      }
      opened = open_long(s, *s.handshake_recv, packet, view, ps);
      break;
    case PacketType::ZeroRtt:
      if (s.role != Role::Server) return Outcome::Dropped;
      if (!s.zero_rtt) {
        // Once the handshake is complete without 0-RTT keys, none will come, so the packet is
        // dropped rather than buffered.
        if (s.handshake_complete) return Outcome::Dropped;
        buffer_packet(s, address, ecn, packet);
        return Outcome::Buffered;
      }
      opened = open_long(s, *s.zero_rtt, packet, view, ps);
      break;
    case PacketType::OneRtt:
      if (!s.one_rtt_recv_ready) {
        buffer_packet(s, address, ecn, packet);
        return Outcome::Buffered;
      }
      opened = open_one_rtt(s, now, packet, view, ps);
      break;
    default:
      return Outcome::Dropped;
  }
  if (!opened) return Outcome::Dropped;
  // If opening moved the connection out of Open, for example when the integrity limit was reached,
  // the packet counts as processed but none of its frames run.
  if (s.lifecycle != Lifecycle::Open) return Outcome::Processed;

  // This check runs only after authentication, so a packet that failed to open is dropped rather
  // than closing the connection.
  if (reserved_bits_of(opened->first_byte) != 0) {
    close_with_error(s, now, TransportError(TransportErrorCode::ProtocolViolation, "reserved header bits set"));
    return Outcome::Processed;
  }
  const std::uint64_t pn = opened->packet_number;
  // The packet number is known only after opening, so duplicates are detected here, after
  // decryption.
  if (ps.received.is_duplicate(pn)) return Outcome::Dropped;
  if (opened->payload.empty()) {
    close_with_error(s, now, TransportError(TransportErrorCode::ProtocolViolation, "packet without frames"));
    return Outcome::Processed;
  }

  s.received_any_packet = true;
  // The first Initial a client processes fixes the server's source ID, both for filtering later
  // Initials and as the peer ID at sequence 0.
  if (view.type == PacketType::Initial && s.role == Role::Client && !s.peer_initial_scid_known) {
    auto scid = ConnectionId::from(view.scid);
    if (!scid) return Outcome::Dropped;
    s.peer_initial_scid = *scid;
    s.peer_initial_scid_known = true;
    path.peer_ids[0].id = *scid;
  }

  PacketContext ctx{view.type, space, address, view.dcid};
  bool ack_eliciting = false;
  bool probing_only = true;
  WireReader reader(opened->payload);
  // The loop stops as soon as a frame moves the connection out of Open, and the frames after it
  // are not run.
  while (!reader.empty() && s.lifecycle == Lifecycle::Open) {
    auto frame = decode_frame(reader);
    if (!frame) {
      close_with_error(s, now, frame.error());
      return Outcome::Processed;
    }
    const std::uint64_t type = frame_type_of(*frame);
    if (auto allowed = check_frame_allowed(type, view.type); !allowed) {
      close_with_error(s, now, allowed.error());
      return Outcome::Processed;
    }
    const FrameTraits traits = frame_traits(type);
    ack_eliciting |= traits.ack_eliciting;
    // A single non-probing frame makes the whole packet non-probing.
    probing_only &= traits.probing;
    if (auto handled = on_frame(s, now, path, ctx, *frame); !handled) {
      close_with_error(s, now, handled.error());
      return Outcome::Processed;
    }
  }
  // A drained connection records nothing more. A closing or draining one still records the packet
  // as received below.
  if (s.lifecycle == Lifecycle::Drained) return Outcome::Processed;

  const auto largest = ps.received.largest_received();
  // newest is computed before the packet is recorded, so an older, reordered packet cannot move
  // the peer.
  const bool newest = !largest || pn > *largest;
  ps.received.on_packet_received(pn, ack_eliciting, ecn, now);
  ++path.packets_received;
  touch_idle(s, now, true);

  if (view.type == PacketType::Handshake) {
    if (s.role == Role::Server) {
      // Only the client could have protected this packet: its address is real.
      path.current.validated = true;
      // A server drops its Initial keys on the first Handshake packet it processes.
      discard_space(s, Space::Initial, now);
    }
  }
  // Only clients move: a server's packets arriving from another address (a
  // client that dialled a stand-in address its socket routes, or a server
  // behind a load balancer) never make a client send elsewhere.
  if (view.type == PacketType::OneRtt && s.role == Role::Server && address != path.current.address &&
      s.lifecycle == Lifecycle::Open) {
    // Moving needs a non-probing packet with the highest number seen so far, a confirmed handshake
    // and active migration allowed. A probing packet from a new address only gets its
    // PATH_CHALLENGE answered.
    if (!probing_only && newest && s.handshake_confirmed && !s.config.disable_active_migration) {
      follow_peer(s, now, path, address);
    }
  }
  return Outcome::Processed;
}

}  // namespace

// Derives the next send secret and AEAD; if either fails, nothing changes. The phase then flips,
// and the per-phase state resets so that the new phase's first packet number and acknowledgment
// are tracked from scratch.
void update_send_keys(ConnectionState& s) {
  auto& k = s.one_rtt;
  auto next = next_traffic_secret(k.suite, *k.send_secret);
  if (!next) return;
  auto aead = PacketAead::from_secret(k.suite, *next);
  if (!aead) return;
  k.send_secret = *next;
  k.send = std::move(*aead);
  k.send_phase = !k.send_phase;
  k.send_phase_first_pn.reset();
  k.send_phase_acked = false;
  k.sealed_in_phase = 0;
}

void receive_datagram(ConnectionState& s, Instant now, const PathAddress& address, EcnCodepoint ecn, MutableByteSpan bytes,
                      bool replay) {
  if (s.lifecycle == Lifecycle::Draining || s.lifecycle == Lifecycle::Drained) return;
  Path& path = primary_path(s);
  const std::size_t size = bytes.size();
  // Replayed datagrams were already counted when they first arrived.
  if (!replay) path.bytes_received += size;
  // Counted once the packets are processed: a probing packet may create the
  // address's state, and the reply it gets is bounded by this datagram.
  auto count_bytes = [&] {
    if (replay) return;
    if (AddressState* a = address_state(path, address)) a->bytes_received += size;
  };
  if (s.lifecycle == Lifecycle::Closing) {
    count_bytes();
    // Answer with the close again, less often the more the peer sends.
    ++s.packets_since_close;
    // n & (n - 1) is zero only when n is a power of two, so the close goes out again on datagrams
    // 1, 2, 4, 8 and so on.
    if ((s.packets_since_close & (s.packets_since_close - 1)) == 0) s.close_packet_due = true;
    return;
  }
  std::optional<StatelessResetToken> reset_candidate;
  // Replayed datagrams are never treated as stateless resets.
  if (!replay) reset_candidate = stateless_reset_token_of(bytes);

  ParseOptions options;
  // Short headers do not encode the DCID length, so the source's fixed length is used.
  options.short_dcid_length = s.cid_source->length();
  options.accept_zero_fixed_bit = s.local_params.grease_quic_bit;
  CoalescedPackets packets(bytes, options);
  bool processed = false;
  while (auto view = packets.next()) {
    MutableByteSpan packet(bytes.data() + view->datagram_offset, view->size());
    // bytes.size() is the size of the whole datagram, and the server's Initial minimum applies to
    // that size.
    if (process_packet(s, now, address, ecn, *view, packet, bytes.size()) == Outcome::Processed) processed = true;
    // Once the connection leaves Open, the rest of the coalesced packets are skipped.
    if (s.lifecycle != Lifecycle::Open) break;
  }
  count_bytes();
  // A datagram counts as a stateless reset only if no packet in it was processed and its tail
  // matches a token the peer gave with one of this path's IDs.
  if (!processed && reset_candidate && s.lifecycle == Lifecycle::Open) {
    for (const auto& [seq, peer] : path.peer_ids) {
      if (peer.reset_token && *peer.reset_token == *reset_candidate) {
        enter_drained(s, CloseReason{CloseReason::Kind::StatelessReset, true, 0, 0, {}});
        return;
      }
    }
  }
}

// The probe and the current address are checked on each path. At the deadline, validation fails.
// Before it, a challenge unanswered for two PTOs is marked due to be sent again.
void on_path_validation_timeout(ConnectionState& s, Instant now) {
  for (auto& [id, path] : s.paths) {
    if (path.probe && path.probe->challenge) {
      if (path.probe->validation_deadline <= now) {
        emit(s, event::PathValidationFailed{id, path.probe->address});
        path.probe.reset();
      } else if (!path.probe->challenge_due && path.probe->challenge_sent_at + current_pto(s) * 2 <= now) {
        path.probe->challenge_due = true;
      }
    }
    AddressState& current = path.current;
    if (current.challenge) {
      if (current.validation_deadline <= now) {
        emit(s, event::PathValidationFailed{id, current.address});
        // A failed current address falls back to the previous validated one if there is one.
        // Otherwise it stays current, with validation abandoned.
        if (path.previous) {
          path.current = std::move(*path.previous);
          path.previous.reset();
          emit(s, event::PeerAddressChanged{id, path.current.address});
        } else {
          current.challenge.reset();
          current.validation_deadline = Instant::infinite();
        }
      } else if (!current.challenge_due && current.challenge_sent_at + current_pto(s) * 2 <= now) {
        current.challenge_due = true;
      }
    }
  }
}

}  // namespace varn::quic::detail
