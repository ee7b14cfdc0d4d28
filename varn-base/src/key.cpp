/*
 * Implements parsing, formatting, verification and signing for Ed25519 keys on top of libsodium.
 * Outside bytes become a PublicKey through from_bytes, which checks the length and that the bytes
 * are a curve point; parse and from_z32 only decode the text and then delegate to it. SecretKey
 * derives its public key and expanded key pair from the seed at construction and wipes the seed
 * and key pair on destruction. Hashing uses a random key drawn once per process.
 */
#include "varn-base/src/key.hpp"

#include <sodium.h>

#include <cstdlib>
#include <vector>

#include "runtime/kind_table.hpp"
#include "varn-base/src/base32.hpp"
#include "varn-base/src/ed25519_point.hpp"
#include "varn-base/src/hex.hpp"
#include "varn-base/src/random.hpp"
#include "varn-base/src/zbase32.hpp"

namespace varn {
namespace {

// The function-local static runs sodium_init once, thread-safely; if it fails, no key operation
// can work, so the process aborts.
void init_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

// 32 bytes take ceil(256 / 5) = 52 unpadded base32 characters and 2 × 32 = 64 hex digits.
constexpr std::size_t kBase32KeyLength = 52;
constexpr std::size_t kHexKeyLength = 64;

// libsodium reads no message bytes when the length is zero, but is still
// given a non-null pointer.
const std::uint8_t* message_data(std::span<const std::uint8_t> message) {
  static constexpr std::uint8_t kEmpty = 0;
  return message.empty() ? &kEmpty : message.data();
}

constexpr auto kParseKinds = kind_table<KeyParseErrorKind>({
    {KeyParseErrorKind::FailedToDecodeHex, "FailedToDecodeHex", "failed to decode hex string"},
    {KeyParseErrorKind::FailedToDecodeBase32, "FailedToDecodeBase32", "failed to decode base32 string"},
    {KeyParseErrorKind::InvalidLength, "InvalidLength", "invalid length"},
    {KeyParseErrorKind::InvalidKeyData, "InvalidKeyData", "data is not a valid public key"},
});
static_assert(kParseKinds.covers_every_kind());

}  // namespace

std::string_view KeyParseError::kind_name(KeyParseErrorKind kind) { return kParseKinds.name(kind); }

std::optional<std::string> KeyParseError::message() const { return kParseKinds.message(kind()); }

Result<PublicKey, KeyParseError> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // The length is checked first, so the fixed-size span below never reads past the input.
  if (bytes.size() != kLength) return fail(KeyParseError(KeyParseErrorKind::InvalidKeyData));
  const std::span<const std::uint8_t, kLength> fixed(bytes.data(), kLength);
  if (!ed25519::is_valid_point(fixed)) {
    return fail(KeyParseError(KeyParseErrorKind::InvalidKeyData));
  }
  std::array<std::uint8_t, kLength> copy;
  std::copy(fixed.begin(), fixed.end(), copy.begin());
  return PublicKey(copy);
}

Result<PublicKey, KeyParseError> PublicKey::parse(std::string_view text) {
  std::array<std::uint8_t, kLength> bytes;
  // Length alone chooses the encoding, so any 64-character text that is not lower-case hex fails
  // as hex.
  if (text.size() == kHexKeyLength) {
    if (!hex::decode_into(text, bytes, hex::Letters::Lower)) {
      return fail(KeyParseError(KeyParseErrorKind::FailedToDecodeHex));
    }
    return from_bytes(bytes);
  }
  if (text.size() != kBase32KeyLength) {
    return fail(KeyParseError(KeyParseErrorKind::InvalidLength));
  }
  // Upper-casing first is what lets the base32 decoder accept any letter case.
  auto decoded = base32::decode_unpadded(base32::to_ascii_upper(text));
  if (!decoded) return fail(KeyParseError(KeyParseErrorKind::FailedToDecodeBase32));
  return from_bytes(*decoded);
}

Result<PublicKey, KeyParseError> PublicKey::from_z32(std::string_view text) {
  auto decoded = zbase32::decode(text);
  if (!decoded) return fail(KeyParseError(KeyParseErrorKind::FailedToDecodeBase32));
  return from_bytes(*decoded);
}

std::string PublicKey::to_string() const { return hex::encode(bytes_); }

std::string PublicKey::fmt_short() const {
  // 5 bytes give 10 hex digits.
  return hex::encode(std::span<const std::uint8_t>(bytes_).first(5));
}

std::string PublicKey::to_z32() const { return zbase32::encode(bytes_); }

std::string PublicKey::debug() const { return "PublicKey(" + to_string() + ")"; }

Result<void, SignatureError> PublicKey::verify(std::span<const std::uint8_t> message,
                                               const Signature& signature) const {
  const auto& sig = signature.bytes();
  // libsodium already refuses small-order R and keys in its default build;
  // checking here keeps the rule independent of how the library was built.
  const std::span<const std::uint8_t, 32> r(sig.data(), 32);
  if (ed25519::has_small_order(r) || ed25519::has_small_order(bytes_)) {
    return fail(SignatureError());
  }
  // This also refuses a non-reduced S and compares the recomputed R with the
  // signature's R bytes, without multiplying by the cofactor.
  if (crypto_sign_ed25519_verify_detached(sig.data(), message_data(message), message.size(),
                                          bytes_.data()) != 0) {
    return fail(SignatureError());
  }
  return {};
}

SecretKey::SecretKey(const std::array<std::uint8_t, kLength>& seed)
    : seed_(seed), keypair_{}, public_(std::array<std::uint8_t, PublicKey::kLength>{}) {
  // libsodium must be initialised before the key pair is derived below.
  init_sodium();
  std::array<std::uint8_t, PublicKey::kLength> public_bytes;
  crypto_sign_ed25519_seed_keypair(public_bytes.data(), keypair_.data(), seed_.data());
  public_ = PublicKey(public_bytes);
}

SecretKey::~SecretKey() {
  // Copies made by the defaulted copy constructor hold their own arrays and are wiped by their own
  // destructors.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(keypair_.data(), keypair_.size());
}

SecretKey SecretKey::generate() {
  std::array<std::uint8_t, kLength> seed;
  random_fill(seed);
  SecretKey key(seed);
  // The key holds its own copy of the seed, so the local one is wiped before returning.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_bytes(const std::array<std::uint8_t, kLength>& seed) {
  return SecretKey(seed);
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, Signature::kLength> sig;
  // libsodium accepts a null length output here; the detached signature is always 64 bytes.
  crypto_sign_ed25519_detached(sig.data(), nullptr, message_data(message), message.size(),
                               keypair_.data());
  return Signature::from_bytes(sig);
}

namespace detail {

std::size_t hash_public_key(const std::array<std::uint8_t, PublicKey::kLength>& bytes) {
  // Drawn on the first call, thread-safely as a function-local static, so hash values differ from
  // one process to the next.
  static const std::array<std::uint8_t, crypto_shorthash_KEYBYTES> key = [] {
    init_sodium();
    std::array<std::uint8_t, crypto_shorthash_KEYBYTES> k;
    random_fill(k);
    return k;
  }();
  std::array<std::uint8_t, crypto_shorthash_BYTES> out;
  crypto_shorthash(out.data(), bytes.data(), bytes.size(), key.data());
  std::size_t value = 0;
  // Packs the output bytes little-endian into size_t, taking all 8 SipHash bytes on a 64-bit
  // target and 4 on a 32-bit one.
  for (std::size_t i = 0; i < sizeof value && i < out.size(); ++i) {
    value |= static_cast<std::size_t>(out[i]) << (8 * i);
  }
  return value;
}

}  // namespace detail
}  // namespace varn
