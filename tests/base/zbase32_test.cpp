#include "varn-base/src/zbase32.hpp"

#include <gtest/gtest.h>

#include <random>

namespace varn::zbase32 {
namespace {

// Packs a string of '0' and '1' into bytes, most significant bit first.
std::vector<std::uint8_t> pack_bits(std::string_view bits) {
  std::vector<std::uint8_t> out((bits.size() + 7) / 8);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

// The examples of the z-base-32 design document; the 20- and 30-bit rows
// there do not follow from its own alphabet, these do.
TEST(ZBase32, DesignDocumentExamples) {
  struct Example {
    std::string_view bits;
    std::string_view text;
  };
  const Example examples[] = {
      {"0", "y"},
      {"1", "o"},
      {"01", "e"},
      {"11", "a"},
      {"0000000000", "yy"},
      {"1000000010", "on"},
      {"10001011100010001000", "tqre"},
      {"111100001011111111000111", "6n9hq"},
      {"110101000111101000000100", "4t7ye"},
      {"111101010101011110111101000011", "6im54d"},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(std::string(e.bits));
    const auto packed = pack_bits(e.bits);
    EXPECT_EQ(encode_bits(packed, e.bits.size()), e.text);
    if (e.bits.size() % 8 == 0) {
      EXPECT_EQ(encode(packed), e.text);
      auto decoded = decode(e.text);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(*decoded, packed);
    }
  }
}

TEST(ZBase32, EncodeBitsIgnoresBitsPastTheCount) {
  const std::uint8_t all_ones[] = {0xff, 0xff};
  EXPECT_EQ(encode_bits(all_ones, 3), "h");     // 11100
  EXPECT_EQ(encode_bits(all_ones, 100), "999o");  // clamped to 16 bits
}

TEST(ZBase32, RoundTripsRandomBytes) {
  std::mt19937 rng(11);
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<std::uint8_t> data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    const std::string text = encode(data);
    EXPECT_EQ(text.size(), (length * 8 + 4) / 5);
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, data);
  }
}

TEST(ZBase32, DecodeKeepsWholeBytesOnly) {
  // 'o' is 10000: one character is less than a byte, and the bits after the
  // last whole byte are not checked.
  auto one_char = decode("o");
  ASSERT_TRUE(one_char);
  EXPECT_TRUE(one_char->empty());
  const std::vector<std::uint8_t> ff = {0xff};
  EXPECT_EQ(encode(ff), "9h");  // 11111 111 00
  for (std::string_view text : {"9h", "96", "99"}) {  // spare bits 00, 10, 11
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, ff) << text;
  }
}

TEST(ZBase32, RejectsCharactersOutsideTheAlphabet) {
  struct Case {
    std::string_view text;
    std::size_t position;
  };
  // 0, l, v and 2 are left out of the alphabet; upper case is not in it.
  const Case cases[] = {{"0", 0}, {"yyl", 2}, {"v", 0}, {"y2", 1}, {"Y", 0}, {"yy=", 2}};
  for (const auto& c : cases) {
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().kind(), CodecErrorKind::InvalidCharacter);
    EXPECT_EQ(decoded.error().position(), c.position);
  }
}

}  // namespace
}  // namespace varn::zbase32
