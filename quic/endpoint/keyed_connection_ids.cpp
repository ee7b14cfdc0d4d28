/*
 * Builds a ConnectionIdSource that draws each new ID from an Entropy at one fixed length and
 * derives each ID's stateless reset token from the key and the ID alone. Because nothing is stored
 * per ID, the token for any ID can be recomputed at any time.
 */
#include "quic/endpoint/keyed_connection_ids.hpp"

#include <algorithm>
#include <utility>

#include "quic/crypto/hkdf.hpp"

namespace varn::quic {

namespace {

class KeyedConnectionIds final : public ConnectionIdSource {
 public:
  KeyedConnectionIds(std::size_t length, std::shared_ptr<Entropy> entropy, const ResetKey& key)
      : length_(std::clamp<std::size_t>(length, 1, ConnectionId::kMaxSize)), entropy_(std::move(entropy)), key_(key) {}

  std::size_t length() const override { return length_; }

  ConnectionId generate() override {
    std::array<std::uint8_t, ConnectionId::kMaxSize> bytes{};
    // Only the first length_ bytes are drawn and used. The rest of the array stays zero and is
    // ignored.
    entropy_->fill(MutableByteSpan(bytes.data(), length_));
    return *ConnectionId::from(ByteSpan(bytes.data(), length_));
  }

  StatelessResetToken reset_token(const ConnectionId& id) override {
    std::array<std::uint8_t, 32> mac{};
    // hkdf_extract with key_ as salt and the ID as input keying material is HMAC-SHA256(key_, id).
    if (!hkdf_extract(HashAlgorithm::Sha256, key_, id.bytes(), mac)) {
      // HMAC only fails when the crypto library is broken; a random token
      // then keeps the connection working, it just cannot be reset.
      entropy_->fill(mac);
    }
    std::array<std::uint8_t, StatelessResetToken::kSize> token{};
    // The token is the MAC's leading bytes, so the same ID under the same key always gives the
    // same token, unless the random fallback above was taken.
    std::copy_n(mac.begin(), token.size(), token.begin());
    return StatelessResetToken(token);
  }

 private:
  std::size_t length_;
  std::shared_ptr<Entropy> entropy_;
  ResetKey key_;
};

}  // namespace

std::shared_ptr<ConnectionIdSource> keyed_connection_ids(std::size_t length, std::shared_ptr<Entropy> entropy,
                                                         const ResetKey& key) {
  // A null entropy falls back to the system source.
  if (!entropy) entropy = system_entropy();
  return std::make_shared<KeyedConnectionIds>(length, std::move(entropy), key);
}

}  // namespace varn::quic
