/*
 * Issues and checks address-validation tokens. Each token is a clear kind byte and a fresh random
 * nonce, followed by a body sealed with that nonce through TokenSealer. make_retry_token and
 * make_new_token write the body with WireWriter and pass it to seal. Both checks go through open,
 * which checks the clear kind, unseals the body and parses the fields both kinds share; each check
 * then parses its kind's own fields and tests expiry and address. Nonces of accepted NEW_TOKEN
 * tokens are kept in two containers that change together, so a remembered token passes
 * check_new_token only once.
 */
#include "quic/endpoint/address_token.hpp"

#include <algorithm>
#include <utility>

#include "quic/connection/connection_id_source.hpp"

namespace varn::quic {

namespace {

constexpr std::uint8_t kFamilyV4 = 4;
constexpr std::uint8_t kFamilyV6 = 6;
// kind, nonce
constexpr std::size_t kClearSize = 1 + 16;

bool write_ip(WireWriter& out, const NetAddress& address) {
  return out.write_u8(address.is_v4() ? kFamilyV4 : kFamilyV6) &&
         out.write_bytes(ByteSpan(address.ip().data(), address.ip().size()));
}

// Always reads 16 IP bytes after the family byte, keeping only the first four for v4. The port
// comes back as 0 because a Retry token stores the port separately.
std::optional<NetAddress> read_ip(WireReader& in) {
  auto family = in.read_u8();
  std::array<std::uint8_t, 16> ip{};
  if (!family || !in.read_into(ip)) return std::nullopt;
  if (*family == kFamilyV6) return NetAddress::v6(ip, 0);
  if (*family != kFamilyV4) return std::nullopt;
  return NetAddress::v4({ip[0], ip[1], ip[2], ip[3]}, 0);
}

bool write_connection_id(WireWriter& out, const ConnectionId& id) {
  return out.write_u8(static_cast<std::uint8_t>(id.size())) && out.write_bytes(id.bytes());
}

std::optional<ConnectionId> read_connection_id(WireReader& in) {
  auto length = in.read_u8();
  if (!length) return std::nullopt;
  auto bytes = in.read_bytes(*length);
  if (!bytes) return std::nullopt;
  return ConnectionId::from(*bytes);
}

// Expired before issue as well as after its lifetime. Issued at 10 s with a 5 s lifetime, it is
// valid up to 14.999 s and expired from 15 s, or at any time before 10 s.
bool expired(Instant now, Instant issued, Duration lifetime) { return now < issued || now >= issued + lifetime; }

}  // namespace

std::optional<TokenKind> claimed_token_kind(ByteSpan token) {
  if (token.empty()) return std::nullopt;
  switch (token[0]) {
    case static_cast<std::uint8_t>(TokenKind::Retry): return TokenKind::Retry;
    case static_cast<std::uint8_t>(TokenKind::NewToken): return TokenKind::NewToken;
    default: return std::nullopt;
  }
}

struct AddressTokens::Opened {
  TokenNonce nonce{};
  Instant issued;
  NetAddress ip;  // port 0
  std::vector<std::uint8_t> plain;
  std::size_t rest = 0;  // where the kind's own fields start in `plain`
};

AddressTokens::AddressTokens(std::shared_ptr<TokenSealer> sealer, std::shared_ptr<Entropy> entropy,
                             Duration retry_lifetime, Duration new_token_lifetime)
    : sealer_(std::move(sealer)),
      entropy_(std::move(entropy)),
      retry_lifetime_(retry_lifetime),
      new_token_lifetime_(new_token_lifetime) {}

Result<std::vector<std::uint8_t>, TokenError> AddressTokens::seal(std::vector<std::uint8_t> body, TokenKind kind) {
  TokenNonce nonce{};
  // A new nonce per token keeps two tokens for the same client from sharing clear bytes.
  entropy_->fill(nonce);
  VARN_TRY_VOID(sealer_->seal(nonce, body));
  std::vector<std::uint8_t> token;
  token.reserve(kClearSize + body.size());
  token.push_back(static_cast<std::uint8_t>(kind));
  token.insert(token.end(), nonce.begin(), nonce.end());
  token.insert(token.end(), body.begin(), body.end());
  return token;
}

Result<std::vector<std::uint8_t>, TokenError> AddressTokens::make_retry_token(Instant now, const NetAddress& client,
                                                                              const ConnectionId& original_dcid,
                                                                              const ConnectionId& retry_scid) {
  // Sized for the largest layout: kind 1, issued 8, family and IP 17, port 2, and two
  // length-prefixed IDs of at most kMaxSize each. It is cut to what was written.
  std::vector<std::uint8_t> body(1 + 8 + 17 + 2 + 2 * (1 + ConnectionId::kMaxSize));
  WireWriter out(body);
  const bool ok = out.write_u8(static_cast<std::uint8_t>(TokenKind::Retry)) &&
                  out.write_uint(static_cast<std::uint64_t>(now.nanoseconds_since_epoch()), 8) &&
                  write_ip(out, client) && out.write_u16(client.port()) && write_connection_id(out, original_dcid) &&
                  write_connection_id(out, retry_scid);
  // Any failed write aborts before sealing and reports SealFailed.
  if (!ok) return fail(TokenError(TokenErrorKind::SealFailed));
  body.resize(out.position());
  return seal(std::move(body), TokenKind::Retry);
}

Result<std::vector<std::uint8_t>, TokenError> AddressTokens::make_new_token(Instant now, const NetAddress& client) {
  std::vector<std::uint8_t> body(1 + 8 + 17);
  WireWriter out(body);
  const bool ok = out.write_u8(static_cast<std::uint8_t>(TokenKind::NewToken)) &&
                  out.write_uint(static_cast<std::uint64_t>(now.nanoseconds_since_epoch()), 8) &&
                  write_ip(out, client);
  if (!ok) return fail(TokenError(TokenErrorKind::SealFailed));
  return seal(std::move(body), TokenKind::NewToken);
}

Result<AddressTokens::Opened, TokenError> AddressTokens::open(ByteSpan token, TokenKind kind) {
  auto claimed = claimed_token_kind(token);
  // Both checks happen before the sealer is called. A token shorter than 17 bytes cannot hold the
  // kind byte and nonce.
  if (!claimed || token.size() < kClearSize) return fail(TokenError(TokenErrorKind::Malformed));
  if (*claimed != kind) return fail(TokenError(TokenErrorKind::WrongKind));
  Opened out;
  std::copy(token.begin() + 1, token.begin() + kClearSize, out.nonce.begin());
  out.plain.assign(token.begin() + kClearSize, token.end());
  // The sealer replaces the sealed bytes in `plain` with the clear body, and any failure it
  // reports is returned as is.
  VARN_TRY_VOID(sealer_->open(out.nonce, out.plain));
  WireReader in(out.plain);
  auto inner = in.read_u8();
  auto issued = in.read_uint(8);
  auto ip = read_ip(in);
  // Only we seal tokens, so a bad layout under a good tag means the key
  // sealed something else: not a token of this format.
  if (!inner || !issued || !ip) return fail(TokenError(TokenErrorKind::Malformed));
  // The sealed copy of the kind must also match, so flipping the clear byte of a Retry token
  // cannot get it checked as NEW_TOKEN.
  if (*inner != static_cast<std::uint8_t>(kind)) return fail(TokenError(TokenErrorKind::WrongKind));
  out.issued = Instant::from_nanoseconds(static_cast<std::int64_t>(*issued));
  out.ip = *ip;
  // Marks where the kind's own fields begin, so callers can parse them.
  out.rest = in.position();
  return out;
}

Result<ConnectionId, TokenError> AddressTokens::check_retry_token(Instant now, ByteSpan token,
                                                                  const NetAddress& client,
                                                                  const ConnectionId& dcid) {
  VARN_TRY(opened, open(token, TokenKind::Retry));
  WireReader in(ByteSpan(opened.plain).subspan(opened.rest));
  auto port = in.read_u16();
  auto original_dcid = read_connection_id(in);
  auto retry_scid = read_connection_id(in);
  // Trailing bytes after the second ID are rejected too.
  if (!port || !original_dcid || !retry_scid || !in.empty()) return fail(TokenError(TokenErrorKind::Malformed));
  if (expired(now, opened.issued, retry_lifetime_)) return fail(TokenError(TokenErrorKind::Expired));
  if (!opened.ip.same_ip(client) || *port != client.port()) return fail(TokenError(TokenErrorKind::WrongAddress));
  // The DCID of this Initial must be the SCID the Retry chose. The result is the DCID of the
  // client's first Initial.
  if (*retry_scid != dcid) return fail(TokenError(TokenErrorKind::WrongConnectionId));
  return *original_dcid;
}

Result<void, TokenError> AddressTokens::check_new_token(Instant now, ByteSpan token, const NetAddress& client) {
  VARN_TRY(opened, open(token, TokenKind::NewToken));
  // A NEW_TOKEN body ends right after the IP.
  if (opened.rest != opened.plain.size()) return fail(TokenError(TokenErrorKind::Malformed));
  if (expired(now, opened.issued, new_token_lifetime_)) return fail(TokenError(TokenErrorKind::Expired));
  if (!opened.ip.same_ip(client)) return fail(TokenError(TokenErrorKind::WrongAddress));
  // Pruning first means a nonce whose token has expired cannot be reported as Replayed; such a
  // token already failed the expiry check above.
  forget_expired(now);
  if (used_.contains(opened.nonce)) return fail(TokenError(TokenErrorKind::Replayed));
  // At the cap, the entry closest to expiry is dropped to make room. That token can then pass once
  // more until it expires.
  if (used_.size() >= kRememberedTokens) {
    used_.erase(used_by_expiry_.begin()->second);
    used_by_expiry_.erase(used_by_expiry_.begin());
  }
  used_.insert(opened.nonce);
  // Keyed by expiry so that pruning and eviction both take from the front of the map.
  used_by_expiry_.emplace(opened.issued + new_token_lifetime_, opened.nonce);
  return {};
}

void AddressTokens::forget_expired(Instant now) {
  while (!used_by_expiry_.empty() && used_by_expiry_.begin()->first <= now) {
    used_.erase(used_by_expiry_.begin()->second);
    used_by_expiry_.erase(used_by_expiry_.begin());
  }
}

}  // namespace varn::quic
