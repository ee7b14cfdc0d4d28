// TokenSealer: the AEAD that keeps the address-validation tokens a server
// hands its clients (in Retry packets and NEW_TOKEN frames) unreadable and
// unforgeable by anyone but the server.
//
// The caller picks a fresh random TokenNonce for each token and keeps it in
// the clear beside the sealed bytes; it must never seal two different
// plaintexts under one nonce. Sealing grows the data by a fixed overhead;
// opening fails unless the data was sealed by the same key under the same
// nonce and not changed since. Tokens only ever come back to the endpoint
// that sealed them, so the format is the sealer's own business.
//
// The endpoint calls a sealer from its own thread only; a sealer shared by
// endpoints on several threads must be safe for that itself. Other
// implementations (a key shared by a fleet of servers, or one that outlives
// a restart) plug in here; `AeadTokenSealer` is the built-in one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/crypto/packet_aead.hpp"
#include "quic/endpoint/token_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

class Entropy;

using TokenNonce = std::array<std::uint8_t, 16>;

class TokenSealer {
 public:
  virtual ~TokenSealer() = default;
  // Replaces the plaintext in `data` by its sealed form. SealFailed.
  virtual Result<void, TokenError> seal(const TokenNonce& nonce, std::vector<std::uint8_t>& data) = 0;
  // Replaces sealed `data` by its plaintext. Forged, leaving `data`
  // unspecified, when authentication fails.
  virtual Result<void, TokenError> open(const TokenNonce& nonce, std::vector<std::uint8_t>& data) = 0;
};

// AES-256-GCM under one key, with the first 12 bytes of the token nonce as
// the AEAD nonce: random nonces keep a key safe for about 2^32 tokens.
// Not thread-safe.
class AeadTokenSealer final : public TokenSealer {
 public:
  using Key = std::array<std::uint8_t, 32>;

  explicit AeadTokenSealer(const Key& key);
  // A key drawn from `entropy`: tokens die with the sealer.
  static std::shared_ptr<AeadTokenSealer> random(Entropy& entropy);

  AeadTokenSealer(const AeadTokenSealer&) = delete;
  AeadTokenSealer& operator=(const AeadTokenSealer&) = delete;
  ~AeadTokenSealer() override;

  Result<void, TokenError> seal(const TokenNonce& nonce, std::vector<std::uint8_t>& data) override;
  Result<void, TokenError> open(const TokenNonce& nonce, std::vector<std::uint8_t>& data) override;

 private:
  // The cipher, set up on first use so that construction cannot fail.
  PacketAead* aead();

  Key key_;
  std::optional<PacketAead> aead_;
};

}  // namespace varn::quic
