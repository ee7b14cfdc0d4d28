/*
 * Checks the Ed25519 point helpers. has_small_order is tried against a fixed list of encodings and
 * against random points from libsodium. is_valid_point is tried against a fixed encoding and
 * against freshly generated libsodium public keys. sodium_init runs before any libsodium random
 * helper is used.
 */
#include "varn-base/src/ed25519_point.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "varn-base/src/hex.hpp"

namespace varn::ed25519 {
namespace {

// A failed decode records a test failure without stopping the test, and the caller still tests the
// array.
std::array<std::uint8_t, 32> from_hex(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  EXPECT_TRUE(hex::decode_into(text, out)) << text;
  return out;
}

// Verification must not depend on libsodium's own small-order list, so the
// list here is checked on its own: every encoding of the eight points, and
// nothing else.
TEST(Ed25519Point, SmallOrderListCoversEveryEncoding) {
  const std::string_view small[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0000000000000000000000000000000000000000000000000000000000000080",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
      // y = p and y = p + 1, which reduce to 0 and 1
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (std::string_view text : small) EXPECT_TRUE(has_small_order(from_hex(text))) << text;

  const std::string_view not_small[] = {
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
      "0200000000000000000000000000000000000000000000000000000000000000",
      "27e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // Three of these differ from a flagged encoding in one byte only, so the check cannot be
  // matching loosely.
  for (std::string_view text : not_small) EXPECT_FALSE(has_small_order(from_hex(text))) << text;

  // Random points of prime order never are.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 100; ++i) {
    std::array<std::uint8_t, 32> point;
    crypto_core_ed25519_random(point.data());
    EXPECT_FALSE(has_small_order(point));
  }
}

// The fixed encoding must be valid, then each of 100 fresh key-pair public keys. A failing key is
// printed in hex so it can be reproduced.
TEST(Ed25519Point, BasePointAndDerivedKeysAreValid) {
  EXPECT_TRUE(is_valid_point(
      from_hex("5866666666666666666666666666666666666666666666666666666666666666")));
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 100; ++i) {
    std::array<std::uint8_t, 32> public_key;
    std::array<std::uint8_t, 64> secret_key;
    crypto_sign_ed25519_keypair(public_key.data(), secret_key.data());
    EXPECT_TRUE(is_valid_point(public_key)) << hex::encode(public_key);
  }
}

}  // namespace
}  // namespace varn::ed25519
