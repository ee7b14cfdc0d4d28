// Ed25519 keys: the identity of every endpoint.
//
// `PublicKey` (also named `EndpointId`) is 32 bytes that always decompress to
// a point on the curve: no constructor lets an invalid point through, so any
// key can be used for verification without a further check. It is a plain
// value, compared, ordered and hashed by its bytes.
//
// Text forms: 64 lower-case hex digits (canonical, what `to_string` gives and
// what printing uses), the first 10 of those (short form for logs), and 52
// z-base-32 characters (DNS names). The parser also accepts 52 characters of
// unpadded RFC 4648 base32 in any letter case; it never produces them. A
// 64-character text is always hex, any other length always base32.
//
// `SecretKey` holds a 32-byte seed and the key pair derived from it. The seed
// never appears in any text, and is wiped when the key is destroyed.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn {

enum class KeyParseErrorKind { FailedToDecodeHex, FailedToDecodeBase32, InvalidLength, InvalidKeyData };

class KeyParseError : public ErrorRecord<KeyParseError, KeyParseErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "KeyParseError";
  static std::string_view kind_name(KeyParseErrorKind kind);
  std::optional<std::string> message() const;
};

enum class SignatureErrorKind { InvalidSignature };

// A signature that does not verify, for whatever reason.
class SignatureError : public ErrorRecord<SignatureError, SignatureErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  explicit SignatureError(std::source_location where = std::source_location::current())
      : ErrorRecord(SignatureErrorKind::InvalidSignature, where) {}
  static constexpr std::string_view kTypeName = "SignatureError";
  static std::string_view kind_name(SignatureErrorKind) { return "InvalidSignature"; }
  std::optional<std::string> message() const { return "Invalid signature"; }
};

// An Ed25519 signature: R (32 bytes) then S (32 bytes). Any 64 bytes are a
// Signature; whether they verify is decided by `PublicKey::verify`.
class Signature {
 public:
  static constexpr std::size_t kLength = 64;

  static Signature from_bytes(const std::array<std::uint8_t, kLength>& bytes) {
    return Signature(bytes);
  }
  const std::array<std::uint8_t, kLength>& bytes() const { return bytes_; }

  friend bool operator==(const Signature&, const Signature&) = default;

 private:
  explicit Signature(const std::array<std::uint8_t, kLength>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, kLength> bytes_;
};

class SecretKey;

class PublicKey {
 public:
  static constexpr std::size_t kLength = 32;

  // Fails with InvalidKeyData when the slice is not exactly 32 bytes or the
  // bytes do not decompress to a curve point.
  static Result<PublicKey, KeyParseError> from_bytes(std::span<const std::uint8_t> bytes);
  // The parser for user input, JSON and configuration. 64 characters: lower-
  // case hex (FailedToDecodeHex). Otherwise base32 in any case: InvalidLength
  // unless 52 characters, FailedToDecodeBase32 for a bad character or non-zero
  // trailing bits. Then InvalidKeyData for a bad point.
  static Result<PublicKey, KeyParseError> parse(std::string_view text);
  // z-base-32, as carried in DNS names. FailedToDecodeBase32 for a character
  // outside the (lower-case) alphabet; InvalidKeyData when the text does not
  // hold exactly 32 bytes or they are not a point.
  static Result<PublicKey, KeyParseError> from_z32(std::string_view text);

  const std::array<std::uint8_t, kLength>& bytes() const { return bytes_; }

  std::string to_string() const;  // 64 lower-case hex digits
  std::string fmt_short() const;  // the first 10 of them
  std::string to_z32() const;     // 52 z-base-32 characters
  std::string debug() const;      // "PublicKey(<hex>)"

  // Strict Ed25519 verification (RFC 8032, cofactorless): besides the
  // equation, it refuses an S that is not reduced, an R or key of small order,
  // and an R that is not byte for byte the recomputed one.
  Result<void, SignatureError> verify(std::span<const std::uint8_t> message,
                                      const Signature& signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  friend class SecretKey;
  explicit PublicKey(const std::array<std::uint8_t, kLength>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, kLength> bytes_;
};

using EndpointId = PublicKey;

class SecretKey {
 public:
  static constexpr std::size_t kLength = 32;

  // A new key from the thread's secure random generator.
  static SecretKey generate();
  static SecretKey from_bytes(const std::array<std::uint8_t, kLength>& seed);

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  // The seed.
  const std::array<std::uint8_t, kLength>& to_bytes() const { return seed_; }
  PublicKey public_key() const { return public_; }
  // Pure Ed25519, deterministic.
  Signature sign(std::span<const std::uint8_t> message) const;
  std::string debug() const { return "SecretKey(..)"; }

 private:
  explicit SecretKey(const std::array<std::uint8_t, kLength>& seed);
  std::array<std::uint8_t, kLength> seed_;
  // The expanded form the signing routine takes: seed then public key.
  std::array<std::uint8_t, 64> keypair_;
  PublicKey public_;
};

namespace detail {
// A keyed hash (SipHash under a per-process random key), so that keys chosen
// by others cannot be made to collide in hash tables.
std::size_t hash_public_key(const std::array<std::uint8_t, PublicKey::kLength>& bytes);
}  // namespace detail

}  // namespace varn

template <>
struct std::hash<varn::PublicKey> {
  std::size_t operator()(const varn::PublicKey& key) const noexcept {
    return varn::detail::hash_public_key(key.bytes());
  }
};
