/*
 * Tests the relay's two ways for a client to prove it holds a key. One is a signed answer to a
 * 16-byte challenge. The other is a key-export record that signs the first half of TLS exported
 * key material and carries the last half. Expected records are built byte by byte with frame(),
 * not with the encoder under test. Keys come from test_secret(), so every run signs with the same
 * keys. Table-driven cases check that genuine proofs pass and that each malformed or mismatched
 * input maps to its own error kind.
 */
#include "varn-relay/src/protos/auth_proof.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/relay/frame_bytes.hpp"
#include "varn-base/src/base64url.hpp"
#include "varn-base/src/hex.hpp"

namespace varn::relay::handshake {
namespace {

using testing::Bytes;
using testing::frame;
using testing::kNotAPoint;
using testing::test_secret;

// Bytes 0 to 15, the input named in the derivation note in the first test.
constexpr Challenge kChallenge = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Fills the material with first, first+1, and so on, wrapping modulo 256; material_from(0xa0)
// starts a0 a1 a2.
ExportedKeyMaterial material_from(std::uint8_t first) {
  ExportedKeyMaterial material;
  for (std::size_t i = 0; i < material.size(); ++i) {
    material[i] = static_cast<std::uint8_t>(first + i);
  }
  return material;
}

// Flips the low bit of one byte and rebuilds the signature. In the 64-byte Ed25519 layout, byte 0
// lies in R (bytes 0 to 31) and byte 40 in S (bytes 32 to 63).
Signature flip_bit(const Signature& signature, std::size_t byte) {
  auto bytes = signature.bytes();
  bytes[byte] ^= 0x01;
  return Signature::from_bytes(bytes);
}

TEST(ChallengeProof, SignsTheDerivedKeyOfTheChallenge) {
  // b3sum --derive-key "fctx-qqeho uucaatlrx o3 slhmdqeap jgqdsdror" over bytes 0 to 15.
  std::array<std::uint8_t, 32> expected;
  // A fixed digest computed outside this code, so any change to the context string or hashing
  // fails here.
  ASSERT_TRUE(hex::decode_into("ce8b1db3719b46cb99b843e8c59dce237caedc20a75755cd54bee4553da65d88",
                               expected));
  EXPECT_EQ(challenge_message(kChallenge), expected);

  const SecretKey secret = test_secret(3);
  const ClientAuth answer = make_challenge_answer(secret, kChallenge);
  EXPECT_EQ(answer.public_key, secret.public_key());
  // The signature covers the derived 32-byte message, not the raw challenge bytes.
  EXPECT_TRUE(secret.public_key().verify(expected, answer.signature));
}

TEST(ChallengeProof, RelayRefusesEveryForgery) {
  const SecretKey secret = test_secret(3);
  const ClientAuth good = make_challenge_answer(secret, kChallenge);
  Challenge other_challenge = kChallenge;
  // Flipping the top bit of the last byte makes a challenge that differs from kChallenge in one
  // bit.
  other_challenge[15] ^= 0x80;
  struct Case {
    const char* name;
    ClientAuth answer;
    Challenge challenge;
    bool accepted;
  };
  // Another endpoint's own answer passes as well: the check proves the named key signed, not which
  // key it is.
  const Case cases[] = {
      {"genuine", good, kChallenge, true},
      {"for another challenge", good, other_challenge, false},
      {"naming another key", ClientAuth{test_secret(4).public_key(), good.signature}, kChallenge,
       false},
      {"another endpoint's genuine answer", make_challenge_answer(test_secret(4), kChallenge), kChallenge,
       true},
      {"tampered R", ClientAuth{good.public_key, flip_bit(good.signature, 0)}, kChallenge, false},
      {"tampered S", ClientAuth{good.public_key, flip_bit(good.signature, 40)}, kChallenge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_challenge_answer(c.answer, c.challenge);
    if (c.accepted) {
      EXPECT_TRUE(verified) << verified.error().alternate();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), AuthProofErrorKind::InvalidSignature);
    // Every refused case, whether wrong challenge, key or signature bit, yields the same kind and
    // the same text.
    EXPECT_EQ(verified.error().alternate(),
              "client authentication signature does not verify: Invalid signature");
  }
}

// Record layout: 32-byte public key, a length byte 0x40 (64), the 64-byte signature over the first
// 16 bytes of the material, then the material's last 16 bytes; 32+1+64+16 = 113.
TEST(KeyExportProof, RecordLayoutAndHeaderValue) {
  const SecretKey secret = test_secret(7);
  const ExportedKeyMaterial material = material_from(0xa0);
  const std::span<const std::uint8_t> all(material);
  const Signature signature = secret.sign(all.first(16));
  const Bytes expected =
      frame({}).raw(secret.public_key().bytes()).u8(0x40).raw(signature.bytes()).raw(all.last(16));
  ASSERT_EQ(expected.size(), 113u);

  const KeyMaterialClientAuth proof = make_key_export_proof(secret, material);
  const auto record = proof.to_bytes();
  EXPECT_EQ(Bytes(record.begin(), record.end()), expected);

  const std::string header = proof.to_header_value();
  // Unpadded base64url of 113 bytes: 37 full 3-byte groups give 148 characters and the 2 bytes
  // left over give 3 more, 151.
  EXPECT_EQ(header.size(), 151u);
  EXPECT_EQ(header.find_first_of("=+/"), std::string::npos);
  auto decoded = base64url::decode(header);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, expected);

  auto back = KeyMaterialClientAuth::from_header_value(header);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, proof);
}

TEST(KeyExportProof, FixedStrings) {
  EXPECT_EQ(kKeyExportLabel.size(), 23u);
  EXPECT_EQ(kChallengeSignatureContext.size(), 43u);
  EXPECT_EQ(kClientAuthHeader, "x-varn-relay-client-auth-v1");
  const PublicKey key = test_secret(7).public_key();
  const auto context = key_export_context(key);
  // The export context is exactly the client public key's bytes.
  EXPECT_TRUE(std::ranges::equal(context, key.bytes()));
}

TEST(KeyExportProof, RelayRefusesMalformedRecords) {
  const SecretKey secret = test_secret(7);
  const auto good = make_key_export_proof(secret, material_from(0)).to_bytes();
  const Bytes record(good.begin(), good.end());
  Bytes bad_key = record;
  // Overwrites the 32-byte key field at the start of the record with a value that is no curve
  // point.
  std::copy(kNotAPoint.begin(), kNotAPoint.end(), bad_key.begin());
  Bytes bad_length_byte = record;
  // Byte 32 is the signature length byte; 0x3f says 63 instead of 64.
  bad_length_byte[32] = 0x3f;
  struct Case {
    const char* name;
    std::string header;
    AuthProofErrorKind kind;
  };
  // The 112- and 114-byte inputs are one byte off the 113-byte layout. Padding and '+' are refused
  // while decoding.
  const Case cases[] = {
      {"padded", base64url::encode(record) + "=", AuthProofErrorKind::InvalidEncoding},
      {"standard alphabet", "+" + base64url::encode(record).substr(1),
       AuthProofErrorKind::InvalidEncoding},
      {"112 bytes", base64url::encode(std::span(record).first(112)),
       AuthProofErrorKind::InvalidLength},
      {"114 bytes", base64url::encode(frame({}).raw(record).u8(0)),
       AuthProofErrorKind::InvalidLength},
      {"empty", "", AuthProofErrorKind::InvalidLength},
      {"not a key", base64url::encode(bad_key), AuthProofErrorKind::InvalidPublicKey},
      {"signature length 63", base64url::encode(bad_length_byte),
       AuthProofErrorKind::InvalidSignatureLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = KeyMaterialClientAuth::from_header_value(c.header);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), c.kind);
  }
}

// The relay checks the proof against its own export: the carried suffix must equal its last 16
// bytes, and the signature must verify over its first 16.
TEST(KeyExportProof, RelayChecksAgainstItsOwnExport) {
  const SecretKey secret = test_secret(7);
  const ExportedKeyMaterial session = material_from(0x10);
  const KeyMaterialClientAuth good = make_key_export_proof(secret, session);
  ExportedKeyMaterial same_suffix = session;
  // Byte 3 lies in the signed first half, so only the signature check can catch it.
  same_suffix[3] ^= 0x01;
  ExportedKeyMaterial other_suffix = session;
  // Byte 31 is the last byte of the carried suffix. material_from(0x50) differs in both halves yet
  // gives KeyMaterialMismatch, so the suffix is compared before the signature is checked.
  other_suffix[31] ^= 0x01;
  struct Case {
    const char* name;
    KeyMaterialClientAuth proof;
    ExportedKeyMaterial relay_material;
    std::optional<AuthProofErrorKind> error;
  };
  const Case cases[] = {
      {"genuine", good, session, std::nullopt},
      {"another session", good, material_from(0x50), AuthProofErrorKind::KeyMaterialMismatch},
      {"suffix differs in its last byte", good, other_suffix,
       AuthProofErrorKind::KeyMaterialMismatch},
      {"signed part differs", good, same_suffix, AuthProofErrorKind::InvalidSignature},
      {"naming another key",
       KeyMaterialClientAuth{test_secret(8).public_key(), good.signature, good.key_material_suffix},
       session, AuthProofErrorKind::InvalidSignature},
      {"tampered signature",
       KeyMaterialClientAuth{good.public_key, flip_bit(good.signature, 63),
                             good.key_material_suffix},
       session, AuthProofErrorKind::InvalidSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = verify_key_export_proof(c.proof, c.relay_material);
    if (!c.error) {
      EXPECT_TRUE(verified) << verified.error().alternate();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), *c.error);
  }
}

}  // namespace
}  // namespace varn::relay::handshake
