/*
 * Checks the unpadded URL-safe base64 codec: the RFC 4648 vectors with padding stripped, '-' and
 * '_' in place of '+' and '/', round trips of random bytes from 0 to 69 long, and each refusal's
 * kind and position.
 */
#include "varn-base/src/base64url.hpp"

#include <gtest/gtest.h>

#include <random>

namespace varn::base64url {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST(Base64Url, Rfc4648VectorsWithoutPadding) {
  struct Vector {
    std::string_view input;
    std::string_view text;
  };
  const Vector vectors[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
                            {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
                            {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(encode(bytes_of(v.input)), v.text);
    auto decoded = decode(v.text);
    ASSERT_TRUE(decoded) << v.text;
    EXPECT_EQ(*decoded, bytes_of(v.input));
  }
}

// The bytes fb ff bf split into the six-bit groups 62, 63, 62, 63, so the text uses only the two
// URL-safe characters.
TEST(Base64Url, UsesTheUrlSafeCharacters) {
  const std::vector<std::uint8_t> data = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(encode(data), "-_-_");
  EXPECT_EQ(*decode("-_-_"), data);
}

TEST(Base64Url, RoundTripsRandomBytes) {
  std::mt19937 rng(3);
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<std::uint8_t> data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    const std::string text = encode(data);
    // Unpadded length is ceil(4n/3): 1 byte gives 2 characters, 2 bytes give 3 and 3 bytes give 4.
    EXPECT_EQ(text.size(), (length * 4 + 2) / 3);
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, data);
  }
}

// A length of 1 mod 4 fails at position 0. '=', '+', '/' and a space fail at their index. "Zh" and
// "Zm9" fail because their last character sets bits past the final byte.
TEST(Base64Url, DecoderIsStrict) {
  struct Case {
    std::string_view text;
    CodecErrorKind kind;
    std::size_t position;
  };
  const Case cases[] = {
      {"Z", CodecErrorKind::InvalidLength, 0},
      {"Zm9vY", CodecErrorKind::InvalidLength, 0},
      {"Zg==", CodecErrorKind::InvalidCharacter, 2},
      {"+/8", CodecErrorKind::InvalidCharacter, 0},
      {"Zm9 ", CodecErrorKind::InvalidCharacter, 3},
      {"Zh", CodecErrorKind::NonZeroTrailingBits, 0},
      {"Zm9", CodecErrorKind::NonZeroTrailingBits, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = decode(c.text);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().position(), c.position);
  }
}

}  // namespace
}  // namespace varn::base64url
