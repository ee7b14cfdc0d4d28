// The two proofs by which an endpoint shows a relay that it holds the secret
// key of its `EndpointId`, and their checks on the relay's side.
//
// Challenge proof: the relay sends 16 random bytes; the endpoint derives 32
// bytes from them with BLAKE3 in key-derivation mode under
// kChallengeSignatureContext and signs those with Ed25519 (`ClientAuth`).
//
// Key-export proof: both ends export 32 bytes of keying material from their
// TLS session (RFC 5705) with label kKeyExportLabel, the endpoint's public key
// as context, and length kKeyExportLength. The endpoint signs the first 16
// bytes and sends the last 16 in the clear, so the relay can tell a proof made
// for another session (suffix mismatch) from a forged one (bad signature).
// The record is 113 bytes:
//
//   public key (32) | 0x40 | signature (64) | key-material suffix (16)
//
// and travels as the value of the request header kClientAuthHeader, base64url
// without padding: always 151 characters. The exporter runs outside this
// file; the material is an input here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/protos/handshake.hpp"

namespace varn::relay::handshake {

inline constexpr std::string_view kChallengeSignatureContext =
    "fctx-qqeho uucaatlrx o3 slhmdqeap jgqdsdror";
inline constexpr std::string_view kKeyExportLabel = "varn-relay handshake v1";
inline constexpr std::size_t kKeyExportLength = 32;
inline constexpr std::string_view kClientAuthHeader = "x-varn-relay-client-auth-v1";

using ExportedKeyMaterial = std::array<std::uint8_t, kKeyExportLength>;

enum class AuthProofErrorKind {
  InvalidEncoding,
  InvalidLength,
  InvalidPublicKey,
  InvalidSignatureLength,
  KeyMaterialMismatch,
  InvalidSignature,
};

// Why a relay refuses a proof. InvalidEncoding (cause: the base64url error),
// InvalidLength, InvalidPublicKey (cause: the parse error) and
// InvalidSignatureLength are malformed records; KeyMaterialMismatch and
// InvalidSignature (cause: the SignatureError) are well-formed records that do
// not prove the key.
class AuthProofError : public ErrorRecord<AuthProofError, AuthProofErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "AuthProofError";
  static std::string_view kind_name(AuthProofErrorKind kind);
  std::optional<std::string> message() const;
};

// The 32 bytes that a challenge answer signs.
std::array<std::uint8_t, 32> challenge_message(const Challenge& challenge);

ClientAuth make_challenge_answer(const SecretKey& secret_key, const Challenge& challenge);

// Whether `answer` signs the challenge that this relay sent with the key it
// names. InvalidSignature otherwise.
Result<void, AuthProofError> verify_challenge_answer(const ClientAuth& answer,
                                                     const Challenge& challenge);

struct KeyMaterialClientAuth {
  static constexpr std::size_t kLength = PublicKey::kLength + 1 + Signature::kLength + 16;
  static constexpr std::size_t kHeaderValueLength = (kLength * 4 + 2) / 3;

  PublicKey public_key;
  // Over bytes 0 to 15 of the exported material.
  Signature signature;
  // Bytes 16 to 31 of the exported material.
  std::array<std::uint8_t, 16> key_material_suffix;

  std::array<std::uint8_t, kLength> to_bytes() const;
  // InvalidLength unless exactly 113 bytes; InvalidPublicKey;
  // InvalidSignatureLength when byte 32 is not 0x40.
  static Result<KeyMaterialClientAuth, AuthProofError> from_bytes(
      std::span<const std::uint8_t> bytes);

  std::string to_header_value() const;
  // InvalidEncoding, then the errors of `from_bytes`.
  static Result<KeyMaterialClientAuth, AuthProofError> from_header_value(std::string_view value);

  friend bool operator==(const KeyMaterialClientAuth&, const KeyMaterialClientAuth&) = default;
};

// The exporter context: the public key the proof will name.
inline std::span<const std::uint8_t> key_export_context(const PublicKey& public_key) {
  return public_key.bytes();
}

// `material` is what the endpoint's TLS session exported with kKeyExportLabel
// and `key_export_context(secret_key.public_key())`. Without an export (a
// plain connection, or a failed export) there is no proof to make.
KeyMaterialClientAuth make_key_export_proof(const SecretKey& secret_key,
                                            const ExportedKeyMaterial& material);

// The relay's check. `material` is what the relay's own end of the TLS
// session exported with the context of `proof.public_key`. Errors:
// KeyMaterialMismatch when the suffix differs from bytes 16 to 31;
// InvalidSignature when the signature does not cover bytes 0 to 15 under
// `proof.public_key`.
Result<void, AuthProofError> verify_key_export_proof(const KeyMaterialClientAuth& proof,
                                                     const ExportedKeyMaterial& material);

}  // namespace varn::relay::handshake
