/*
 * Tests the mapping between an endpoint's public key and a TLS server name, which is one
 * 52-character key label followed by ".varn.invalid". Encoding gives lower case only. Decoding
 * accepts either letter case in the key label, but not in the suffix. Each malformed shape listed
 * below decodes to nothing, from a wrong label count to a key that is no curve point.
 */
#include "varn/src/tls/server_name.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "varn-base/src/key.hpp"

namespace varn::tls {
namespace {

// The Ed25519 base point (y = 4/5) is a valid key with known bytes.
std::array<std::uint8_t, 32> base_point_bytes() {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(0x66);
  bytes[0] = 0x58;
  return bytes;
}

constexpr std::string_view kBasePointLabel = "b1j6cpj6cpj6cpj6cpj6cpj6cpj6cpj6cpj6cpj6cpj6cpj6cpj0";

EndpointId base_point() { return *PublicKey::from_bytes(base_point_bytes()); }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ServerName, EncodesAsLowerCaseExtendedHexBase32) {
  // The expected name is the label followed by the fixed suffix, with no other separator or
  // prefix.
  EXPECT_EQ(encode_server_name(base_point()), std::string(kBasePointLabel) + ".varn.invalid");
}

TEST(ServerName, RoundTripsRandomIds) {
  for (int i = 0; i < 64; ++i) {
    const EndpointId id = SecretKey::generate().public_key();
    const std::string name = encode_server_name(id);
    // Each random id gives a name of the same fixed length, so the substr(0, 52) below always cuts
    // exactly the key label.
    ASSERT_EQ(name.size(), kServerNameLength);
    EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    })) << name;
    EXPECT_EQ(decode_server_name(name), id) << name;
    // Upper-casing only the key label must give back the same id; the suffix stays lower case
    // because an upper-case suffix is refused below.
    EXPECT_EQ(decode_server_name(upper(name.substr(0, 52)) + ".varn.invalid"), id) << name;
  }
}

TEST(ServerName, DecodesEitherLetterCaseOfTheKeyLabel) {
  const std::string label(kBasePointLabel);
  std::string mixed = label;
  // Upper-cases every even index, so the letters alternate in case; toupper leaves the digits as
  // they are.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  EXPECT_EQ(decode_server_name(upper(label) + ".varn.invalid"), base_point());
  EXPECT_EQ(decode_server_name(mixed + ".varn.invalid"), base_point());
}

TEST(ServerName, RefusesEverythingElse) {
  const std::string label(kBasePointLabel);
  std::string trailing_bits = label;
  trailing_bits.back() = '1';  // 52 characters hold 260 bits: the last 4 must be zero
  const std::string not_a_point = "0800000000000000000000000000000000000000000000000000";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"trailing dot", label + ".varn.invalid."},
      {"four labels", "x." + label + ".varn.invalid"},
      {"two labels", label + ".invalid"},
      {"one label", label},
      {"empty", ""},
      {"upper-case varn", label + ".VARN.invalid"},
      {"upper-case invalid", label + ".varn.INVALID"},
      {"mixed-case invalid", label + ".varn.Invalid"},
      {"other domain", label + ".varn.example"},
      {"51 characters", label.substr(0, 51) + ".varn.invalid"},
      {"53 characters", label + "0.varn.invalid"},
      {"non-zero trailing bits", trailing_bits + ".varn.invalid"},
      {"standard base32 alphabet", "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA.varn.invalid"},
      {"padding", label + "====.varn.invalid"},
      {"not a curve point", not_a_point + ".varn.invalid"},
      {"empty key label", ".varn.invalid"},
  };
  // Each case must decode to an empty result; the case name and the name are streamed, so a
  // failure shows which one was accepted.
  for (const auto& [what, name] : cases) EXPECT_FALSE(decode_server_name(name)) << what << ": " << name;
}

}  // namespace
}  // namespace varn::tls
