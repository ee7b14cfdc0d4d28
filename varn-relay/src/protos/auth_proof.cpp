/*
 * Makes and checks the endpoint's proofs of key ownership and encodes the key-export record. Both
 * checks end in `verify_signature`, which wraps a failed Ed25519 check as InvalidSignature. The
 * key-export check first compares the sent suffix with the relay's own material, so a wrong
 * session is reported apart from a bad signature. Error kinds take their names and messages from
 * one table that a static_assert keeps complete.
 */
#include "varn-relay/src/protos/auth_proof.hpp"

#include <algorithm>

#include "runtime/kind_table.hpp"
#include "varn-base/src/base64url.hpp"
#include "varn-base/src/blake3.hpp"

namespace varn::relay::handshake {

namespace {

// 16: the signed half is bytes 0 to 15 and the sent suffix is bytes 16 to 31 of the 32 exported.
constexpr std::size_t kHalf = kKeyExportLength / 2;

// Compares without an early exit, so the time taken does not tell an
// attacker how much of a guessed suffix was right.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only a length difference returns early; equal-length inputs are OR-ed byte by byte, so any
  // differing byte leaves `difference` nonzero.
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= a[i] ^ b[i];
  return difference == 0;
}

Result<void, AuthProofError> verify_signature(const PublicKey& key,
                                              std::span<const std::uint8_t> message,
                                              const Signature& signature) {
  // The verifier's error becomes the cause, so callers can see why the signature failed.
  auto verified = key.verify(message, signature);
  if (!verified) {
    return fail(
        AuthProofError(AuthProofErrorKind::InvalidSignature).caused_by(std::move(verified).error()));
  }
  return {};
}

constexpr auto kAuthProofErrorKinds = kind_table<AuthProofErrorKind>({
    {AuthProofErrorKind::InvalidEncoding, "InvalidEncoding",
     "client authentication is not base64url"},
    {AuthProofErrorKind::InvalidLength, "InvalidLength",
     "client authentication is not 113 bytes long"},
    {AuthProofErrorKind::InvalidPublicKey, "InvalidPublicKey",
     "client authentication names an invalid key"},
    {AuthProofErrorKind::InvalidSignatureLength, "InvalidSignatureLength",
     "client authentication signature length is not 64"},
    {AuthProofErrorKind::KeyMaterialMismatch, "KeyMaterialMismatch",
     "client authentication was made for another TLS session"},
    {AuthProofErrorKind::InvalidSignature, "InvalidSignature",
     "client authentication signature does not verify"},
});
// Compilation fails if a kind is added without a name and message here.
static_assert(kAuthProofErrorKinds.covers_every_kind());

}  // namespace

std::string_view AuthProofError::kind_name(AuthProofErrorKind kind) { return kAuthProofErrorKinds.name(kind); }

std::optional<std::string> AuthProofError::message() const { return kAuthProofErrorKinds.message(kind()); }

std::array<std::uint8_t, 32> challenge_message(const Challenge& challenge) {
  // Answers sign this 32-byte derivation, not the raw challenge, and the check derives it the same
  // way, so both sides must use the same context.
  return blake3::derive_key(kChallengeSignatureContext, challenge);
}

ClientAuth make_challenge_answer(const SecretKey& secret_key, const Challenge& challenge) {
  return ClientAuth{secret_key.public_key(), secret_key.sign(challenge_message(challenge))};
}

Result<void, AuthProofError> verify_challenge_answer(const ClientAuth& answer,
                                                     const Challenge& challenge) {
  return verify_signature(answer.public_key, challenge_message(challenge), answer.signature);
}

std::array<std::uint8_t, KeyMaterialClientAuth::kLength> KeyMaterialClientAuth::to_bytes() const {
  std::array<std::uint8_t, kLength> out;
  // Layout by offset: key 0 to 31, length byte 32, signature 33 to 96, suffix 97 to 112, 113 bytes
  // in all.
  auto at = std::copy(public_key.bytes().begin(), public_key.bytes().end(), out.begin());
  *at++ = kSignatureLengthByte;
  at = std::copy(signature.bytes().begin(), signature.bytes().end(), at);
  std::copy(key_material_suffix.begin(), key_material_suffix.end(), at);
  return out;
}

Result<KeyMaterialClientAuth, AuthProofError> KeyMaterialClientAuth::from_bytes(
    std::span<const std::uint8_t> bytes) {
  // Checks run in record order, so a record wrong in several places reports the first problem:
  // length, then key, then the length byte. Signature bytes are only copied here and judged in
  // verification.
  if (bytes.size() != kLength) return fail(AuthProofError(AuthProofErrorKind::InvalidLength));
  auto key = PublicKey::from_bytes(bytes.first(PublicKey::kLength));
  if (!key) {
    return fail(
        AuthProofError(AuthProofErrorKind::InvalidPublicKey).caused_by(std::move(key).error()));
  }
  if (bytes[PublicKey::kLength] != kSignatureLengthByte) {
    return fail(AuthProofError(AuthProofErrorKind::InvalidSignatureLength));
  }
  const auto signature_bytes = bytes.subspan(PublicKey::kLength + 1, Signature::kLength);
  std::array<std::uint8_t, Signature::kLength> signature;
  std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
  std::array<std::uint8_t, 16> suffix;
  const auto suffix_bytes = bytes.last(suffix.size());
  std::copy(suffix_bytes.begin(), suffix_bytes.end(), suffix.begin());
  return KeyMaterialClientAuth{*key, Signature::from_bytes(signature), suffix};
}

std::string KeyMaterialClientAuth::to_header_value() const { return base64url::encode(to_bytes()); }

Result<KeyMaterialClientAuth, AuthProofError> KeyMaterialClientAuth::from_header_value(
    std::string_view value) {
  // A decoding failure is kept as the cause; a decoded value of the wrong size fails in
  // `from_bytes` with InvalidLength.
  auto bytes = base64url::decode(value);
  if (!bytes) {
    return fail(
        AuthProofError(AuthProofErrorKind::InvalidEncoding).caused_by(std::move(bytes).error()));
  }
  return from_bytes(*bytes);
}

KeyMaterialClientAuth make_key_export_proof(const SecretKey& secret_key,
                                            const ExportedKeyMaterial& material) {
  const std::span<const std::uint8_t> all(material);
  std::array<std::uint8_t, 16> suffix;
  std::copy(material.begin() + kHalf, material.end(), suffix.begin());
  return KeyMaterialClientAuth{secret_key.public_key(), secret_key.sign(all.first(kHalf)), suffix};
}

Result<void, AuthProofError> verify_key_export_proof(const KeyMaterialClientAuth& proof,
                                                     const ExportedKeyMaterial& material) {
  const std::span<const std::uint8_t> all(material);
  // The suffix is compared first, so material from another session reports KeyMaterialMismatch
  // before any signature work.
  if (!equal_in_constant_time(proof.key_material_suffix, all.last(kHalf))) {
    return fail(AuthProofError(AuthProofErrorKind::KeyMaterialMismatch));
  }
  return verify_signature(proof.public_key, all.first(kHalf), proof.signature);
}

}  // namespace varn::relay::handshake
