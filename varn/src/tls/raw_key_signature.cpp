/*
 * Builds and recognises the fixed 44-byte Ed25519 SPKI and checks handshake signatures against
 * such a key. A small DER reader splits an SPKI into its algorithm and key bits for the TLS 1.3
 * signature check, while an exact prefix match serves the signer-key check. handshake_verdict
 * joins a verifier's certificate result with the signer-key check and turns the first failure into
 * an alert.
 */
#include "varn/src/tls/raw_key_signature.hpp"

#include <algorithm>

#include "varn-base/src/ed25519_point.hpp"

#include "varn/src/tls/ed25519_raw_key_algorithm.hpp"

namespace varn::tls {
namespace {

// Both building and recognising an SPKI use this exact prefix, so ed25519_key_in_spki accepts only
// the layout that ed25519_spki produces.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// One DER element: its tag and content, or nothing when malformed.
struct Element {
  std::uint8_t tag;
  std::span<const std::uint8_t> content;
};

// Reads one tag-length-value element from the front of `in` and advances `in` past it; on failure
// `in` is left as it was. For example, a prefix of 03 21 reads tag 0x03 with a 33-byte content
// after a 2-byte header.
std::optional<Element> read_element(std::span<const std::uint8_t>& in) {
  if (in.size() < 2) return std::nullopt;
  const std::uint8_t tag = in[0];
  std::size_t length = in[1];
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t octets = length & 0x7f;
    // Zero length octets and more than two are refused, so a content is at most 65535 bytes, and
    // the length octets must lie inside the input.
    if (octets == 0 || octets > 2 || in.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | in[2 + i];
    header += octets;
  }
  // The checks above guarantee header is no larger than in.size(), so this subtraction cannot
  // wrap.
  if (in.size() - header < length) return std::nullopt;
  Element element{tag, in.subspan(header, length)};
  in = in.subspan(header + length);
  return element;
}

// The algorithm identifier's OID element and the public key bits of an SPKI.
struct ParsedSpki {
  std::span<const std::uint8_t> algorithm;
  std::span<const std::uint8_t> key;
};

// The outer SEQUENCE must span the whole input, and its body must hold exactly an algorithm
// SEQUENCE followed by a BIT STRING, with nothing after them.
std::optional<ParsedSpki> parse_spki(std::span<const std::uint8_t> der) {
  auto outer = read_element(der);
  if (!outer || outer->tag != 0x30 || !der.empty()) return std::nullopt;
  std::span<const std::uint8_t> body = outer->content;
  auto algorithm = read_element(body);
  auto bits = read_element(body);
  if (!algorithm || algorithm->tag != 0x30 || !bits || bits->tag != 0x03 || !body.empty()) return std::nullopt;
  // The first bit-string byte is the unused-bit count; it must be zero and is dropped, leaving
  // only the key bytes.
  if (bits->content.empty() || bits->content[0] != 0) return std::nullopt;
  // algorithm is the AlgorithmIdentifier's content, its OID element with tag and length, which is
  // the form public_key_alg_id is compared in; any parameters would make the two differ.
  return ParsedSpki{algorithm->content, bits->content.subspan(1)};
}

}  // namespace

Ed25519Spki ed25519_spki(const PublicKey& key) {
  Ed25519Spki out{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), out.begin());
  std::copy(key.bytes().begin(), key.bytes().end(), out.begin() + kSpkiPrefix.size());
  return out;
}

std::optional<std::span<const std::uint8_t, 32>> ed25519_key_in_spki(std::span<const std::uint8_t> spki) {
  // Both the exact length and the exact prefix are required, so any other DER encoding of the same
  // key is refused.
  if (spki.size() != kEd25519SpkiLength || !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin())) {
    return std::nullopt;
  }
  // A fixed-extent view into the caller's buffer, not a copy; it is valid only while `spki` is.
  return spki.subspan<kSpkiPrefix.size(), 32>();
}

Result<void, TlsVerifyError> verify_tls13_raw_key_signature(std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> spki, std::uint16_t scheme,
                                                            std::span<const std::uint8_t> signature) {
  auto parsed = parse_spki(spki);
  if (!parsed) return fail(TlsVerifyError::invalid_certificate(CertificateError::BadEncoding));
  if (scheme != kEd25519SignatureScheme) return fail(TlsVerifyError::unadvertised_signature_scheme());
  const Ed25519RawKeyAlgorithm algorithm;
  if (!std::ranges::equal(parsed->algorithm, algorithm.public_key_alg_id())) {
    return fail(TlsVerifyError::invalid_certificate(CertificateError::BadSignature));
  }
  // Any failure from the algorithm, bad key or bad signature alike, is reported as BadSignature
  // rather than the algorithm's own error.
  if (!algorithm.verify_signature(parsed->key, message, signature)) {
    return fail(TlsVerifyError::invalid_certificate(CertificateError::BadSignature));
  }
  return {};
}

Result<void, TlsVerifyError> check_handshake_signer(std::span<const std::uint8_t> spki) {
  auto key = ed25519_key_in_spki(spki);
  // Three tests, all reported as BadSignature: the exact Ed25519 form, bytes that decode as a key,
  // and a key not of small order.
  if (!key || !PublicKey::from_bytes(*key) || ed25519::has_small_order(*key))
    return fail(TlsVerifyError::invalid_certificate(CertificateError::BadSignature));
  return {};
}

Result<void, quic::tls::CertificateRejection> handshake_verdict(Result<void, TlsVerifyError> certificate_check,
                                                                std::span<const std::uint8_t> spki) {
  // The library has checked the handshake signature by the standard rule
  // only; refuse the keys the strict rule would.
  if (certificate_check) certificate_check = check_handshake_signer(spki);
  if (!certificate_check) {
    // The alert is read before the error is moved into the rejection.
    const std::uint8_t alert = certificate_check.error().alert();
    return fail(quic::tls::CertificateRejection{alert, std::move(certificate_check).error()});
  }
  return {};
}

}  // namespace varn::tls
