/*
 * Drives one QUIC connection as a state machine with no I/O of its own: the caller feeds in
 * datagrams and timeouts, polls transmits and events out, and each public entry point that changes
 * state finishes by rebuilding the timer table through update_timers. connect and accept build a
 * ConnectionState, prepare its config, path zero, connection IDs, TLS session and Initial keys,
 * then start TLS. drive_tls turns TLS events into installed keys, checked peer parameters and
 * handshake completion, and moves TLS output into the CRYPTO streams. Shutdown only moves forward
 * through Open, Closing, Draining and Drained, and ConnectionClosed is emitted at most once along
 * that way.
 */
#include "quic/connection/connection.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "quic/connection/connection_internal.hpp"
#include "quic/connection/connection_state.hpp"
#include "quic/frame_codec.hpp"

namespace varn::quic {

using detail::ConnectionState;
using detail::Lifecycle;
using detail::Space;

// Names each error kind as spelled in the enum; the fallback covers a value outside the
// enumerators.
std::string_view ConnectionError::kind_name(ConnectionErrorKind kind) {
  switch (kind) {
    case ConnectionErrorKind::Closed: return "Closed";
    case ConnectionErrorKind::StreamLimit: return "StreamLimit";
    case ConnectionErrorKind::UnknownStream: return "UnknownStream";
    case ConnectionErrorKind::StreamNotWritable: return "StreamNotWritable";
    case ConnectionErrorKind::StreamReset: return "StreamReset";
    case ConnectionErrorKind::NotConnected: return "NotConnected";
    case ConnectionErrorKind::DatagramUnsupported: return "DatagramUnsupported";
    case ConnectionErrorKind::DatagramTooLarge: return "DatagramTooLarge";
    case ConnectionErrorKind::KeyUpdateNotAllowed: return "KeyUpdateNotAllowed";
    case ConnectionErrorKind::InvalidConfig: return "InvalidConfig";
    case ConnectionErrorKind::Tls: return "Tls";
    case ConnectionErrorKind::Crypto: return "Crypto";
    case ConnectionErrorKind::MigrationNotAllowed: return "MigrationNotAllowed";
  }
  return "Unknown";
}

// A readable text per kind; nullopt only for a value that matches no enumerator.
std::optional<std::string> ConnectionError::message() const {
  switch (kind()) {
    case ConnectionErrorKind::Closed: return "connection closed";
    case ConnectionErrorKind::StreamLimit: return "peer's stream limit reached";
    case ConnectionErrorKind::UnknownStream: return "no such stream";
    case ConnectionErrorKind::StreamNotWritable: return "stream not writable";
    case ConnectionErrorKind::StreamReset: return "stream reset by the peer";
    case ConnectionErrorKind::NotConnected: return "no keys to carry application data yet";
    case ConnectionErrorKind::DatagramUnsupported: return "peer does not accept datagrams";
    case ConnectionErrorKind::DatagramTooLarge: return "datagram too large";
    case ConnectionErrorKind::KeyUpdateNotAllowed: return "key update not allowed now";
    case ConnectionErrorKind::InvalidConfig: return "invalid connection configuration";
    case ConnectionErrorKind::Tls: return "TLS session could not be created";
    case ConnectionErrorKind::Crypto: return "packet protection could not be set up";
    case ConnectionErrorKind::MigrationNotAllowed: return "migration not allowed";
  }
  return std::nullopt;
}

// Transport and Application reasons go on to the hex code, the side and the optional text: an
// application code 26 from the peer with reason "bye" reads "application error 0x1a from peer:
// bye". The other kinds return a fixed text without any code.
std::string CloseReason::to_string() const {
  std::string out;
  switch (kind) {
    case Kind::Transport:
      out = "transport error 0x";
      break;
    case Kind::Application:
      out = "application error 0x";
      break;
    case Kind::IdleTimeout: return "idle timeout";
    case Kind::StatelessReset: return "stateless reset";
    case Kind::VersionMismatch: return "no common QUIC version";
  }
  // 24 bytes hold the at most 16 hex digits of a 64-bit code plus the terminator.
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(error_code));
  out += hex;
  out += remote ? " from peer" : " from us";
  if (!reason.empty()) out += ": " + reason;
  return out;
}

namespace detail {
namespace {

// A process-wide counter whose first value is 1, so a handle of 0 can mean "none given" in
// prepare.
std::uint64_t next_handle() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Each packet number space maps to the TLS level whose CRYPTO data it carries; EarlyData has no
// space of its own.
tls::EncryptionLevel level_of(Space space) {
  switch (space) {
    case Space::Initial: return tls::EncryptionLevel::Initial;
    case Space::Handshake: return tls::EncryptionLevel::Handshake;
    case Space::Application: return tls::EncryptionLevel::Application;
  }
  return tls::EncryptionLevel::Initial;
}

// The cast keeps the numeric value, so it depends on tls::CipherSuite using the same TLS code
// points as CipherSuite.
CipherSuite suite_of(tls::CipherSuite suite) { return static_cast<CipherSuite>(static_cast<std::uint16_t>(suite)); }

Result<std::vector<std::uint8_t>, ConnectionError> encode_params(const TransportParameters& params) {
  // Sized to the encoded length up front, then trimmed to the count the writer reports.
  std::vector<std::uint8_t> out(encoded_size(params));
  WireWriter writer(out);
  auto written = encode_transport_parameters(writer, params);
  if (!written) return fail(ConnectionError(ConnectionErrorKind::InvalidConfig).caused_by(written.error()));
  out.resize(*written);
  return out;
}

// Turns one TLS traffic secret into packet protection for its level and direction. It sets
// replay_due whenever new read keys, or server-side 0-RTT keys, appear, so that packets buffered
// for lack of keys get another try.
Result<void, TransportError> install_secret(ConnectionState& s, const tls::TrafficSecret& traffic) {
  const CipherSuite suite = suite_of(traffic.suite);
  auto secret = Secret::from(traffic.secret());
  if (!secret) return fail(TransportError(TransportErrorCode::InternalError, "bad traffic secret"));
  const bool write = traffic.direction == tls::Direction::Write;
  // Built only on demand, so Initial, which needs nothing from TLS, and 1-RTT, which builds its
  // AEAD and header protector separately, never call it.
  auto make = [&]() -> Result<PacketProtection, TransportError> {
    auto keys = PacketProtection::from_secret(suite, *secret);
    if (!keys) return fail(TransportError(TransportErrorCode::InternalError, "packet keys unavailable"));
    return std::move(*keys);
  };
  switch (traffic.level) {
    case tls::EncryptionLevel::Initial:
      return {};  // Initial keys come from the connection ID, never from TLS
    case tls::EncryptionLevel::EarlyData: {
      VARN_TRY(keys, make());
      s.zero_rtt = std::move(keys);
      // A server that now holds 0-RTT keys can open the 0-RTT packets it buffered earlier.
      if (s.role == Role::Server) {
        s.replay_due = true;
      } else {
        // 0-RTT runs under the limits the server gave the ticket's
        // connection, until its new parameters arrive.
        auto remembered = decode_transport_parameters(s.tls->resumption_transport_parameters(), Role::Server);
        // Without readable remembered parameters the client drops its 0-RTT keys and carries on
        // without early data instead of failing.
        if (!remembered) {
          s.zero_rtt.reset();
          return {};
        }
        apply_stream_limits(s, *remembered);
      }
      return {};
    }
    case tls::EncryptionLevel::Handshake: {
      VARN_TRY(keys, make());
      (write ? s.handshake_send : s.handshake_recv) = std::move(keys);
      if (!write) s.replay_due = true;
      if (write) primary_path(s).recovery->on_handshake_keys_available();
      return {};
    }
    case tls::EncryptionLevel::Application: {
      auto& k = s.one_rtt;
      k.suite = suite;
      auto aead = PacketAead::from_secret(suite, *secret);
      auto hp = HeaderProtector::from_secret(suite, *secret);
      if (!aead || !hp) return fail(TransportError(TransportErrorCode::InternalError, "1-RTT keys unavailable"));
      if (write) {
        k.send_secret = *secret;
        k.send = std::move(*aead);
        k.send_hp = std::move(*hp);
        s.one_rtt_send_ready = true;
      } else {
        // The next-phase read key is derived now, so recv_next is ready before the peer's first
        // key update arrives.
        auto next = next_traffic_secret(suite, *secret);
        if (!next) return fail(TransportError(TransportErrorCode::InternalError, "1-RTT key update failed"));
        auto next_aead = PacketAead::from_secret(suite, *next);
        if (!next_aead) return fail(TransportError(TransportErrorCode::InternalError, "1-RTT key update failed"));
        k.recv_secret = *secret;
        k.recv = std::move(*aead);
        k.recv_hp = std::move(*hp);
        k.recv_next = std::move(*next_aead);
        s.one_rtt_recv_ready = true;
        s.replay_due = true;
      }
      return {};
    }
  }
  return {};
}

// Checks the peer's transport parameters against the connection IDs seen during the handshake,
// then applies them to path zero and to the stream limits; any mismatch is a
// TRANSPORT_PARAMETER_ERROR.
Result<void, TransportError> apply_peer_parameters(ConnectionState& s) {
  const auto peer_role = peer_of(s.role);
  auto decoded = decode_transport_parameters(s.tls->peer_transport_parameters(), peer_role);
  if (!decoded) return fail(std::move(decoded).error());
  TransportParameters& p = *decoded;
  auto mismatch = [](const char* what) {
    return TransportError(TransportErrorCode::TransportParameterError, what);
  };
  // Both roles require the peer's initial_source_connection_id to equal the source ID of its first
  // packets.
  if (!p.initial_source_connection_id || *p.initial_source_connection_id != s.peer_initial_scid) {
    return fail(mismatch("initial_source_connection_id does not match"));
  }
  // Only a client checks the server's echoes: the original destination ID must match, and
  // retry_source_connection_id must be present exactly when a Retry was taken and equal that
  // Retry's source ID.
  if (s.role == Role::Client) {
    if (!p.original_destination_connection_id || *p.original_destination_connection_id != s.original_dcid) {
      return fail(mismatch("original_destination_connection_id does not match"));
    }
    if (s.retry_scid.has_value() != p.retry_source_connection_id.has_value() ||
        (s.retry_scid && *s.retry_scid != *p.retry_source_connection_id)) {
      return fail(mismatch("retry_source_connection_id does not match"));
    }
  }
  Path& path = primary_path(s);
  // The server's reset token belongs to the peer connection ID with sequence 0.
  if (p.stateless_reset_token) {
    auto it = path.peer_ids.find(0);
    if (it != path.peer_ids.end()) set_peer_reset_token(s, it->second, *p.stateless_reset_token);
  }
  path.mtu.set_peer_limit(p.max_udp_payload_size);
  sync_path_mtu(s, path);
  path.recovery->set_peer_max_ack_delay(p.max_ack_delay());
  s.grease_send = p.grease_quic_bit;
  apply_stream_limits(s, p);
  // Stored last, so peer_params stays empty when any check above fails.
  s.peer_params = std::move(p);
  return {};
}

// Runs once. A server treats its own completion as confirmation at once and queues HANDSHAKE_DONE;
// a client only records completion here.
void on_handshake_complete(ConnectionState& s, Instant now) {
  if (s.handshake_complete) return;
  s.handshake_complete = true;
  if (s.role == Role::Client && s.tls->early_data() == tls::EarlyDataStatus::Rejected) {
    // The server threw our 0-RTT packets away: their data goes again in 1-RTT.
    requeue_zero_rtt(s);
  }
  // A client stops using 0-RTT keys once the handshake completes, whether early data was accepted
  // or not.
  if (s.role == Role::Client) s.zero_rtt.reset();
  emit(s, event::Connected{});
  if (s.role == Role::Server) {
    s.handshake_done_pending = true;
    on_handshake_confirmed(s, now);
  }
}

// Reacts to every event TLS has queued, then collects what it wrote.
void drive_tls(ConnectionState& s, Instant now) {
  while (auto ev = s.tls->poll_event()) {
    // An earlier event may have closed the connection; the remaining events stay unpolled and no
    // output is collected.
    if (s.lifecycle != Lifecycle::Open) return;
    switch (ev->type) {
      case tls::TlsEventType::SecretReady: {
        auto installed = install_secret(s, ev->secret);
        if (!installed) return close_with_error(s, now, installed.error());
        break;
      }
      case tls::TlsEventType::PeerTransportParameters: {
        auto applied = apply_peer_parameters(s);
        if (!applied) return close_with_error(s, now, applied.error());
        break;
      }
      case tls::TlsEventType::HandshakeComplete:
        on_handshake_complete(s, now);
        break;
    }
  }
  // Output is collected per level after all events, so CRYPTO data written together with new keys
  // lands in the matching space's stream.
  for (Space space : {Space::Initial, Space::Handshake, Space::Application}) {
    std::vector<std::uint8_t> output;
    if (!s.tls->take_output(level_of(space), output)) continue;
    s.crypto[index_of(space)]->write(output);
  }
}

}  // namespace

void emit(ConnectionState& s, ConnectionEvent event) { s.events.push_back(std::move(event)); }

// The largest datagram payload the application may send: 0 when the peer gave no
// max_datagram_frame_size, otherwise the smallest of the room in one packet on the current MTU,
// the peer's frame limit less 3 bytes of frame header, and the local send buffer size.
std::size_t max_datagram_payload(const ConnectionState& s) {
  if (!s.peer_params || !s.peer_params->max_datagram_frame_size) return 0;
  // A 1-RTT packet: short header with the longest connection ID and packet
  // number, the tag, and the DATAGRAM frame's type and length.
  const std::size_t overhead = 1 + ConnectionId::kMaxSize + 4 + kAeadTagSize + 1 + 2;
  const std::size_t mtu = primary_path(s).mtu.current();
  const std::size_t by_path = mtu > overhead ? mtu - overhead : 0;
  // A peer limit of 3 or less leaves no room and gives 0.
  const std::uint64_t by_peer =
      *s.peer_params->max_datagram_frame_size > 3 ? *s.peer_params->max_datagram_frame_size - 3 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>({by_path, by_peer, s.config.datagram_send_buffer_size}));
}

// Returns the first entry of paths, which must not be empty; make_path_zero inserts path 0 before
// any caller can reach here.
Path& primary_path(ConnectionState& s) { return s.paths.begin()->second; }
const Path& primary_path(const ConnectionState& s) { return s.paths.begin()->second; }

// Initial and Handshake spaces belong to the connection, but the Application space is kept per
// path, so the path must exist or at throws.
PacketSpace& space_of(ConnectionState& s, Space space, PathId path) {
  if (space == Space::Application) return s.paths.at(path).app;
  return s.spaces[index_of(space)];
}

// Only an open connection starts closing; the close packet is owed at once, and the state lasts
// three PTOs before the Close timer drains it.
void enter_closing(ConnectionState& s, Instant now, PendingClose close, CloseReason reason) {
  if (s.lifecycle != Lifecycle::Open) return;
  s.lifecycle = Lifecycle::Closing;
  s.pending_close = std::move(close);
  s.close_packet_due = true;
  s.close_deadline = now + current_pto(s) * 3;
  s.close_reason = reason;
  emit(s, event::ConnectionClosed{std::move(reason)});
}

void close_with_error(ConnectionState& s, Instant now, const TransportError& error) {
  // The same code, frame type and text go both into the CONNECTION_CLOSE to send and into the
  // local close reason, which is marked as not coming from the peer.
  PendingClose close{false, error.code(), error.frame_type(), std::string(error.reason())};
  CloseReason reason{CloseReason::Kind::Transport, false, error.code(), error.frame_type(), std::string(error.reason())};
  enter_closing(s, now, std::move(close), std::move(reason));
}

// Reached from Open or Closing. A connection already Closing keeps its deadline and reason and
// emits nothing more, while one coming straight from Open sets both and announces the close.
void enter_draining(ConnectionState& s, Instant now, CloseReason reason) {
  if (s.lifecycle == Lifecycle::Draining || s.lifecycle == Lifecycle::Drained) return;
  const bool announced = s.lifecycle == Lifecycle::Closing;
  s.lifecycle = Lifecycle::Draining;
  // No close packet is sent while draining.
  s.close_packet_due = false;
  if (!announced) {
    s.close_deadline = now + current_pto(s) * 3;
    s.close_reason = reason;
    emit(s, event::ConnectionClosed{std::move(reason)});
  }
}

// The final state, reachable from any other. Only a connection still Open sets a reason and emits
// ConnectionClosed here, and the endpoint is told Drained once.
void enter_drained(ConnectionState& s, CloseReason reason) {
  if (s.lifecycle == Lifecycle::Drained) return;
  if (s.lifecycle == Lifecycle::Open) {
    s.close_reason = reason;
    emit(s, event::ConnectionClosed{std::move(reason)});
  }
  s.lifecycle = Lifecycle::Drained;
  s.close_packet_due = false;
  // An infinite deadline keeps the Close timer from firing again.
  s.close_deadline = Instant::infinite();
  if (!s.drained_reported) {
    s.drained_reported = true;
    s.endpoint_events.push_back(endpoint_event::Drained{});
  }
}

// Gathers every contiguous byte the space's CRYPTO stream can hand out into one buffer, so TLS
// gets one call per delivery.
void deliver_crypto(ConnectionState& s, Instant now, Space space) {
  auto& crypto = *s.crypto[index_of(space)];
  std::vector<std::uint8_t> ready;
  while (crypto.readable() > 0) {
    const ByteSpan bytes = crypto.peek();
    // An empty peek while bytes are still counted as readable ends the loop instead of spinning.
    if (bytes.empty()) break;
    ready.insert(ready.end(), bytes.begin(), bytes.end());
    crypto.consume(bytes.size());
  }
  if (ready.empty()) return;
  auto provided = s.tls->provide(level_of(space), ready);
  if (!provided) {
    const auto& error = provided.error();
    // The TLS error supplies the QUIC error code of the CONNECTION_CLOSE, which is attributed to a
    // CRYPTO frame.
    const auto code = static_cast<TransportErrorCode>(error.quic_error_code());
    return close_with_error(s, now, TransportError(code, "TLS handshake failed", frame_type::kCrypto));
  }
  // The new input may have produced secrets, parameters or output, which drive_tls now handles.
  drive_tls(s, now);
}

// Discarding happens once and applies only to Initial and Handshake; it drops their recovery
// state, pending acknowledgment, CRYPTO stream and both keys.
void discard_space(ConnectionState& s, Space space, Instant now) {
  if (space == Space::Application) return;
  auto& ps = s.spaces[index_of(space)];
  if (ps.discarded) return;
  discard_space_recovery(s, space, now);
  ps.ack_due = false;
  ps.discarded = true;
  s.crypto[index_of(space)]->discard();
  if (space == Space::Initial) {
    s.initial_send.reset();
    s.initial_recv.reset();
  } else {
    s.handshake_send.reset();
    s.handshake_recv.reset();
  }
}

// Confirmation happens once; after the handshake spaces are dropped it starts issuing spare
// connection IDs.
void on_handshake_confirmed(ConnectionState& s, Instant now) {
  if (s.handshake_confirmed) return;
  s.handshake_confirmed = true;
  discard_space(s, Space::Initial, now);
  discard_space(s, Space::Handshake, now);
  primary_path(s).recovery->on_handshake_confirmed(now);
  // 0-RTT keys are useless once 1-RTT ones are confirmed.
  s.zero_rtt.reset();
  emit(s, event::HandshakeConfirmed{});
  issue_connection_ids(s);
}

// Tops up path zero's local IDs to the peer's active_connection_id_limit, capped at 8, announcing
// each to the endpoint with its sequence and reset token. It does nothing before completion with
// 1-RTT send keys, once closing, with zero-length IDs or without peer parameters.
void issue_connection_ids(ConnectionState& s) {
  if (!s.handshake_complete || !s.one_rtt_send_ready || s.lifecycle != Lifecycle::Open) return;
  if (s.cid_source->length() == 0 || !s.peer_params) return;
  Path& path = primary_path(s);
  // With a peer limit of 2 and only the handshake ID (sequence 0) issued, one ID with sequence 1
  // is added.
  const std::uint64_t limit = std::min<std::uint64_t>(s.peer_params->active_connection_id_limit, 8);
  while (path.local_ids.size() < limit) {
    LocalConnectionId local{s.cid_source->generate(), {}, false};
    local.reset_token = s.cid_source->reset_token(local.id);
    const std::uint64_t seq = path.next_local_sequence++;
    s.endpoint_events.push_back(endpoint_event::ConnectionIdIssued{local.id, seq, local.reset_token});
    path.local_ids.emplace(seq, std::move(local));
  }
}

// The smaller of the local and peer idle timeouts, where zero means that side set none and both
// zero disables it. The result is never shorter than three PTOs: a 10 s timeout against a 4 s PTO
// gives 12 s.
Duration idle_timeout(const ConnectionState& s) {
  Duration local = s.config.idle_timeout;
  Duration peer = s.peer_params ? s.peer_params->max_idle_timeout() : Duration::zero();
  Duration effective;
  if (local == Duration::zero()) {
    effective = peer;
  } else if (peer == Duration::zero()) {
    effective = local;
  } else {
    effective = std::min(local, peer);
  }
  if (effective == Duration::zero()) return Duration::infinite();
  return std::max(effective, current_pto(s) * 3);
}

// A received packet always restarts the idle clock; a send restarts it only for the first
// ack-eliciting packet since the last receive, so repeated sending with nothing received does not
// keep extending it.
void touch_idle(ConnectionState& s, Instant now, bool received) {
  if (received) {
    s.last_activity = now;
    s.ack_eliciting_sent_since_receive = false;
    s.idle_deadline = now + idle_timeout(s);
    return;
  }
  if (!s.ack_eliciting_sent_since_receive) {
    s.ack_eliciting_sent_since_receive = true;
    s.idle_deadline = now + idle_timeout(s);
  }
}

// Retries packets buffered for lack of keys. The swap sends packets that get buffered again into a
// fresh queue, and the loop repeats while a replay sets replay_due again by installing more keys.
void replay_buffered(ConnectionState& s, Instant now) {
  while (s.replay_due) {
    s.replay_due = false;
    std::deque<BufferedPacket> pending;
    pending.swap(s.buffered);
    for (auto& packet : pending) {
      // Stops once a replayed packet closes the connection; the rest of pending is dropped with
      // it.
      if (s.lifecycle != Lifecycle::Open) return;
      receive_datagram(s, now, packet.path, packet.ecn, packet.bytes, true);
    }
  }
}

// Reports the connection to the activity sink at most once per cycle; poll_transmit clears
// activity_reported to start the next one.
void note_application_call(ConnectionState& s) {
  if (!s.activity || s.activity_reported) return;
  s.activity->report(s.handle);
  s.activity_reported = true;
}

// A sequence already present is left unchanged, and only a newly inserted ID that has a token is
// announced.
void add_peer_id(ConnectionState& s, Path& path, std::uint64_t sequence, PeerConnectionId peer) {
  auto [it, inserted] = path.peer_ids.emplace(sequence, std::move(peer));
  if (inserted && it->second.reset_token) {
    s.endpoint_events.push_back(endpoint_event::ResetTokenAdded{*it->second.reset_token});
  }
}

// Replaces the token, first telling the endpoint to forget the old one; giving the same token
// again does nothing.
void set_peer_reset_token(ConnectionState& s, PeerConnectionId& peer, const StatelessResetToken& token) {
  if (peer.reset_token) {
    if (*peer.reset_token == token) return;
    s.endpoint_events.push_back(endpoint_event::ResetTokenRemoved{*peer.reset_token});
  }
  peer.reset_token = token;
  s.endpoint_events.push_back(endpoint_event::ResetTokenAdded{token});
}

// Removes the ID together with any reset token the endpoint knew for it, and returns the next
// iterator so callers can erase while iterating.
std::map<std::uint64_t, PeerConnectionId>::iterator erase_peer_id(
    ConnectionState& s, Path& path, std::map<std::uint64_t, PeerConnectionId>::iterator it) {
  if (it->second.reset_token) s.endpoint_events.push_back(endpoint_event::ResetTokenRemoved{*it->second.reset_token});
  return path.peer_ids.erase(it);
}

// Rebuilds every timer slot from scratch: a drained connection has none, a closing or draining one
// only its Close deadline, and an open one all of them.
void update_timers(ConnectionState& s, Instant now) {
  auto& t = s.timers;
  t.fill(Instant::infinite());
  auto at = [&](TimerSlot slot) -> Instant& { return t[static_cast<std::size_t>(slot)]; };
  if (s.lifecycle == Lifecycle::Drained) return;
  at(TimerSlot::Close) = s.close_deadline;
  if (s.lifecycle != Lifecycle::Open) return;
  at(TimerSlot::Idle) = s.idle_deadline;
  at(TimerSlot::KeyDiscard) = s.key_discard_at;
  Instant validation = Instant::infinite();
  for (auto& [id, path] : s.paths) {
    for (const AddressState* a : {&path.current, path.probe ? &*path.probe : nullptr}) {
      if (a == nullptr || !a->challenge) continue;
      validation = std::min(validation, a->validation_deadline);
      // A challenge already sent is retried after two PTOs, even when the validation deadline is
      // later.
      if (!a->challenge_due) validation = std::min(validation, a->challenge_sent_at + current_pto(s) * 2);
    }
  }
  at(TimerSlot::PathValidation) = validation;
  at(TimerSlot::LossDetection) = loss_detection_deadline(s, now);
  Instant ack = Instant::infinite();
  for (auto& ps : s.spaces) {
    // Spaces that already owe an acknowledgment need no timer; it goes out with the next transmit.
    if (!ps.discarded && !ps.ack_due) ack = std::min(ack, ps.received.ack_deadline().value_or(Instant::infinite()));
  }
  for (auto& [id, path] : s.paths) {
    if (!path.app.ack_due) ack = std::min(ack, path.app.received.ack_deadline().value_or(Instant::infinite()));
  }
  at(TimerSlot::AckDelay) = ack;
  if (s.config.keep_alive_interval && s.handshake_complete) {
    const Path& path = primary_path(s);
    // Keep-alive fires one interval after the later of the last ack-eliciting send and the last
    // receive.
    at(TimerSlot::KeepAlive) = std::max(path.last_sent_ack_eliciting, s.last_activity) + *s.config.keep_alive_interval;
  }
  const Path& path = primary_path(s);
  // The pacing slot is set only while the next send time lies in the future.
  if (path.pacing_next > now) at(TimerSlot::Pacing) = path.pacing_next;
}

namespace {

// Fills the state both roles share; missing entropy or ID sources fall back to defaults, and
// handle 0 asks for a fresh one. The stream map must exist before it adds its limits to
// local_params.
Result<ConnectionState*, ConnectionError> prepare(ConnectionState& s, const TransportConfig& config,
                                                  std::shared_ptr<Entropy> entropy,
                                                  std::shared_ptr<ConnectionIdSource> ids, std::uint64_t handle) {
  auto valid = validate(config);
  if (!valid) return fail(ConnectionError(ConnectionErrorKind::InvalidConfig).caused_by(valid.error()));
  s.config = config;
  s.entropy = entropy ? std::move(entropy) : system_entropy();
  s.cid_source = ids ? std::move(ids) : random_connection_ids(config.local_connection_id_length, s.entropy);
  s.handle = handle != 0 ? handle : next_handle();
  s.local_params = transport_parameters_from(config);
  s.streams = std::make_unique<StreamMap>(s.role, stream_config_from(config));
  // Each space's CRYPTO stream draws from the connection's crypto pool with the configured buffer
  // size.
  for (auto& crypto : s.crypto) crypto = std::make_unique<CryptoStream>(*s.crypto_pool, config.crypto_buffer_size);
  s.streams->fill_transport_parameters(s.local_params);
  return &s;
}

// Path zero gets a delayed-ack tracker for application data, while the Initial and Handshake
// trackers acknowledge immediately.
void make_path_zero(ConnectionState& s, const PathAddress& address, bool validated, Instant now) {
  Path path;
  path.id = 0;
  path.current.address = address;
  path.current.validated = validated;
  // Counting now as the last send and the last receive keeps keep-alive from firing at once.
  path.last_sent_ack_eliciting = now;
  s.last_activity = now;
  ReceivedPacketTrackerConfig app;
  app.max_ack_delay = s.config.max_ack_delay;
  path.app.received = ReceivedPacketTracker(app);
  ReceivedPacketTrackerConfig handshake;
  handshake.immediate = true;
  for (auto& ps : s.spaces) ps.received = ReceivedPacketTracker(handshake);
  auto [it, inserted] = s.paths.emplace(0, std::move(path));
  init_path_recovery(s, it->second);
}

}  // namespace
}  // namespace detail

void ConnectionActivity::clear() {
  // A burst of reports (every connection of a large endpoint at once) need
  // not hold its room for good.
  constexpr std::size_t kKeptCapacity = 256;
  handles_.clear();
  if (handles_.capacity() > kKeptCapacity) handles_.shrink_to_fit();
}

Connection::Connection(std::unique_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Client setup: a random 16-byte original destination ID is both peer ID 0 and the input of the
// Initial keys, and the own ID 0 goes into initial_source_connection_id before the parameters are
// encoded for TLS.
Result<Connection, ConnectionError> Connection::connect(Instant now, ConnectParams params) {
  auto state = std::make_unique<ConnectionState>();
  ConnectionState& s = *state;
  s.role = Role::Client;
  VARN_TRY_VOID(detail::prepare(s, params.transport, std::move(params.entropy), std::move(params.connection_ids),
                                params.handle));
  s.activity = std::move(params.activity);
  std::array<std::uint8_t, 16> dcid{};
  s.entropy->fill(dcid);
  s.original_dcid = *ConnectionId::from(dcid);
  s.token = std::move(params.token);

  detail::make_path_zero(s, params.path, true, now);
  detail::Path& path = detail::primary_path(s);
  detail::LocalConnectionId local{s.cid_source->generate(), {}, true};
  local.reset_token = s.cid_source->reset_token(local.id);
  // Sequence 0 is taken by the handshake ID, so IDs issued later start at 1.
  path.local_ids.emplace(0, local);
  path.next_local_sequence = 1;
  path.peer_ids.emplace(0, detail::PeerConnectionId{s.original_dcid, std::nullopt});
  s.endpoint_events.push_back(endpoint_event::ConnectionIdIssued{local.id, 0, local.reset_token});

  s.local_params.initial_source_connection_id = local.id;
  VARN_TRY(encoded, detail::encode_params(s.local_params));
  auto session = params.tls.connect(params.server_name, std::move(encoded));
  if (!session) return fail(ConnectionError(ConnectionErrorKind::Tls).caused_by(session.error()));
  s.tls = std::move(*session);

  auto initial = make_initial_protection(s.original_dcid.bytes(), Role::Client);
  if (!initial) return fail(ConnectionError(ConnectionErrorKind::Crypto).caused_by(initial.error()));
  s.initial_send = std::move(initial->send);
  s.initial_recv = std::move(initial->receive);

  // TLS starts only after the Initial keys exist, so its first output has keys to go out under.
  auto started = s.tls->start();
  if (!started) return fail(ConnectionError(ConnectionErrorKind::Tls).caused_by(started.error()));
  detail::drive_tls(s, now);
  // Peer parameters are not known yet, so this deadline follows the local timeout alone.
  s.idle_deadline = now + detail::idle_timeout(s);
  detail::update_timers(s, now);
  return Connection(std::move(state));
}

// Server setup mirrors connect. When the client came back after a Retry, original_dcid is the ID
// from before it, and initial_dcid, the Retry's source ID, also becomes
// retry_source_connection_id.
Result<Connection, ConnectionError> Connection::accept(Instant now, AcceptParams params) {
  auto state = std::make_unique<ConnectionState>();
  ConnectionState& s = *state;
  s.role = Role::Server;
  VARN_TRY_VOID(detail::prepare(s, params.transport, std::move(params.entropy), std::move(params.connection_ids),
                                params.handle));
  s.activity = std::move(params.activity);
  s.original_dcid = params.original_dcid.value_or(params.initial_dcid);
  if (params.original_dcid) s.retry_scid = params.initial_dcid;
  s.peer_initial_scid = params.client_scid;
  s.peer_initial_scid_known = true;

  detail::make_path_zero(s, params.path, params.address_validated, now);
  detail::Path& path = detail::primary_path(s);
  detail::LocalConnectionId local{s.cid_source->generate(), {}, true};
  local.reset_token = s.cid_source->reset_token(local.id);
  path.local_ids.emplace(0, local);
  path.next_local_sequence = 1;
  path.peer_ids.emplace(0, detail::PeerConnectionId{params.client_scid, std::nullopt});
  s.endpoint_events.push_back(endpoint_event::ConnectionIdIssued{local.id, 0, local.reset_token});

  s.local_params.original_destination_connection_id = s.original_dcid;
  s.local_params.initial_source_connection_id = local.id;
  s.local_params.retry_source_connection_id = s.retry_scid;
  // Only the server puts the reset token for ID 0 into its parameters.
  s.local_params.stateless_reset_token = local.reset_token;
  VARN_TRY(encoded, detail::encode_params(s.local_params));
  auto session = params.tls.accept(std::move(encoded));
  if (!session) return fail(ConnectionError(ConnectionErrorKind::Tls).caused_by(session.error()));
  s.tls = std::move(*session);

  // Initial keys come from the destination ID of the client's current Initial, not the one before
  // a Retry.
  auto initial = make_initial_protection(params.initial_dcid.bytes(), Role::Server);
  if (!initial) return fail(ConnectionError(ConnectionErrorKind::Crypto).caused_by(initial.error()));
  s.initial_send = std::move(initial->send);
  s.initial_recv = std::move(initial->receive);

  auto started = s.tls->start();
  if (!started) return fail(ConnectionError(ConnectionErrorKind::Tls).caused_by(started.error()));
  detail::drive_tls(s, now);
  s.idle_deadline = now + detail::idle_timeout(s);
  detail::update_timers(s, now);
  return Connection(std::move(state));
}

// Receiving and then replaying before the timers are rebuilt lets packets that just became
// decryptable be handled in the same call.
void Connection::handle_datagram(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes) {
  auto& s = *state_;
  detail::receive_datagram(s, now, path, ecn, bytes, false);
  detail::replay_buffered(s, now);
  detail::update_timers(s, now);
}

std::optional<Transmit> Connection::poll_transmit(Instant now, MutableByteSpan buffer) {
  auto& s = *state_;
  // Starts a new activity cycle, so the next application call reports the connection again.
  s.activity_reported = false;
  auto transmit = detail::build_transmit(s, now, buffer);
  detail::update_timers(s, now);
  return transmit;
}

// The earliest slot in the table; infinite when none is set.
Instant Connection::next_timeout() const {
  Instant earliest = Instant::infinite();
  for (const auto t : state_->timers) earliest = std::min(earliest, t);
  return earliest;
}

Instant Connection::timer(TimerSlot slot) const { return state_->timers[static_cast<std::size_t>(slot)]; }

// Order matters: the Close deadline drains first, and every later check needs the connection still
// Open, so a closing or drained connection runs no other timer.
void Connection::on_timeout(Instant now) {
  auto& s = *state_;
  auto due = [&](TimerSlot slot) { return s.timers[static_cast<std::size_t>(slot)] <= now; };
  if (due(TimerSlot::Close)) {
    s.close_deadline = Instant::infinite();
    detail::enter_drained(s, s.close_reason.value_or(CloseReason{}));
  }
  if (s.lifecycle == Lifecycle::Open && due(TimerSlot::Idle)) {
    detail::enter_drained(s, CloseReason{CloseReason::Kind::IdleTimeout, false, 0, 0, {}});
  }
  if (s.lifecycle == Lifecycle::Open) {
    if (due(TimerSlot::KeyDiscard)) {
      // Previous-phase read keys are dropped once their discard deadline passes.
      s.one_rtt.recv_previous.reset();
      s.key_discard_at = Instant::infinite();
    }
    if (due(TimerSlot::PathValidation)) detail::on_path_validation_timeout(s, now);
    if (due(TimerSlot::LossDetection)) detail::on_loss_detection_timeout(s, now);
    if (due(TimerSlot::AckDelay)) {
      // The acknowledgment goes out with the next transmit; the deadline is
      // spent so that it does not fire again while sending is blocked.
      auto spend = [&](detail::PacketSpace& ps) {
        const auto deadline = ps.received.ack_deadline();
        if (deadline && *deadline <= now) ps.ack_due = true;
      };
      for (auto& ps : s.spaces) spend(ps);
      for (auto& [id, path] : s.paths) spend(path.app);
    }
    if (due(TimerSlot::KeepAlive)) {
      s.ping_due = true;
      // Counting the ping as sent pushes the next keep-alive one interval out.
      detail::primary_path(s).last_sent_ack_eliciting = now;
    }
  }
  detail::update_timers(s, now);
}

std::optional<ConnectionEvent> Connection::poll_event() {
  // Stream state changes are turned into events before the queue is read.
  detail::pump_stream_events(*state_);
  auto& events = state_->events;
  if (events.empty()) return std::nullopt;
  auto event = std::move(events.front());
  events.pop_front();
  return event;
}

std::optional<EndpointEvent> Connection::poll_endpoint_event() {
  auto& events = state_->endpoint_events;
  if (events.empty()) return std::nullopt;
  auto event = std::move(events.front());
  events.pop_front();
  return event;
}

// Closes with an application error code; enter_closing ignores it unless the connection is still
// Open.
void Connection::close(Instant now, std::uint64_t error_code, std::string_view reason) {
  auto& s = *state_;
  detail::note_application_call(s);
  detail::PendingClose close{true, error_code, 0, std::string(reason)};
  detail::enter_closing(s, now, std::move(close),
                        CloseReason{CloseReason::Kind::Application, false, error_code, 0, std::string(reason)});
  detail::update_timers(s, now);
}

Result<void, ConnectionError> Connection::send_datagram(ByteSpan data) {
  auto& s = *state_;
  detail::note_application_call(s);
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  const std::size_t max = max_datagram_size();
  if (max == 0) return fail(ConnectionError(ConnectionErrorKind::DatagramUnsupported));
  if (data.size() > max) return fail(ConnectionError(ConnectionErrorKind::DatagramTooLarge));
  // The oldest queued datagrams are dropped, and counted, until the new one fits; with a 1000-byte
  // buffer holding 600 then 300 bytes, a 400-byte datagram drops only the 600.
  while (!s.datagrams_out.empty() && s.datagrams_out_bytes + data.size() > s.config.datagram_send_buffer_size) {
    s.datagrams_out_bytes -= s.datagrams_out.front().size();
    s.datagrams_out.pop_front();
    ++s.datagrams_dropped;
  }
  s.datagrams_out.emplace_back(data.begin(), data.end());
  s.datagrams_out_bytes += data.size();
  return {};
}

std::optional<std::vector<std::uint8_t>> Connection::read_datagram() {
  auto& s = *state_;
  if (s.datagrams_in.empty()) return std::nullopt;
  auto datagram = std::move(s.datagrams_in.front());
  s.datagrams_in.pop_front();
  s.datagrams_in_bytes -= datagram.size();
  return datagram;
}

std::size_t Connection::max_datagram_size() const { return detail::max_datagram_payload(*state_); }

// Refused until the handshake is confirmed, the current send phase has been acknowledged, and both
// directions are in the same phase.
Result<void, ConnectionError> Connection::initiate_key_update() {
  auto& s = *state_;
  detail::note_application_call(s);
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  auto& k = s.one_rtt;
  if (!s.handshake_confirmed || !k.send_phase_acked || k.send_phase != k.recv_phase) {
    return fail(ConnectionError(ConnectionErrorKind::KeyUpdateNotAllowed));
  }
  detail::update_send_keys(s);
  return {};
}

// Only a server with a confirmed handshake may queue a non-empty token; each token gets an id and
// waits in tokens_due.
Result<void, ConnectionError> Connection::send_new_token(std::vector<std::uint8_t> token) {
  auto& s = *state_;
  detail::note_application_call(s);
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  if (s.role != Role::Server || token.empty()) return fail(ConnectionError(ConnectionErrorKind::InvalidConfig));
  if (!s.handshake_confirmed) return fail(ConnectionError(ConnectionErrorKind::NotConnected));
  const std::uint64_t id = s.next_token_id++;
  s.tokens.emplace(id, std::move(token));
  s.tokens_due.push_back(id);
  return {};
}

// Starts client migration to a new local address: the lowest-sequence peer ID not in use is
// reserved for the probe path, and a random PATH_CHALLENGE is due at once.
Result<void, ConnectionError> Connection::migrate(Instant now, const NetAddress& new_local) {
  auto& s = *state_;
  detail::note_application_call(s);
  if (s.lifecycle != Lifecycle::Open) return fail(ConnectionError(ConnectionErrorKind::Closed));
  if (s.role != Role::Client || !s.handshake_confirmed || !s.peer_params ||
      s.peer_params->disable_active_migration) {
    return fail(ConnectionError(ConnectionErrorKind::MigrationNotAllowed));
  }
  detail::Path& path = detail::primary_path(s);
  std::optional<std::uint64_t> spare;
  for (const auto& [seq, peer] : path.peer_ids) {
    if (seq != path.peer_id_in_use) {
      spare = seq;
      break;
    }
  }
  if (!spare) return fail(ConnectionError(ConnectionErrorKind::MigrationNotAllowed));
  detail::AddressState probe;
  probe.address = PathAddress{new_local, path.current.address.remote};
  probe.validated = true;  // the peer's address is known; only the new path is checked
  probe.peer_cid_sequence = *spare;
  PathData data{};
  s.entropy->fill(data);
  probe.challenge = data;
  probe.challenge_due = true;
  // Validation gets three PTOs, or six initial RTTs when that is longer.
  probe.validation_deadline = now + std::max(detail::current_pto(s) * 3, s.config.initial_rtt * 6);
  path.probe = std::move(probe);
  detail::update_timers(s, now);
  return {};
}

Role Connection::side() const { return state_->role; }
std::uint64_t Connection::handle() const { return state_->handle; }
bool Connection::is_handshake_complete() const { return state_->handshake_complete; }
bool Connection::is_handshake_confirmed() const { return state_->handshake_confirmed; }
// Closing and draining count as closed, not only drained.
bool Connection::is_closed() const { return state_->lifecycle != Lifecycle::Open; }
bool Connection::is_drained() const { return state_->lifecycle == Lifecycle::Drained; }
std::optional<CloseReason> Connection::close_reason() const { return state_->close_reason; }

// One PathStats per path with RTT, congestion and counters, plus connection-wide counts of dropped
// datagrams, dropped packets and key updates.
ConnectionStats Connection::stats() const {
  const auto& s = *state_;
  ConnectionStats out;
  for (const auto& [id, path] : s.paths) {
    PathStats p;
    p.id = id;
    p.address = path.current.address;
    p.validated = path.current.validated;
    const auto& rtt = path.recovery->rtt();
    p.smoothed_rtt = rtt.smoothed_rtt();
    p.min_rtt = rtt.min_rtt();
    p.latest_rtt = rtt.latest_rtt();
    p.congestion_window = path.recovery->congestion().congestion_window();
    p.bytes_in_flight = path.recovery->congestion().bytes_in_flight();
    p.mtu = path.mtu.current();
    p.bytes_sent = path.bytes_sent;
    p.bytes_received = path.bytes_received;
    p.packets_sent = path.packets_sent;
    p.packets_received = path.packets_received;
    p.packets_lost = path.packets_lost;
    p.ecn_capable = path.recovery->ecn().state() == EcnState::Capable;
    out.paths.push_back(p);
  }
  out.datagrams_dropped = s.datagrams_dropped;
  out.key_updates = s.one_rtt.updates;
  out.packets_dropped = s.packets_dropped;
  return out;
}

const TransportParameters* Connection::remote_transport_parameters() const {
  return state_->peer_params ? &*state_->peer_params : nullptr;
}

std::optional<std::string> Connection::alpn() const {
  auto alpn = state_->tls->alpn();
  if (!alpn) return std::nullopt;
  return std::string(*alpn);
}

std::span<const std::vector<std::uint8_t>> Connection::peer_certificates() const {
  return state_->tls->peer_certificates();
}

std::optional<tls::CertificateType> Connection::peer_certificate_type() const {
  return state_->tls->peer_certificate_type();
}

bool Connection::is_resumed() const { return state_->tls->is_resumed(); }
tls::EarlyDataStatus Connection::early_data() const { return state_->tls->early_data(); }

ConnectionId Connection::local_connection_id() const {
  const auto& path = detail::primary_path(*state_);
  // The lowest-sequence local ID, or an empty ID when none remain.
  return path.local_ids.empty() ? ConnectionId() : path.local_ids.begin()->second.id;
}

ConnectionId Connection::remote_connection_id() const {
  const auto& path = detail::primary_path(*state_);
  auto it = path.peer_ids.find(path.peer_id_in_use);
  return it == path.peer_ids.end() ? ConnectionId() : it->second.id;
}

bool Connection::key_phase() const { return state_->one_rtt.send_phase; }

// Known only once 1-RTT send keys are installed; the value is the suite those keys were built
// with.
std::optional<tls::CipherSuite> Connection::cipher_suite() const {
  if (!state_->one_rtt_send_ready) return std::nullopt;
  return static_cast<tls::CipherSuite>(static_cast<std::uint16_t>(state_->one_rtt.suite));
}

}  // namespace varn::quic
