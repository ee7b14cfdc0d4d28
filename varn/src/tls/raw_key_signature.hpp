// Raw public keys in TLS: the Ed25519 SubjectPublicKeyInfo that is the whole
// certificate (RFC 7250, RFC 8410), and the TLS 1.3 CertificateVerify check
// against such a key.
//
// The SubjectPublicKeyInfo is 44 bytes: 30 2A 30 05 06 03 2B 65 70 03 21 00
// followed by the 32 key bytes. It is the only key form ever sent or
// accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "quic/tls/peer_verifier.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"
#include "varn/src/tls/tls_verify_error.hpp"

namespace varn::tls {

// TLS SignatureScheme ed25519.
inline constexpr std::uint16_t kEd25519SignatureScheme = 0x0807;

inline constexpr std::size_t kEd25519SpkiLength = 44;
using Ed25519Spki = std::array<std::uint8_t, kEd25519SpkiLength>;

Ed25519Spki ed25519_spki(const PublicKey& key);

// The 32 key bytes of an SPKI that is byte for byte the Ed25519 form, or
// nothing. The bytes are not checked to form a valid point.
std::optional<std::span<const std::uint8_t, 32>> ed25519_key_in_spki(std::span<const std::uint8_t> spki);

// The key half of the strict signature check, for handshakes whose
// CertificateVerify the TLS library has already checked with the standard
// equation: the presented SPKI must be the Ed25519 form of a valid key that
// is not of small order. Anything else is InvalidCertificate / BadSignature,
// as the strict check would have answered.
Result<void, TlsVerifyError> check_handshake_signer(std::span<const std::uint8_t> spki);

// What the handshake hears from a verifier: the certificate checks' verdict,
// then the signer-key check above, turned into a TLS alert on failure.
Result<void, quic::tls::CertificateRejection> handshake_verdict(Result<void, TlsVerifyError> certificate_check,
                                                                std::span<const std::uint8_t> spki);

// Checks a TLS 1.3 handshake signature made with the key in `spki`, with
// {ED25519 -> Ed25519RawKeyAlgorithm} as the only supported algorithm, in
// this order:
//   - an SPKI that is not DER: InvalidCertificate / BadEncoding;
//   - a scheme other than ED25519: PeerMisbehaved;
//   - an SPKI of another algorithm, or a signature that does not verify:
//     InvalidCertificate / BadSignature.
Result<void, TlsVerifyError> verify_tls13_raw_key_signature(std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> spki, std::uint16_t scheme,
                                                            std::span<const std::uint8_t> signature);

}  // namespace varn::tls
