/*
 * Seals address tokens with AES-256-GCM through PacketAead under a zero IV. The token nonce's
 * first twelve bytes are split into a path ID and a packet number, so that PacketAead's own nonce
 * construction rebuilds them unchanged. The cipher is built lazily on the first seal or open. The
 * key is wiped when the sealer is destroyed, and in random() once the sealer has taken its own
 * copy.
 */
#include "quic/endpoint/token_sealer.hpp"

#include "quic/connection/connection_id_source.hpp"
#include "quic/crypto/wipe.hpp"

namespace varn::quic {

namespace {

constexpr CipherSuite kSuite = CipherSuite::Aes256GcmSha384;

// PacketAead forms its nonce from a packet number (the low eight bytes) and
// a path ID (the four above): with a zero IV those carry the token nonce's
// first twelve bytes unchanged.
struct SplitNonce {
  std::uint64_t packet_number = 0;
  std::uint32_t path_id = 0;
};

SplitNonce split(const TokenNonce& nonce) {
  SplitNonce out;
  // Bytes 0-3 become path_id and bytes 4-11 become packet_number, both big-endian; bytes 12-15
  // never reach the AEAD. For example, nonce bytes 00 00 00 07 followed by 00 00 00 00 00 00 00 2a
  // give path_id 7 and packet_number 42.
  for (std::size_t i = 0; i < 4; ++i) out.path_id = (out.path_id << 8) | nonce[i];
  for (std::size_t i = 4; i < 12; ++i) out.packet_number = (out.packet_number << 8) | nonce[i];
  return out;
}

}  // namespace

AeadTokenSealer::AeadTokenSealer(const Key& key) : key_(key) {}

std::shared_ptr<AeadTokenSealer> AeadTokenSealer::random(Entropy& entropy) {
  Key key{};
  entropy.fill(key);
  auto out = std::make_shared<AeadTokenSealer>(key);
  // The sealer holds its own copy of the key, so the stack copy is erased.
  secure_zero(key);
  return out;
}

AeadTokenSealer::~AeadTokenSealer() { secure_zero(key_); }

PacketAead* AeadTokenSealer::aead() {
  if (!aead_) {
    const std::array<std::uint8_t, kAeadNonceSize> iv{};
    auto made = PacketAead::create(kSuite, key_, iv);
    // On failure aead_ stays empty, so the next seal or open tries to build the cipher again.
    if (!made) return nullptr;
    aead_.emplace(std::move(*made));
  }
  return &*aead_;
}

Result<void, TokenError> AeadTokenSealer::seal(const TokenNonce& nonce, std::vector<std::uint8_t>& data) {
  PacketAead* cipher = aead();
  if (cipher == nullptr) return fail(TokenError(TokenErrorKind::SealFailed));
  const SplitNonce n = split(nonce);
  // Room for the tag is appended before sealing in place, so sealed data is always kAeadTagSize
  // bytes longer than the plaintext.
  data.resize(data.size() + kAeadTagSize);
  auto sealed = cipher->seal(n.packet_number, {}, data, n.path_id);
  if (!sealed) return fail(TokenError(TokenErrorKind::SealFailed).caused_by(sealed.error()));
  return {};
}

Result<void, TokenError> AeadTokenSealer::open(const TokenNonce& nonce, std::vector<std::uint8_t>& data) {
  PacketAead* cipher = aead();
  // A cipher that cannot be built is reported as Forged rather than SealFailed, so open only ever
  // reports Forged.
  if (cipher == nullptr) return fail(TokenError(TokenErrorKind::Forged));
  const SplitNonce n = split(nonce);
  auto opened = cipher->open(n.packet_number, {}, data, n.path_id);
  if (!opened) return fail(TokenError(TokenErrorKind::Forged).caused_by(opened.error()));
  // opened holds the plaintext length; trimming to it drops the tag.
  data.resize(*opened);
  return {};
}

}  // namespace varn::quic
