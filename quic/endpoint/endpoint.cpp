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

std::shared_ptr<TokenSealer> sealer_or_default(std::shared_ptr<TokenSealer> sealer, Entropy& entropy) {
  if (sealer) return sealer;
  return AeadTokenSealer::random(entropy);
}

}  // namespace

Endpoint::Endpoint(EndpointConfig config)
    : entropy_(config.entropy ? std::move(config.entropy) : system_entropy()),
      connection_ids_(std::move(config.connection_ids)),
      listen_(std::move(config.listen)),
      resets_per_second_(config.stateless_resets_per_second),
      max_queued_packets_(config.max_queued_packets),
      tokens_(sealer_or_default(std::move(config.token_sealer), *entropy_), entropy_, config.retry_token_lifetime,
              config.new_token_lifetime),
      retry_(config.retry),
      send_new_tokens_(config.send_new_tokens) {
  if (!connection_ids_) {
    ResetKey key{};
    entropy_->fill(key);
    connection_ids_ = keyed_connection_ids(8, entropy_, key);
  }
}

Result<std::uint64_t, ConnectionError> Endpoint::connect(Instant now, ConnectParams params) {
  const std::uint64_t handle = next_handle_++;
  params.entropy = entropy_;
  params.connection_ids = connection_ids_;
  params.handle = handle;
  VARN_TRY(conn, Connection::connect(now, std::move(params)));
  connections_.emplace(handle, std::move(conn));
  sync(handle, now);
  return handle;
}

Connection* Endpoint::connection(std::uint64_t handle) {
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> Endpoint::lookup(ByteSpan dcid) const {
  auto id = ConnectionId::from(dcid);
  if (!id) return std::nullopt;
  if (auto it = ids_.find(*id); it != ids_.end()) return it->second;
  if (auto it = initial_ids_.find(*id); it != initial_ids_.end()) return it->second;
  return std::nullopt;
}

void Endpoint::handle_datagram(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes) {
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
  const bool initial = (bytes[0] & kLongTypeMask) == 0;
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
  const auto kind = claimed_token_kind(token);
  if (kind == TokenKind::Retry) {
    // The client took our Retry and will not take another: refuse outright
    // rather than let it time out.
    auto original_dcid = tokens_.check_retry_token(now, token, path.remote, dcid);
    if (!original_dcid) {
      send_invalid_token_close(path, dcid, scid);
      return;
    }
    accept(now, path, ecn, bytes, dcid, scid, *original_dcid, true);
    return;
  }
  if (!token.empty()) {
    // Possibly from an earlier key or another server: as if there were none.
    if (kind == TokenKind::NewToken && tokens_.check_new_token(now, token, path.remote)) {
      accept(now, path, ecn, bytes, dcid, scid, std::nullopt, true);
      return;
    }
    ++stats_.new_tokens_ignored;
  }
  if (retry_ == RetryPolicy::Always) {
    send_retry(now, path, dcid, scid);
    return;
  }
  accept(now, path, ecn, bytes, dcid, scid, std::nullopt, false);
}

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
                      .handle = handle};
  auto conn = Connection::accept(now, std::move(params));
  if (!conn) {
    ++stats_.datagrams_dropped;
    return;
  }
  connections_.emplace(handle, std::move(*conn));
  initial_ids_[dcid] = handle;
  if (send_new_tokens_) awaiting_token_.insert(handle);
  notices_.push_back(endpoint_notice::IncomingConnection{handle});
  sync(handle, now);
  route(handle, now, path, ecn, bytes);
}

void Endpoint::send_retry(Instant now, const PathAddress& path, const ConnectionId& dcid, const ConnectionId& scid) {
  std::array<std::uint8_t, kRetryScidLength + 1> random{};
  entropy_->fill(random);
  const ConnectionId retry_scid = *ConnectionId::from(ByteSpan(random.data(), kRetryScidLength));
  auto token = tokens_.make_retry_token(now, path.remote, dcid, retry_scid);
  if (!token) {
    ++stats_.datagrams_dropped;
    return;
  }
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
  LongHeaderSpec spec{.type = PacketType::Initial, .dcid = scid.bytes(), .scid = dcid.bytes()};
  auto layout = write_long_header(writer, spec);
  if (!layout) return;
  const ConnectionCloseFrame close{.application = false,
                                   .error_code = static_cast<std::uint64_t>(TransportErrorCode::InvalidToken),
                                   .frame_type = 0,
                                   .reason = {}};
  if (!encode_frame(writer, close)) return;
  const std::size_t size = writer.position() + kAeadTagSize;
  if (size > out.size() || !set_packet_length(out, *layout, size - layout->pn_offset)) return;
  out.resize(size);
  if (!seal_packet(keys->send, out, layout->pn_offset, 0)) return;
  ++stats_.invalid_token_closes_sent;
  enqueue(path, std::move(out));
}

void Endpoint::send_new_token(Connection& conn, Instant now) {
  const auto paths = conn.stats().paths;
  if (paths.empty()) return;
  auto token = tokens_.make_new_token(now, paths.front().address.remote);
  if (!token || !conn.send_new_token(std::move(*token))) return;
  ++stats_.new_tokens_sent;
}

void Endpoint::handle_unknown_short(Instant now, const PathAddress& path, MutableByteSpan bytes, ByteSpan dcid) {
  // A datagram we cannot route may be a stateless reset for one of our
  // connections to this peer: only the connection knows the peer's tokens.
  if (stateless_reset_token_of(bytes)) {
    std::vector<std::uint64_t> candidates;
    for (auto& [handle, conn] : connections_) {
      if (conn.is_closed()) continue;
      for (const auto& p : conn.stats().paths) {
        if (p.address.remote == path.remote) {
          candidates.push_back(handle);
          break;
        }
      }
    }
    for (std::uint64_t handle : candidates) {
      Connection* conn = connection(handle);
      if (conn == nullptr) continue;
      std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
      conn->handle_datagram(now, path, EcnCodepoint::NotEct, copy);
      const bool reset = conn->is_drained();
      sync(handle, now);
      if (reset) return;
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
  if (queued_.size() >= max_queued_packets_) return;
  queued_.push_back(Queued{path, std::move(bytes)});
}

void Endpoint::route(std::uint64_t handle, Instant now, const PathAddress& path, EcnCodepoint ecn,
                     MutableByteSpan bytes) {
  Connection* conn = connection(handle);
  if (conn == nullptr) return;
  conn->handle_datagram(now, path, ecn, bytes);
  sync(handle, now);
}

std::optional<Transmit> Endpoint::poll_transmit(Instant now, MutableByteSpan buffer) {
  while (!queued_.empty()) {
    Queued q = std::move(queued_.front());
    queued_.pop_front();
    if (q.bytes.size() > buffer.size()) continue;
    std::memcpy(buffer.data(), q.bytes.data(), q.bytes.size());
    return Transmit{.path = q.path, .ecn = EcnCodepoint::NotEct, .size = q.bytes.size(), .segment_size = q.bytes.size()};
  }
  // Round robin from the connection after the one served last.
  std::vector<std::uint64_t>& order = walk_;
  order.clear();
  for (auto it = connections_.upper_bound(transmit_cursor_); it != connections_.end(); ++it) order.push_back(it->first);
  for (auto it = connections_.begin(); it != connections_.end() && it->first <= transmit_cursor_; ++it) {
    order.push_back(it->first);
  }
  for (std::uint64_t handle : order) {
    Connection* conn = connection(handle);
    if (conn == nullptr) continue;
    auto t = conn->poll_transmit(now, buffer);
    // Application calls since the last sync may have issued or retired IDs.
    sync(handle, now);
    if (t) {
      transmit_cursor_ = handle;
      return t;
    }
  }
  return std::nullopt;
}

Instant Endpoint::next_timeout() const {
  Instant next = Instant::infinite();
  for (const auto& [handle, conn] : connections_) next = std::min(next, conn.next_timeout());
  return next;
}

void Endpoint::on_timeout(Instant now) {
  std::vector<std::uint64_t>& due = walk_;
  due.clear();
  for (const auto& [handle, conn] : connections_) {
    if (conn.next_timeout() <= now) due.push_back(handle);
  }
  for (std::uint64_t handle : due) {
    if (Connection* conn = connection(handle)) {
      conn->on_timeout(now);
      sync(handle, now);
    }
  }
}

std::optional<EndpointNotice> Endpoint::poll_event() {
  if (notices_.empty()) return std::nullopt;
  EndpointNotice n = std::move(notices_.front());
  notices_.pop_front();
  return n;
}

void Endpoint::sync(std::uint64_t handle, Instant now) {
  Connection* conn = connection(handle);
  if (conn == nullptr) return;
  bool drained = false;
  while (auto e = conn->poll_endpoint_event()) {
    if (const auto* issued = std::get_if<endpoint_event::ConnectionIdIssued>(&*e)) {
      ids_[issued->id] = handle;
    } else if (const auto* retired = std::get_if<endpoint_event::ConnectionIdRetired>(&*e)) {
      if (auto it = ids_.find(retired->id); it != ids_.end() && it->second == handle) ids_.erase(it);
    } else {
      drained = true;
    }
  }
  if (drained) {
    remove(handle);
    return;
  }
  if (conn->is_handshake_confirmed() && awaiting_token_.erase(handle) != 0 && !conn->is_closed()) {
    send_new_token(*conn, now);
  }
}

void Endpoint::remove(std::uint64_t handle) {
  auto it = connections_.find(handle);
  if (it == connections_.end()) return;
  notices_.push_back(endpoint_notice::ConnectionRemoved{handle, it->second.close_reason()});
  connections_.erase(it);
  std::erase_if(ids_, [&](const auto& entry) { return entry.second == handle; });
  std::erase_if(initial_ids_, [&](const auto& entry) { return entry.second == handle; });
  awaiting_token_.erase(handle);
}

}  // namespace varn::quic
