/*
 * Checks the base32 codec against the RFC 4648 vectors in the standard and extended-hex alphabets,
 * with and without padding. It also round-trips random bytes of every length from 0 to 69. Each
 * malformed input is pinned to the error kind and position the unpadded decoder reports. With no
 * alphabet or padding given, encode uses the standard alphabet without padding, and
 * decode_unpadded takes no '=' at all.
 */
#include "varn-base/src/base32.hpp"

#include <gtest/gtest.h>

#include <random>

namespace varn::base32 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// RFC 4648 section 10.
struct Vector {
  std::string_view input;
  std::string_view standard;
  std::string_view extended_hex;
};
constexpr Vector kVectors[] = {
    {"", "", ""},
    {"f", "MY======", "CO======"},
    {"fo", "MZXQ====", "CPNG===="},
    {"foo", "MZXW6===", "CPNMU==="},
    {"foob", "MZXW6YQ=", "CPNMUOG="},
    {"fooba", "MZXW6YTB", "CPNMUOJ1"},
    {"foobar", "MZXW6YTBOI======", "CPNMUOJ1E8======"},
};

// Cuts at the first '=', so "MY======" becomes "MY". Text with no '=' is kept whole, since find
// returns npos and substr then takes everything.
std::string without_padding(std::string_view text) {
  return std::string(text.substr(0, text.find('=')));
}

TEST(Base32, Rfc4648VectorsInBothAlphabets) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(std::string(v.input));
    const auto input = bytes_of(v.input);
    EXPECT_EQ(encode(input, Alphabet::Standard, Padding::Pad), v.standard);
    EXPECT_EQ(encode(input, Alphabet::ExtendedHex, Padding::Pad), v.extended_hex);
    // The defaults match the padded vector with its run of '=' removed.
    EXPECT_EQ(encode(input), without_padding(v.standard));
    EXPECT_EQ(encode(input, Alphabet::ExtendedHex), without_padding(v.extended_hex));

    auto standard = decode_unpadded(without_padding(v.standard));
    ASSERT_TRUE(standard);
    EXPECT_EQ(*standard, input);
    auto extended = decode_unpadded(without_padding(v.extended_hex), Alphabet::ExtendedHex);
    ASSERT_TRUE(extended);
    EXPECT_EQ(*extended, input);
  }
}

TEST(Base32, RoundTripsRandomBytes) {
  std::mt19937 rng(7);
  for (std::size_t length = 0; length < 70; ++length) {
    std::vector<std::uint8_t> data(length);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    for (auto alphabet : {Alphabet::Standard, Alphabet::ExtendedHex}) {
      const std::string text = encode(data, alphabet);
      // Unpadded length is ceil(8n/5): 1 byte gives (8+4)/5 = 2 characters and 5 bytes give 8.
      // decoded_length must invert this for every length the encoder produces.
      EXPECT_EQ(text.size(), (length * 8 + 4) / 5);
      EXPECT_EQ(decoded_length(text.size()), length);
      auto decoded = decode_unpadded(text, alphabet);
      ASSERT_TRUE(decoded) << text;
      EXPECT_EQ(*decoded, data);
    }
  }
}

// Length is judged before characters. Lengths of 1, 3 or 6 mod 8 fail at position 0 even when the
// characters are bad. A bad character reports its own index. Leftover bits that are not zero
// report position 0: "MZ" holds 10 bits, one byte plus 2 spare bits, and 'Z' sets those spare
// bits.
TEST(Base32, DecoderTellsTheFaultsApart) {
  struct Case {
    std::string_view text;
    Alphabet alphabet;
    CodecErrorKind kind;
    std::size_t position;
  };
  const Case cases[] = {
      // Lengths no encoder produces, even when the characters are bad too.
      {"M", Alphabet::Standard, CodecErrorKind::InvalidLength, 0},
      {"MZX", Alphabet::Standard, CodecErrorKind::InvalidLength, 0},
      {"MZXW6Y", Alphabet::Standard, CodecErrorKind::InvalidLength, 0},
      {"MZXW6YTBO", Alphabet::Standard, CodecErrorKind::InvalidLength, 0},
      {"!!!", Alphabet::Standard, CodecErrorKind::InvalidLength, 0},
      // Bad characters: lower case, padding, digits outside the alphabet.
      {"my", Alphabet::Standard, CodecErrorKind::InvalidCharacter, 0},
      {"MZXq", Alphabet::Standard, CodecErrorKind::InvalidCharacter, 3},
      {"MY======", Alphabet::Standard, CodecErrorKind::InvalidCharacter, 2},
      {"M1", Alphabet::Standard, CodecErrorKind::InvalidCharacter, 1},
      {"MW", Alphabet::ExtendedHex, CodecErrorKind::InvalidCharacter, 1},
      // The last character carries bits beyond the last byte.
      {"MZ", Alphabet::Standard, CodecErrorKind::NonZeroTrailingBits, 0},
      {"MZXR", Alphabet::Standard, CodecErrorKind::NonZeroTrailingBits, 0},
      {"CP", Alphabet::ExtendedHex, CodecErrorKind::NonZeroTrailingBits, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto decoded = decode_unpadded(c.text, c.alphabet);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().position(), c.position);
  }
}

// ASCII letters are raised, while the non-ASCII bytes after them are left unchanged.
TEST(Base32, AsciiUpperLeavesOtherBytesAlone) {
  EXPECT_EQ(to_ascii_upper("abz-AZ09\xc3\xa9"), "ABZ-AZ09\xc3\xa9");
}

}  // namespace
}  // namespace varn::base32
