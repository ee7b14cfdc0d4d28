/*
 * Tests the hex codec. Output is lower case, high nibble first. All 256 byte values round-trip.
 * Upper-case letters are read only with Letters::Any. Errors carry a kind and an offset.
 * decode_into needs text exactly twice the target's size.
 */
#include "varn-base/src/hex.hpp"

#include <gtest/gtest.h>

#include <array>

namespace varn::hex {
namespace {

std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(Hex, EncodesLowerCaseHighNibbleFirst) {
  EXPECT_EQ(encode({}), "");
  EXPECT_EQ(encode(bytes_of({0x00, 0x0f, 0xa5, 0xff, 0x10})), "000fa5ff10");
}

TEST(Hex, DecodesWhatItEncodes) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  auto decoded = decode(encode(all));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, all);
}

TEST(Hex, UpperCaseOnlyWhenAsked) {
  // By default only lower-case letters are digits, so 'A' at offset 2 fails. Letters::Any reads it
  // as 0xa.
  auto strict = decode("00Ab");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), CodecErrorKind::InvalidCharacter);
  EXPECT_EQ(strict.error().position(), 2u);
  EXPECT_EQ(strict.error().to_string(), "invalid character at offset 2");

  auto relaxed = decode("00Ab", Letters::Any);
  ASSERT_TRUE(relaxed);
  EXPECT_EQ(*relaxed, bytes_of({0x00, 0xab}));
}

// Even with Letters::Any, an odd length fails at position 0 before characters are looked at, so
// "abc" is a length error. Otherwise the first non-digit's offset is given: a space, the 'x' of a
// prefix, an embedded NUL or a non-ASCII byte.
TEST(Hex, RejectsMalformedText) {
  struct Case {
    std::string_view text;
    CodecErrorKind kind;
    std::size_t position;
  };
  const Case cases[] = {
      {"0", CodecErrorKind::InvalidLength, 0},
      {"abc", CodecErrorKind::InvalidLength, 0},
      {"0g", CodecErrorKind::InvalidCharacter, 1},
      {"g0", CodecErrorKind::InvalidCharacter, 0},
      {"00 1", CodecErrorKind::InvalidCharacter, 2},
      {"0x12", CodecErrorKind::InvalidCharacter, 1},
      {std::string_view("00\0a", 4), CodecErrorKind::InvalidCharacter, 2},
      {"\xc3\xa9", CodecErrorKind::InvalidCharacter, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = decode(c.text, Letters::Any);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().position(), c.position);
  }
}

// A 2-byte target takes exactly 4 characters. 3 characters fail on length, and so do 2 and 6,
// though those would be valid hex for other sizes.
TEST(Hex, DecodeIntoNeedsTheExactLength) {
  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(decode_into("beef", out));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xbe, 0xef}));
  for (std::string_view text : {"bee", "be", "beef00"}) {
    auto result = decode_into(text, out);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().kind(), CodecErrorKind::InvalidLength) << text;
  }
}

}  // namespace
}  // namespace varn::hex
