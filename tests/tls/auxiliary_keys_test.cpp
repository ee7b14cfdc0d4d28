/*
 * Tests the reset key and the token key used for auxiliary TLS values. The reset key signs a
 * connection id with a BLAKE3 keyed hash, and it verifies only an exact, full-length match made
 * under the same key. The token key seals and opens a buffer in place with each AEAD, adding
 * TokenKey::kOverhead bytes. The tests cover tamper detection, which nonce bits take part, how the
 * suite is chosen from a crypto provider, and the exact sealed layout against known answers.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "quic/tls/cipher_suite.hpp"
#include "varn-base/src/blake3.hpp"
#include "varn/src/tls/reset_key.hpp"
#include "varn/src/tls/token_key.hpp"

namespace varn::tls {
namespace {

using quic::tls::Aead;

TEST(ResetKey, SignsWithTheKeyedHashAndVerifiesOnlyExactMatches) {
  std::array<std::uint8_t, 32> key{};
  // Key bytes 0..31 let blake3::keyed_hash compute the expected token independently.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  const ResetKey reset(key);
  EXPECT_EQ(reset.signature_len(), 32u);
  const std::vector<std::uint8_t> cid = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
  std::array<std::uint8_t, 32> token{};
  reset.sign(cid, token);
  EXPECT_EQ(token, blake3::keyed_hash(key, cid));
  EXPECT_TRUE(reset.verify(cid, token));

  // Flipping the top bit of the first, a middle and the last byte must each fail.
  for (std::size_t byte : {0u, 17u, 31u}) {
    auto altered = token;
    altered[byte] ^= 0x80;
    EXPECT_FALSE(reset.verify(cid, altered));
  }
  auto other_cid = cid;
  other_cid[0] ^= 1;
  EXPECT_FALSE(reset.verify(other_cid, token));
  // A valid 31-byte prefix still fails, so the length must match exactly.
  EXPECT_FALSE(reset.verify(cid, std::span<const std::uint8_t>(token).first(31)));
  // A freshly generated key differs from the fixed one, so it must reject the token.
  const ResetKey other = ResetKey::generate();
  EXPECT_FALSE(other.verify(cid, token));
}

class TokenKeys : public ::testing::TestWithParam<Aead> {
 protected:
  // Every byte equals `seed`, so seeds 7 and 8 give two distinct keys.
  static std::array<std::uint8_t, 32> key_bytes(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    key.fill(seed);
    return key;
  }
};

TEST_P(TokenKeys, SealOpenRoundTripAndTamperDetection) {
  const TokenKey key(GetParam(), key_bytes(7));
  const TokenNonce nonce{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
  const std::vector<std::uint8_t> token = {'a', 'd', 'd', 'r', 0, 0, 1, 2, 3};

  std::vector<std::uint8_t> sealed = token;
  ASSERT_TRUE(key.seal(nonce, sealed));
  EXPECT_EQ(sealed.size(), token.size() + TokenKey::kOverhead);
  // The leading bytes no longer equal the plaintext, so seal encrypts in place rather than only
  // appending a tag.
  EXPECT_NE(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + token.size()), token);

  std::vector<std::uint8_t> opened = sealed;
  ASSERT_TRUE(key.open(nonce, opened));
  EXPECT_EQ(opened, token);

  // Every byte is covered: ciphertext, content type and tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::vector<std::uint8_t> altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_FALSE(key.open(nonce, altered)) << "byte " << i;
  }
  // Dropping the last byte cuts into the tag, so open must fail.
  std::vector<std::uint8_t> truncated(sealed.begin(), sealed.end() - 1);
  EXPECT_FALSE(key.open(nonce, truncated));
  std::vector<std::uint8_t> empty;
  // Input shorter than the overhead fails with the same authentication message.
  EXPECT_EQ(key.open(nonce, empty).error().to_string(), "token authentication failed");

  // Only the low 96 bits of the nonce take part.
  std::vector<std::uint8_t> copy = sealed;
  EXPECT_FALSE(key.open(TokenNonce{nonce.low ^ 1, nonce.high}, copy));
  copy = sealed;
  // XOR with 0xff flips bits 64..71, which lie inside the 96 bits, so open fails.
  EXPECT_FALSE(key.open(TokenNonce{nonce.low, nonce.high ^ 0xff}, copy));
  copy = sealed;
  // The top byte of `high` is bits 120..127, above the 96 used, so the nonce is effectively
  // unchanged and open succeeds.
  EXPECT_TRUE(key.open(TokenNonce{nonce.low, nonce.high ^ 0xff00000000000000ULL}, copy));

  std::vector<std::uint8_t> other_key_copy = sealed;
  EXPECT_FALSE(TokenKey(GetParam(), key_bytes(8)).open(nonce, other_key_copy));

  std::vector<std::uint8_t> empty_token;
  // An empty token seals to exactly the overhead and opens back to empty.
  ASSERT_TRUE(key.seal(nonce, empty_token));
  EXPECT_EQ(empty_token.size(), TokenKey::kOverhead);
  ASSERT_TRUE(key.open(nonce, empty_token));
  EXPECT_TRUE(empty_token.empty());
}

INSTANTIATE_TEST_SUITE_P(EachAead, TokenKeys,
                         ::testing::Values(Aead::Aes128Gcm, Aead::Aes256Gcm, Aead::Chacha20Poly1305));

TEST(TokenKey, TakesTheProvidersFirstSuite) {
  EXPECT_EQ(TokenKey::generate(quic::tls::CryptoProvider::standard())->aead(), Aead::Aes256Gcm);
  quic::tls::CryptoProvider chacha_first = quic::tls::CryptoProvider::standard();
  chacha_first.cipher_suites = {quic::tls::CipherSuite::Chacha20Poly1305Sha256,
                                quic::tls::CipherSuite::Aes128GcmSha256};
  EXPECT_EQ(TokenKey::generate(chacha_first)->aead(), Aead::Chacha20Poly1305);
  // A provider with no cipher suites yields no key.
  EXPECT_FALSE(TokenKey::generate(quic::tls::CryptoProvider{}));

  // Two generated keys differ.
  const auto a = TokenKey::generate(quic::tls::CryptoProvider::standard());
  const auto b = TokenKey::generate(quic::tls::CryptoProvider::standard());
  std::vector<std::uint8_t> data = {1, 2, 3};
  // Both use the default nonce, so the failure can come only from the two keys differing.
  ASSERT_TRUE(a->seal({}, data));
  EXPECT_FALSE(b->open({}, data));
}

// Reads two hex digits at a time; a trailing odd digit is ignored.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Known answers from an independent AEAD implementation: "token" + 0x17
// sealed with additional data 17 03 03 00 16 (the record header), key bytes
// 00..1f, nonce 01..0c (the little-endian low 96 bits of the token nonce).
TEST(TokenKey, SealedLayoutIsOneApplicationDataRecord) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  // Only the low four bytes of `high` (09..0c) reach the nonce; its top four bytes lie outside the
  // 96 bits.
  const TokenNonce nonce{0x0807060504030201ULL, 0x100f0e0d0c0b0a09ULL};
  const std::vector<std::pair<Aead, std::string_view>> cases = {
      {Aead::Aes128Gcm, "726a03435de2251a42b2e010ce52176f754eb0034423"},
      {Aead::Aes256Gcm, "718531b0828390331aac1edcc04f7a46f4f185becd4e"},
      {Aead::Chacha20Poly1305, "10e72f0f67458c8aab51115c4b1cdd1a7d440cbdd4ef"},
  };
  // Each expected string is 22 bytes: the 5 token bytes plus one content-type byte, followed by a
  // 16-byte tag. So the overhead is 17.
  for (const auto& [aead, expected] : cases) {
    std::vector<std::uint8_t> data = {'t', 'o', 'k', 'e', 'n'};
    ASSERT_TRUE(TokenKey(aead, key).seal(nonce, data));
    // The AEAD is printed as an int to tell which case failed.
    EXPECT_EQ(data, from_hex(expected)) << static_cast<int>(aead);
  }
}

}  // namespace
}  // namespace varn::tls
