// Address-validation tokens: what a server gives a client so that a later
// Initial proves the client receives packets at the address it claims.
//
// Two kinds, told apart by a clear first byte so a server knows which check
// applies before it opens anything:
//
//   Retry      carried by a Retry and returned at once: the client's IP and
//              port, the DCID of its first Initial, the Retry's SCID, and the
//              time of issue. Short-lived.
//   NEW_TOKEN  sent on a confirmed connection for a later one: the client's
//              IP (ports rarely survive between connections) and the time of
//              issue. Accepted once.
//
//   token = kind(1) nonce(16) sealed(kind(1) issued(8) family(1) ip(16) rest)
//   rest  = port(2) len(1) original_dcid len(1) retry_scid   (Retry)
//         = nothing                                          (NEW_TOKEN)
//
// The kind is repeated inside the sealed part, so changing the clear byte
// cannot pass one kind off as the other. Every token has a fresh random
// nonce and nothing else in the clear, so tokens do not link the
// connections they were issued on and used for.
//
// Times are the endpoint's Instants: a token is only meaningful to an
// endpoint whose clock has the same epoch as the one that issued it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "quic/connection/net_address.hpp"
#include "quic/connection_id.hpp"
#include "quic/endpoint/token_error.hpp"
#include "quic/endpoint/token_sealer.hpp"
#include "quic/time.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

class Entropy;

enum class TokenKind : std::uint8_t {
  Retry = 0xb7,
  NewToken = 0x6e,
};

// The kind a token claims in its first byte, unauthenticated; nullopt for
// anything that is not one of ours.
std::optional<TokenKind> claimed_token_kind(ByteSpan token);

// Issues and checks one server's tokens.
class AddressTokens {
 public:
  // Accepted NEW_TOKEN tokens are remembered until they expire, but at most
  // this many: beyond that the ones closest to expiry are forgotten first.
  static constexpr std::size_t kRememberedTokens = 4096;

  AddressTokens(std::shared_ptr<TokenSealer> sealer, std::shared_ptr<Entropy> entropy, Duration retry_lifetime,
                Duration new_token_lifetime);

  // SealFailed.
  Result<std::vector<std::uint8_t>, TokenError> make_retry_token(Instant now, const NetAddress& client,
                                                                 const ConnectionId& original_dcid,
                                                                 const ConnectionId& retry_scid);
  Result<std::vector<std::uint8_t>, TokenError> make_new_token(Instant now, const NetAddress& client);

  // For a client Initial from `client` to `dcid`: the DCID of the client's
  // first Initial, the one the Retry answered. Errors: Malformed, WrongKind,
  // Forged, Expired, WrongAddress (IP or port), WrongConnectionId.
  Result<ConnectionId, TokenError> check_retry_token(Instant now, ByteSpan token, const NetAddress& client,
                                                     const ConnectionId& dcid);
  // Succeeds once per token. Errors: Malformed, WrongKind, Forged, Expired,
  // WrongAddress (IP only), Replayed.
  Result<void, TokenError> check_new_token(Instant now, ByteSpan token, const NetAddress& client);

 private:
  struct Opened;
  Result<std::vector<std::uint8_t>, TokenError> seal(std::vector<std::uint8_t> body, TokenKind kind);
  Result<Opened, TokenError> open(ByteSpan token, TokenKind kind);
  void forget_expired(Instant now);

  std::shared_ptr<TokenSealer> sealer_;
  std::shared_ptr<Entropy> entropy_;
  Duration retry_lifetime_;
  Duration new_token_lifetime_;
  // Nonces of accepted NEW_TOKEN tokens, and the same by expiry.
  std::set<TokenNonce> used_;
  std::multimap<Instant, TokenNonce> used_by_expiry_;
};

}  // namespace varn::quic
