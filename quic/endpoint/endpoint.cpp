/*
 * Routes each incoming UDP datagram to the connection that owns its Destination Connection ID, and
 * answers datagrams that no connection owns with a new server connection, a Retry, a Version
 * Negotiation, an INVALID_TOKEN close or a stateless reset. Each datagram, timer or new connection
 * that reaches a connection is followed by mark_ready and sync. mark_ready puts the connection
 * once on the ready_ ring that poll_transmit walks in turn. sync drains the connection's endpoint
 * events into the ID, initial-ID and reset-token tables, re-arms its DeadlineQueue item and
 * removes it once drained. Endpoint-made packets wait in queued_ and go out ahead of any
 * connection's, and application calls reach the endpoint through the shared ConnectionActivity,
 * taken in by absorb_activity.
 */
#include "quic/endpoint/endpoint.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "quic/crypto/retry_integrity.hpp"
#include "quic/frame_codec.hpp"
#include "quic/packet_header.hpp"
#include "quic/packet_protection.hpp"
#include "quic/stateless_reset.hpp"
#include "quic/transport_error.hpp"
#include "quic/version.hpp"

namespace varn::quic {

namespace {

// A client's first flight must be padded to this; anything smaller is not
// worth a connection or a Version Negotiation.
constexpr std::size_t kMinInitialDatagram = 1200;
// A client picks at least this many bytes for the DCID of its first Initial.
constexpr std::size_t kMinInitialDcid = 8;
// Long header type bits of a version 1 Initial.
constexpr std::uint8_t kLongTypeMask = 0x30;
// The SCID of a Retry, which the client then uses as the DCID of its
// Initials until it learns ours: as unguessable as the client's own.
constexpr std::size_t kRetryScidLength = 16;

// Hash tables this far above their size give their buckets back.
constexpr std::size_t kKeptBuckets = 256;
// A table counts as sparse when it has more than this many buckets per entry.
constexpr std::size_t kSparseFactor = 8;
// A ready queue or a walk this large is not kept once it has emptied.
constexpr std::size_t kKeptQueueRoom = 1024;

// With no sealer configured, tokens are sealed under a fresh random key, so none issued by an
// earlier endpoint will open.
std::shared_ptr<TokenSealer> sealer_or_default(std::shared_ptr<TokenSealer> sealer, Entropy& entropy) {
  if (sealer) return sealer;
  return AeadTokenSealer::random(entropy);
}

template <class Map>
void shrink_if_sparse(Map& map) {
  // rehash(0) lets the table pick the fewest buckets that fit its size. With 4096 buckets, 400
  // entries (3200 < 4096) shrink it, while 600 entries (4800) do not.
  if (map.bucket_count() > kKeptBuckets && map.size() * kSparseFactor < map.bucket_count()) map.rehash(0);
}

}  // namespace

// entropy_ is declared before tokens_ and connection_ids_, so it is already set when the token
// sealer and the fallback ID source below use it.
Endpoint::Endpoint(EndpointConfig config)
    : entropy_(config.entropy ? std::move(config.entropy) : system_entropy()),
      connection_ids_(std::move(config.connection_ids)),
      listen_(std::move(config.listen)),
      resets_per_second_(config.stateless_resets_per_second),
      max_queued_packets_(config.max_queued_packets),
      tokens_(sealer_or_default(std::move(config.token_sealer), *entropy_), entropy_, config.retry_token_lifetime,
              config.new_token_lifetime),
      retry_(config.retry),
      send_new_tokens_(config.send_new_tokens),
      max_half_open_(config.max_half_open_connections) {
  // The fallback source issues 8-byte IDs whose reset tokens derive from a random key, so a reset
  // can still be made for an ID after its connection is gone, as long as this endpoint lives.
  if (!connection_ids_) {
    ResetKey key{};
    entropy_->fill(key);
    connection_ids_ = keyed_connection_ids(8, entropy_, key);
  }
}

// The handle is taken before Connection::connect runs, so a failed connect still uses up a handle
// number; handles only grow and are never reused.
Result<std::uint64_t, ConnectionError> Endpoint::connect(Instant now, ConnectParams params) {
  const std::uint64_t handle = next_handle_++;
  params.entropy = entropy_;
  params.connection_ids = connection_ids_;
  params.handle = handle;
  params.activity = activity_;
  VARN_TRY(conn, Connection::connect(now, std::move(params)));
  auto [it, inserted] = connections_.try_emplace(handle, std::move(conn));
  it->second.timer.key = handle;
  // Marked ready so the next poll_transmit sends its first flight, and synced so its issued IDs
  // and first deadline are in the tables before any reply arrives.
  mark_ready(handle, it->second);
  sync(handle, now);
  return handle;
}

Connection* Endpoint::connection(std::uint64_t handle) {
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : &it->second.conn;
}

// A bytewise order, needed only because the multimap keys on the raw token bytes.
bool Endpoint::TokenOrder::operator()(const StatelessResetToken& a, const StatelessResetToken& b) const {
  const ByteSpan x = a.bytes();
  const ByteSpan y = b.bytes();
  return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

// IDs this endpoint issued are tried first, then a server connection's client-chosen Initial DCID.
// A DCID that ConnectionId::from rejects matches nothing.
std::optional<std::uint64_t> Endpoint::lookup(ByteSpan dcid) const {
  auto id = ConnectionId::from(dcid);
  if (!id) return std::nullopt;
  if (auto it = ids_.find(*id); it != ids_.end()) return it->second;
  if (auto it = initial_ids_.find(*id); it != initial_ids_.end()) return it->second;
  return std::nullopt;
}

void Endpoint::handle_datagram(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes) {
  // Short headers carry no ID length, so the endpoint's fixed issued length is what tells the
  // parser where the DCID ends.
  auto header = parse_invariant_header(bytes, connection_ids_->length());
  if (!header) {
    ++stats_.datagrams_dropped;
    return;
  }
  if (header->long_header) {
    handle_long(now, path, ecn, bytes, header->version, header->dcid, header->scid);
    return;
  }
  if (auto handle = lookup(header->dcid)) {
    route(*handle, now, path, ecn, bytes);
    return;
  }
  handle_unknown_short(now, path, bytes, header->dcid);
}

void Endpoint::handle_long(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes,
                           std::uint32_t version, ByteSpan dcid, ByteSpan scid) {
  if (version == kVersionNegotiationVersion) {
    // Only a client we run can have asked for it; never answered.
    if (auto handle = lookup(dcid)) {
      route(*handle, now, path, ecn, bytes);
    } else {
      ++stats_.datagrams_dropped;
    }
    return;
  }
  if (!is_supported_version(version)) {
    // Version Negotiation goes out only when listening and only for a datagram of at least 1200
    // bytes, so a small spoofed datagram cannot draw a larger reply.
    if (listen_ && bytes.size() >= kMinInitialDatagram) {
      send_version_negotiation(path, scid, dcid);
    } else {
      ++stats_.datagrams_dropped;
    }
    return;
  }
  if (auto handle = lookup(dcid)) {
    route(*handle, now, path, ecn, bytes);
    return;
  }
  // In a version 1 long header both type bits clear means Initial. Any other packet type to an
  // unknown DCID is dropped below.
  const bool initial = (bytes[0] & kLongTypeMask) == 0;
  // The size and DCID length are checked here, before any parsing or keys, so undersized or
  // malformed Initials cost nothing.
  if (listen_ && initial && bytes.size() >= kMinInitialDatagram && dcid.size() >= kMinInitialDcid) {
    auto initial_dcid = ConnectionId::from(dcid);
    auto client_scid = ConnectionId::from(scid);
    if (initial_dcid && client_scid) {
      handle_initial(now, path, ecn, bytes, *initial_dcid, *client_scid);
      return;
    }
  }
  ++stats_.datagrams_dropped;
}

void Endpoint::handle_initial(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes,
                              const ConnectionId& dcid, const ConnectionId& scid) {
  ParseOptions options;
  options.short_dcid_length = connection_ids_->length();
  auto view = parse_packet(bytes, options);
  if (!view || view->type != PacketType::Initial) {
    ++stats_.datagrams_dropped;
    return;
  }
  const ByteSpan token = view->token;
  // Only the kind the token claims to be. Whether it is valid is decided by tokens_ below.
  const auto kind = claimed_token_kind(token);
  if (kind == TokenKind::Retry) {
    // The client took our Retry and will not take another: refuse outright
    // rather than let it time out.
    auto original_dcid = tokens_.check_retry_token(now, token, path.remote, dcid);
    if (!original_dcid) {
      send_invalid_token_close(path, dcid, scid);
      return;
    }
    // An invalid Retry token is refused before the packet is authenticated; a valid one still
    // needs the packet to open before a connection is made.
    if (!initial_authenticates(*view, dcid)) return;
    accept(now, path, ecn, bytes, dcid, scid, *original_dcid, true);
    return;
  }
  bool authenticated = false;
  if (kind == TokenKind::NewToken) {
    // Checked only for a packet that opens: a forged Initial must not use
    // up a client's token.
    if (!initial_authenticates(*view, dcid)) return;
    authenticated = true;
    // Reached only after the packet opened, so a forged Initial carrying a copied token neither
    // gets a connection nor marks the token used.
    if (tokens_.check_new_token(now, token, path.remote)) {
      accept(now, path, ecn, bytes, dcid, scid, std::nullopt, true);
      return;
    }
  }
  // Possibly from an earlier key or another server: as if there were none.
  if (!token.empty()) ++stats_.new_tokens_ignored;
  // Under RetryPolicy::Always every Initial without a valid token gets a Retry. Under Never it
  // gets one only once half_open_ reaches the limit, and only those Retries count in
  // retries_for_load.
  const bool loaded = half_open_ >= max_half_open_;
  if (retry_ == RetryPolicy::Always || loaded) {
    if (retry_ != RetryPolicy::Always) ++stats_.retries_for_load;
    send_retry(now, path, dcid, scid);
    return;
  }
  // Skips a second decryption when the NEW_TOKEN branch already authenticated the packet but its
  // token failed.
  if (!authenticated && !initial_authenticates(*view, dcid)) return;
  accept(now, path, ecn, bytes, dcid, scid, std::nullopt, false);
}

// The packet is copied into scratch_ and opened there, because opening works in place and the
// datagram must reach the new connection still sealed.
bool Endpoint::initial_authenticates(const PacketView& packet, const ConnectionId& dcid) {
  auto keys = make_initial_protection(dcid.bytes(), Role::Server);
  if (keys) {
    scratch_.assign(packet.packet.begin(), packet.packet.end());
    if (open_packet(keys->receive, scratch_, packet.pn_offset, std::nullopt)) return true;
  }
  ++stats_.initials_unauthenticated;
  ++stats_.datagrams_dropped;
  return false;
}

// The connection is made, its Initial DCID registered, the application told and the entry synced
// before route hands it the same datagram, so the connection decrypts and answers the client's
// first Initial itself.
void Endpoint::accept(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes,
                      const ConnectionId& dcid, const ConnectionId& scid, std::optional<ConnectionId> original_dcid,
                      bool address_validated) {
  const std::uint64_t handle = next_handle_++;
  AcceptParams params{.tls = listen_->tls,
                      .path = path,
                      .transport = listen_->transport,
                      .initial_dcid = dcid,
                      .client_scid = scid,
                      .original_dcid = original_dcid,
                      .address_validated = address_validated,
                      .entropy = entropy_,
                      .connection_ids = connection_ids_,
                      .handle = handle,
                      .activity = activity_};
  auto conn = Connection::accept(now, std::move(params));
  // If the connection cannot be built, nothing has been registered yet, so dropping the datagram
  // leaves no trace.
  if (!conn) {
    ++stats_.datagrams_dropped;
    return;
  }
  auto [it, inserted] = connections_.try_emplace(handle, std::move(*conn));
  Entry& entry = it->second;
  entry.timer.key = handle;
  entry.initial_id = dcid;
  entry.half_open = true;
  ++half_open_;
  entry.awaiting_token = send_new_tokens_;
  // Further client Initials still carry the client-chosen DCID until the client learns ours; this
  // entry routes them to the same connection.
  initial_ids_[dcid] = handle;
  notices_.push_back(endpoint_notice::IncomingConnection{handle});
  mark_ready(handle, entry);
  sync(handle, now);
  route(handle, now, path, ecn, bytes);
}

void Endpoint::send_retry(Instant now, const PathAddress& path, const ConnectionId& dcid, const ConnectionId& scid) {
  // One byte more than the Retry SCID: the first 16 bytes become the SCID, and the last is passed
  // to the packet writer as random.back().
  std::array<std::uint8_t, kRetryScidLength + 1> random{};
  entropy_->fill(random);
  const ConnectionId retry_scid = *ConnectionId::from(ByteSpan(random.data(), kRetryScidLength));
  auto token = tokens_.make_retry_token(now, path.remote, dcid, retry_scid);
  if (!token) {
    ++stats_.datagrams_dropped;
    return;
  }
  // Sized for one byte of flags, four of version, one length byte for each of the two IDs, the
  // IDs, the token and the integrity tag, then trimmed to what was written.
  std::vector<std::uint8_t> out(7 + scid.size() + retry_scid.size() + token->size() + sizeof(RetryIntegrityTag));
  WireWriter writer(out);
  if (!write_retry_packet(writer, scid.bytes(), retry_scid.bytes(), *token, dcid.bytes(), random.back())) {
    ++stats_.datagrams_dropped;
    return;
  }
  out.resize(writer.position());
  ++stats_.retries_sent;
  enqueue(path, std::move(out));
}

void Endpoint::send_invalid_token_close(const PathAddress& path, const ConnectionId& dcid,
                                        const ConnectionId& scid) {
  // Keyed to the DCID the client used, which it also derived its own keys
  // from; an unpadded close is no amplification and needs no state.
  auto keys = make_initial_protection(dcid.bytes(), Role::Server);
  if (!keys) return;
  std::vector<std::uint8_t> out(128);
  WireWriter writer(out);
  // The reply swaps the IDs: its DCID is the client's SCID and its SCID is the DCID the client
  // chose.
  LongHeaderSpec spec{.type = PacketType::Initial, .dcid = scid.bytes(), .scid = dcid.bytes()};
  auto layout = write_long_header(writer, spec);
  if (!layout) return;
  const ConnectionCloseFrame close{.application = false,
                                   .error_code = static_cast<std::uint64_t>(TransportErrorCode::InvalidToken),
                                   .frame_type = 0,
                                   .reason = {}};
  if (!encode_frame(writer, close)) return;
  // The Length field counts from the packet number to the end, AEAD tag included. It is set before
  // sealing with packet number 0, and anything that does not fit the 128 bytes is dropped.
  const std::size_t size = writer.position() + kAeadTagSize;
  if (size > out.size() || !set_packet_length(out, *layout, size - layout->pn_offset)) return;
  out.resize(size);
  if (!seal_packet(keys->send, out, layout->pn_offset, 0)) return;
  ++stats_.invalid_token_closes_sent;
  enqueue(path, std::move(out));
}

// The token is bound to the remote address of the connection's first path. A connection with no
// path, or one that will not take the token, gets none and is not counted.
void Endpoint::send_new_token(Connection& conn, Instant now) {
  const auto paths = conn.stats().paths;
  if (paths.empty()) return;
  auto token = tokens_.make_new_token(now, paths.front().address.remote);
  if (!token || !conn.send_new_token(std::move(*token))) return;
  ++stats_.new_tokens_sent;
}

void Endpoint::handle_unknown_short(Instant now, const PathAddress& path, MutableByteSpan bytes, ByteSpan dcid) {
  // A datagram we cannot route may be a stateless reset for one of our
  // connections: the one that holds the token it ends in.
  if (auto token = stateless_reset_token_of(bytes)) {
    // Several connections may hold the same token, so each is tried in turn.
    auto [first, last] = reset_tokens_.equal_range(*token);
    if (first != last) {
      // Handles are copied out first: sync may remove a connection and erase its entries from
      // reset_tokens_, which would invalidate the range being walked.
      std::vector<std::uint64_t> candidates;
      for (auto it = first; it != last; ++it) candidates.push_back(it->second);
      for (std::uint64_t handle : candidates) {
        auto it = connections_.find(handle);
        if (it == connections_.end() || it->second.conn.is_closed()) continue;
        Connection& conn = it->second.conn;
        // Each connection opens the bytes in place.
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        conn.handle_datagram(now, path, EcnCodepoint::NotEct, copy);
        const bool reset = conn.is_drained();
        mark_ready(handle, it->second);
        sync(handle, now);
        // A connection that drained on these bytes took them as its reset, so nothing is sent
        // back. Otherwise the datagram may still earn a reset of our own below.
        if (reset) return;
      }
    }
  }

  // Always smaller than what provoked it, so resets cannot ping-pong; and
  // never answer something that could not carry a reset smaller than itself.
  if (bytes.size() <= kMinStatelessResetSize) {
    ++stats_.datagrams_dropped;
    return;
  }
  if (!reset_allowed(now)) {
    ++stats_.stateless_resets_limited;
    return;
  }
  auto id = ConnectionId::from(dcid);
  if (!id) return;
  std::uint8_t extra = 0;
  entropy_->fill(MutableByteSpan(&extra, 1));
  // As long as a short packet to us would be, padded by a random amount.
  const std::size_t target = 1 + dcid.size() + 4 + StatelessResetToken::kSize + (extra % 16);
  const std::size_t size = std::min(bytes.size() - 1, target);
  // Everything but the trailing token is random, so the reset looks like a short-header packet.
  std::vector<std::uint8_t> unpredictable(size - StatelessResetToken::kSize);
  entropy_->fill(unpredictable);
  std::vector<std::uint8_t> out(size);
  WireWriter writer(out);
  if (!write_stateless_reset(writer, unpredictable, connection_ids_->reset_token(*id))) return;
  out.resize(writer.position());
  ++stats_.stateless_resets_sent;
  enqueue(path, std::move(out));
}

bool Endpoint::reset_allowed(Instant now) {
  // A fixed one-second window that restarts on the first call a second or more after it began.
  // With a limit of 32, the 33rd reset within that second is refused.
  if (now >= reset_window_start_ + Duration::seconds(1)) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (resets_in_window_ >= resets_per_second_) return false;
  ++resets_in_window_;
  return true;
}

void Endpoint::send_version_negotiation(const PathAddress& path, ByteSpan dcid, ByteSpan scid) {
  std::array<std::uint8_t, 5> random{};
  entropy_->fill(random);
  std::uint32_t grease = 0;
  for (std::size_t i = 0; i < 4; ++i) grease = (grease << 8) | random[i];
  // Keeps the random high nibble of each byte and sets every low nibble to 0xa. For example,
  // 0x12345678 becomes 0x1a3a5a7a.
  grease = (grease & 0xf0f0f0f0) | 0x0a0a0a0a;
  const std::array<std::uint32_t, 2> versions{kVersion1, grease};
  std::vector<std::uint8_t> out(7 + dcid.size() + scid.size() + versions.size() * 4);
  WireWriter writer(out);
  if (!write_version_negotiation(writer, dcid, scid, versions, random[4])) return;
  out.resize(writer.position());
  ++stats_.version_negotiations_sent;
  enqueue(path, std::move(out));
}

void Endpoint::enqueue(const PathAddress& path, std::vector<std::uint8_t> bytes) {
  // Once max_queued_packets are waiting, further endpoint-made packets are dropped without being
  // counted.
  if (queued_.size() >= max_queued_packets_) return;
  queued_.push_back(Queued{path, std::move(bytes)});
}

void Endpoint::route(std::uint64_t handle, Instant now, const PathAddress& path, EcnCodepoint ecn,
                     MutableByteSpan bytes) {
  auto it = connections_.find(handle);
  if (it == connections_.end()) return;
  it->second.conn.handle_datagram(now, path, ecn, bytes);
  mark_ready(handle, it->second);
  sync(handle, now);
}

void Endpoint::mark_ready(std::uint64_t handle, Entry& entry) {
  if (entry.ready) return;
  entry.ready = true;
  ready_.push_back(handle);
}

void Endpoint::absorb_activity() {
  // Most calls find nothing reported, so this returns before any table lookups.
  if (activity_->reported().empty()) return;
  for (std::uint64_t handle : activity_->reported()) {
    auto it = connections_.find(handle);
    if (it == connections_.end()) continue;
    mark_ready(handle, it->second);
    // Only the deadline is re-read here. ID and token events wait for the sync after the
    // connection is polled or fired.
    deadlines_.set(it->second.timer, it->second.conn.next_timeout());
  }
  activity_->clear();
}

std::optional<Transmit> Endpoint::poll_transmit(Instant now, MutableByteSpan buffer) {
  while (!queued_.empty()) {
    Queued q = std::move(queued_.front());
    queued_.pop_front();
    // A queued packet larger than the caller's buffer is discarded, not kept for a larger one.
    if (q.bytes.size() > buffer.size()) continue;
    std::memcpy(buffer.data(), q.bytes.data(), q.bytes.size());
    return Transmit{.path = q.path, .ecn = EcnCodepoint::NotEct, .size = q.bytes.size(), .segment_size = q.bytes.size()};
  }
  absorb_activity();
  // In turn: a connection that sent goes to the back of the queue, one that
  // had nothing leaves it until something happens to it.
  while (!ready_.empty()) {
    // Round robin: a connection that produced a packet goes to the back, so one busy connection
    // cannot keep the others from sending.
    const std::uint64_t handle = ready_.pop_front();
    auto it = connections_.find(handle);
    if (it == connections_.end()) continue;
    Entry& entry = it->second;
    auto t = entry.conn.poll_transmit(now, buffer);
    if (t) {
      ready_.push_back(handle);
    } else {
      entry.ready = false;
    }
    // Application calls since the last sync may have issued or retired IDs.
    sync(handle, now);
    if (t) return t;
  }
  // Only reached with ready_ empty, so dropping a large ring loses no handles.
  if (ready_.capacity() > kKeptQueueRoom) ready_ = RingQueue<std::uint64_t>();
  return std::nullopt;
}

Instant Endpoint::next_timeout() const {
  Instant next = deadlines_.earliest();
  // Application calls may have moved these since they were last synced: an
  // earlier deadline counts now; a later one once it is taken in (until
  // then the queue's stale, earlier one stands).
  for (std::uint64_t handle : activity_->reported()) {
    // Only connections reported since the last absorb are read here; all others are already
    // current in the queue.
    if (auto it = connections_.find(handle); it != connections_.end()) next = std::min(next, it->second.conn.next_timeout());
  }
  return next;
}

void Endpoint::on_timeout(Instant now) {
  // Taken in first so the queue holds current deadlines and take_due sees connections whose timers
  // application calls moved earlier.
  absorb_activity();
  std::vector<std::uint64_t>& due = walk_;
  // Due handles come out earliest first, with ties broken by handle, so timers fire in the same
  // order every run.
  deadlines_.take_due(now, due);
  for (std::uint64_t handle : due) {
    auto it = connections_.find(handle);
    // A connection removed by an earlier sync in this walk is no longer in the table and is
    // skipped.
    if (it == connections_.end()) continue;
    it->second.conn.on_timeout(now);
    mark_ready(handle, it->second);
    sync(handle, now);
  }
  due.clear();
  if (due.capacity() > kKeptQueueRoom) due.shrink_to_fit();
}

std::optional<EndpointNotice> Endpoint::poll_event() {
  if (notices_.empty()) return std::nullopt;
  EndpointNotice n = std::move(notices_.front());
  notices_.pop_front();
  return n;
}

void Endpoint::sync(std::uint64_t handle, Instant now) {
  auto it = connections_.find(handle);
  if (it == connections_.end()) return;
  Entry& entry = it->second;
  Connection& conn = entry.conn;
  bool drained = false;
  // Every pending event is applied before any removal, so a connection that issued IDs and drained
  // in one batch still has them all listed for remove() to erase.
  while (auto e = conn.poll_endpoint_event()) {
    if (const auto* issued = std::get_if<endpoint_event::ConnectionIdIssued>(&*e)) {
      ids_[issued->id] = handle;
      entry.ids.push_back(issued->id);
    } else if (const auto* retired = std::get_if<endpoint_event::ConnectionIdRetired>(&*e)) {
      // The ID is erased only while it still maps to this handle, so an entry another connection
      // now owns is left alone.
      if (auto found = ids_.find(retired->id); found != ids_.end() && found->second == handle) ids_.erase(found);
      std::erase(entry.ids, retired->id);
    } else if (const auto* added = std::get_if<endpoint_event::ResetTokenAdded>(&*e)) {
      reset_tokens_.emplace(added->token, handle);
      entry.reset_tokens.push_back(added->token);
    } else if (const auto* removed = std::get_if<endpoint_event::ResetTokenRemoved>(&*e)) {
      auto [first, last] = reset_tokens_.equal_range(removed->token);
      for (auto t = first; t != last; ++t) {
        if (t->second == handle) {
          reset_tokens_.erase(t);
          break;
        }
      }
      if (auto t = std::find(entry.reset_tokens.begin(), entry.reset_tokens.end(), removed->token);
          t != entry.reset_tokens.end()) {
        entry.reset_tokens.erase(t);
      }
    } else {
      // Any event not matched above is taken as the connection having drained.
      drained = true;
    }
  }
  // The entry is gone after remove(), so its deadline and flags are not touched.
  if (drained) {
    remove(it);
    return;
  }
  deadlines_.set(entry.timer, conn.next_timeout());
  // half_open_ drops once, at handshake completion; remove() covers connections that never get
  // there.
  if (entry.half_open && conn.is_handshake_complete()) {
    entry.half_open = false;
    --half_open_;
  }
  // The NEW_TOKEN token is offered once, at confirmation, and not to a connection already closing.
  if (entry.awaiting_token && conn.is_handshake_confirmed()) {
    entry.awaiting_token = false;
    if (!conn.is_closed()) send_new_token(conn, now);
  }
}

void Endpoint::remove(std::map<std::uint64_t, Entry>::iterator it) {
  const std::uint64_t handle = it->first;
  Entry& entry = it->second;
  // The notice is built first because it reads the close reason from the entry erased at the end.
  notices_.push_back(endpoint_notice::ConnectionRemoved{handle, entry.conn.close_reason()});
  for (const auto& id : entry.ids) {
    if (auto found = ids_.find(id); found != ids_.end() && found->second == handle) ids_.erase(found);
  }
  if (entry.initial_id) {
    if (auto found = initial_ids_.find(*entry.initial_id); found != initial_ids_.end() && found->second == handle) {
      initial_ids_.erase(found);
    }
  }
  for (const auto& token : entry.reset_tokens) {
    auto [first, last] = reset_tokens_.equal_range(token);
    for (auto t = first; t != last; ++t) {
      if (t->second == handle) {
        reset_tokens_.erase(t);
        break;
      }
    }
  }
  // Must precede the erase below: the deadline queue points at the entry's timer, which lives in
  // the map node.
  deadlines_.remove(entry.timer);
  if (entry.half_open) --half_open_;
  connections_.erase(it);
  // The ID tables are the ones that grow with connections, and a burst of them would otherwise
  // keep its buckets.
  shrink_if_sparse(ids_);
  shrink_if_sparse(initial_ids_);
}

}  // namespace varn::quic
