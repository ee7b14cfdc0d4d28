/*
 * Tests the Ed25519 key types: SecretKey derives a PublicKey and signs, and PublicKey parses from
 * hex, base32, z-base-32 or raw bytes and verifies. The RFC 8032 vectors pin key derivation and
 * exact signature bytes. The text tests check each accepted form, and the error kind and message
 * for each rejection. The point tests check which 32-byte encodings count as keys, against
 * hand-picked cases and against libsodium. The signing tests build forgeries with libsodium
 * primitives and show that verification refuses an unreduced S, a small-order R and a small-order
 * key.
 */
#include "varn-base/src/key.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "varn-base/src/base32.hpp"
#include "varn-base/src/hex.hpp"
#include "varn-base/src/zbase32.hpp"

namespace varn {
namespace {

// Decodes exactly N bytes into a zero-filled array. If the text does not decode, the failure is
// recorded against that text and the test keeps running.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(hex::decode_into(text, out)) << text;
  return out;
}

// On bad text it records a failure and returns an empty vector. An empty hex string decodes to an
// empty message, which TEST 1 relies on.
std::vector<std::uint8_t> vector_from_hex(std::string_view text) {
  auto decoded = hex::decode(text);
  EXPECT_TRUE(decoded) << text;
  return decoded ? *decoded : std::vector<std::uint8_t>{};
}

// Used only with texts that are expected to parse. The EXPECT labels the failing text if one does
// not.
PublicKey key_from_hex(std::string_view text) {
  auto key = PublicKey::parse(text);
  EXPECT_TRUE(key) << text;
  return *key;
}

// RFC 8032 section 7.1.
struct Rfc8032Vector {
  std::string_view name;
  std::string_view secret;
  std::string_view public_key;
  std::string_view message;
  std::string_view signature;
};
// Each secret is a 32-byte seed. The message is hex and may be empty. The 64-byte signature is R
// followed by S, split across two string literals.
constexpr Rfc8032Vector kRfc8032[] = {
    {"TEST 1",
     "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
     "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2",
     "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
     "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3",
     "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
     "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024",
     "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98"
     "fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e23fb1433ddf73be84d8"
     "79de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
     "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc"
     "1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4fe"
     "ba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
     "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbef"
     "efd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7"
     "aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
     "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2"
     "d17ba70eb6248e594e1a2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24"
     "554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
     "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc"
     "2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2cf65bd92dd597b07"
     "07e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
     "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51a"
     "ddd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429e"
     "c96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
     "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c"
     "42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8"
     "ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
     "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08"
     "d78ff4ef5d63653a65040cf9bfd4aca7984a74d37145986780fc0b16ac451649"
     "de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
     "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a3"
     "2ef5b52a1ecc820e308aa342721aac0943bf6686b64b2579376504ccc493d97e"
     "6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
     "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b5"
     "0d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1"
     "369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
     "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c"
     "0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350"
     "aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)",
     "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b589"
     "09351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
};

// TEST 1's public key, its base32 and z-base-32 forms.
constexpr std::string_view kKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Upper-case base32 with no padding. 32 bytes are 256 bits, which need ceil(256 / 5) = 52
// characters, so the last character carries 4 bits past the key.
constexpr std::string_view kKeyBase32 = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA";
// The same 32 bytes in the z-base-32 alphabet, also 52 characters, all lower case.
constexpr std::string_view kKeyZ32 = "47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy";

// y = 2 has no x on the curve.
constexpr std::string_view kNotAPoint =
    "0200000000000000000000000000000000000000000000000000000000000000";

// The eight points of order 1, 2, 4 and 8.
constexpr std::string_view kSmallOrder[] = {
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
};

// Ed25519 signing is deterministic, so each signature must match the vector byte for byte.
// to_string must give lower-case hex exactly as the vector writes it.
TEST(Rfc8032, KeysAndSignaturesMatchTheVectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(std::string(v.name));
    const auto secret = SecretKey::from_bytes(array_from_hex<32>(v.secret));
    const auto message = vector_from_hex(v.message);
    EXPECT_EQ(secret.public_key().to_string(), v.public_key);
    const Signature signature = secret.sign(message);
    EXPECT_EQ(hex::encode(signature.bytes()), v.signature);

    const PublicKey key = key_from_hex(v.public_key);
    EXPECT_TRUE(key.verify(message, Signature::from_bytes(array_from_hex<64>(v.signature))));
  }
}

// fmt_short is the first 10 hex digits, which is the first 5 bytes.
TEST(PublicKeyText, CanonicalShortDebugAndZ32Forms) {
  const PublicKey key = key_from_hex(kKeyHex);
  EXPECT_EQ(key.to_string(), kKeyHex);
  EXPECT_EQ(key.fmt_short(), "d75a980182");
  EXPECT_EQ(key.fmt_short(), key.to_string().substr(0, 10));
  EXPECT_EQ(key.debug(), "PublicKey(" + std::string(kKeyHex) + ")");
  EXPECT_EQ(key.to_z32(), kKeyZ32);
}

// parse accepts base32 in any letter case. z-base-32 is not accepted by parse and goes through
// from_z32 instead.
TEST(PublicKeyText, ParsesEveryAcceptedForm) {
  const PublicKey key = key_from_hex(kKeyHex);
  std::string lower(kKeyBase32);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string mixed(kKeyBase32);
  // Lower-cases the characters at even positions only, so the text alternates upper and lower
  // case.
  for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];

  for (std::string_view text : {kKeyBase32, std::string_view(lower), std::string_view(mixed)}) {
    auto parsed = PublicKey::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, key) << text;
  }
  auto from_z32 = PublicKey::from_z32(kKeyZ32);
  ASSERT_TRUE(from_z32);
  EXPECT_EQ(*from_z32, key);
}

// Four round trips per random key. Every z-base-32 form of a 32-byte key is 52 characters long.
TEST(PublicKeyText, RoundTripsGeneratedKeys) {
  for (int i = 0; i < 50; ++i) {
    const PublicKey key = SecretKey::generate().public_key();
    EXPECT_EQ(*PublicKey::parse(key.to_string()), key);
    EXPECT_EQ(*PublicKey::from_z32(key.to_z32()), key);
    EXPECT_EQ(*PublicKey::parse(base32::encode(key.bytes())), key);
    EXPECT_EQ(*PublicKey::from_bytes(key.bytes()), key);
    EXPECT_EQ(key.to_z32().size(), 52u);
  }
}

// The cases show that parse picks its decoder by length alone: 64 characters go to hex, 52 go to
// base32, and any other length gives InvalidLength. So 40 bytes of base32 (64 characters) fail as
// hex, and z-base-32 text (52 characters) fails as base32.
TEST(PublicKeyText, RejectsBadTextWithItsReason) {
  std::string upper_hex(kKeyHex);
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_base32(kKeyBase32);
  // '1' is not in the base32 alphabet, which uses A to Z and 2 to 7.
  bad_base32[10] = '1';
  std::string trailing_bits(kKeyBase32);
  // 'B' has the value 1, so it sets the lowest of the 4 spare bits. That makes the text
  // non-canonical even though its 256 key bits are unchanged.
  trailing_bits.back() = 'B';  // the last character's low bits are past byte 32

  struct Case {
    std::string name;
    std::string text;
    KeyParseErrorKind kind;
    std::string_view message;
  };
  const Case cases[] = {
      {"upper-case hex", upper_hex, KeyParseErrorKind::FailedToDecodeHex,
       "failed to decode hex string"},
      {"64 characters of base32", base32::encode(std::vector<std::uint8_t>(40, 0x5a)),
       KeyParseErrorKind::FailedToDecodeHex, "failed to decode hex string"},
      {"hex with a space", std::string(kKeyHex.substr(0, 63)) + " ",
       KeyParseErrorKind::FailedToDecodeHex, "failed to decode hex string"},
      {"63 hex digits", std::string(kKeyHex.substr(0, 63)), KeyParseErrorKind::InvalidLength,
       "invalid length"},
      {"65 hex digits", std::string(kKeyHex) + "0", KeyParseErrorKind::InvalidLength,
       "invalid length"},
      {"empty", "", KeyParseErrorKind::InvalidLength, "invalid length"},
      {"51 base32 characters", std::string(kKeyBase32.substr(0, 51)),
       KeyParseErrorKind::InvalidLength, "invalid length"},
      {"padded base32", std::string(kKeyBase32) + "====", KeyParseErrorKind::InvalidLength,
       "invalid length"},
      {"base32 with a bad character", bad_base32, KeyParseErrorKind::FailedToDecodeBase32,
       "failed to decode base32 string"},
      {"base32 with trailing bits", trailing_bits, KeyParseErrorKind::FailedToDecodeBase32,
       "failed to decode base32 string"},
      {"z-base-32 text", std::string(kKeyZ32), KeyParseErrorKind::FailedToDecodeBase32,
       "failed to decode base32 string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PublicKey::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), c.kind);
    EXPECT_EQ(parsed.error().to_string(), c.message);
  }
}

// from_z32 checks characters before length. Wrong lengths, including empty text, give
// InvalidKeyData rather than InvalidLength. For example, 51 characters plus '0' fails to decode,
// while the same 51 characters alone fail as key data.
TEST(PublicKeyText, Z32RejectsBadCharactersAndWrongLengths) {
  struct Case {
    std::string text;
    KeyParseErrorKind kind;
  };
  std::string upper(kKeyZ32);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {upper, KeyParseErrorKind::FailedToDecodeBase32},
      {std::string(kKeyZ32.substr(0, 51)) + "0", KeyParseErrorKind::FailedToDecodeBase32},
      {std::string(kKeyZ32.substr(0, 51)), KeyParseErrorKind::InvalidKeyData},
      {std::string(kKeyZ32) + "y", KeyParseErrorKind::InvalidKeyData},
      {"", KeyParseErrorKind::InvalidKeyData},
      {std::string(kKeyHex), KeyParseErrorKind::FailedToDecodeBase32},  // '0' is not z32
  };
  for (const auto& c : cases) {
    auto parsed = PublicKey::from_z32(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), c.kind) << c.text;
  }
}

// Every entry point ends in the same point check. An encoding that is not a curve point gives
// InvalidKeyData with one message, whatever the text form or case.
TEST(PublicKeyPoint, InvalidPointFailsFromEveryEntry) {
  const auto bytes = array_from_hex<32>(kNotAPoint);
  const Result<PublicKey, KeyParseError> results[] = {
      PublicKey::from_bytes(bytes),
      PublicKey::parse(kNotAPoint),
      PublicKey::parse(base32::encode(bytes)),
      PublicKey::parse(base32::to_ascii_upper(base32::encode(bytes))),
      PublicKey::from_z32(zbase32::encode(bytes)),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), KeyParseErrorKind::InvalidKeyData);
    EXPECT_EQ(result.error().to_string(), "data is not a valid public key");
  }
}

// Unlike parse, from_bytes reports a wrong length as InvalidKeyData.
TEST(PublicKeyPoint, FromBytesNeedsExactly32Bytes) {
  const auto good = vector_from_hex(kKeyHex);
  for (std::size_t length : {0u, 1u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> bytes(good.begin(), good.end());
    // Truncates the valid key, or pads it with zero bytes, to the length under test.
    bytes.resize(length, 0);
    auto key = PublicKey::from_bytes(bytes);
    ASSERT_FALSE(key) << length;
    EXPECT_EQ(key.error().kind(), KeyParseErrorKind::InvalidKeyData);
  }
}

// Small-order points parse as keys; RejectsSmallOrderKey shows that verify refuses them. Encodings
// whose y is not fully reduced, or whose sign bit is set on an x of zero, are refused.
TEST(PublicKeyPoint, SmallOrderPointsAreKeysButNonCanonicalOnesAreNot) {
  for (std::string_view text : kSmallOrder) {
    EXPECT_TRUE(PublicKey::parse(text)) << text;
  }
  const std::string_view rejected[] = {
      // y = p and y = p + 1: the points y = 0 and y = 1 written non-canonically
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // y = p + 3 (a point when reduced) and the largest 255-bit value
      "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      // x = 0 (y = 1 and y = -1) with the sign bit set: "negative zero"
      "0100000000000000000000000000000000000000000000000000000000000080",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (std::string_view text : rejected) {
    auto key = PublicKey::parse(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error().kind(), KeyParseErrorKind::InvalidKeyData) << text;
  }
}

// Random canonical encodings whose validity was worked out with plain integer
// arithmetic outside this code.
TEST(PublicKeyPoint, AgreesWithAnIndependentDecompression) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"676133992d3a3f22c21640ba6287afb38916f09f7d336bb89c9637cae6c95fd2", false},
      {"63dcae362676a92dd9915615f2b787adc6167850670a448e016c345cfdee8814", false},
      {"7684e6329b76fa0d5b2137f3ebb729bfca7198ecfb2df180a92d091c052b79af", false},
      {"d16b14ef6ca116244f9e01615422856733e6c9f90ea33671418b67d3c3205af0", true},
      {"b179ec0e21bdddb799c7bf269bf0681f181e244b2cfd2d6825ec35e18f51c57f", true},
      {"cc3bd8411edbd25c2fad1280490295d50c5637606656d2cf66626ad05e88172e", true},
      {"e109ec5fb8db66c5713a4fdaa739a7b84f1bdfb0b85037c3cfb6acb63f624b70", true},
      {"c0f514e1706bf6e84111804be8afdf52c97a8820eee5416ee14a68f7a8d39c28", true},
      {"4861adad9adcfc9eaab670316156e3325801aa5ab14bf6d931e4aaaa2bcaa342", false},
      {"a86abec0ddb43b68dcdc58a866001c80883300854ff3acfabffd2a82c8ce71ee", true},
      {"3443bfd9bd6a778f87a09ec4a1d4c39bc44933bd05ff1ace4e139408f60e6a4c", true},
      {"5ef88ea0f2b596934b31c119fdddcb6566ca2c43755420e021e672ded9b1b363", true},
      {"6b8ff4b72d5c4035467692d8e3b3612fd3e9efff7a92e4a0e3ea79aa2bfa1388", true},
      {"3dff7585031d54cb7e1255a7bb0191ae8846a203955169422a2296eb0c65090c", true},
      {"57823a8ec14a28d6700eb2c66a3ace301d7c2b4546a85d128feb32c68f2cb35a", false},
      {"a7f5d08814bead1db920d323268b1608c283a5612a5adec8b73b9d9bc2f79c29", false},
  };
  // parse takes the 64-character hex path, so each result reflects only the point-decompression
  // check.
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(PublicKey::parse(c.bytes)), c.valid) << c.bytes;
  }
}

// Every point libsodium calls valid (it also demands prime order) is a key,
// and so is every prime-order point plus a small-order one.
TEST(PublicKeyPoint, AcceptsWhatLibsodiumAcceptsAndMixedOrderPoints) {
  // libsodium must be initialised before randombytes_buf and the crypto_core calls. It returns 1
  // if it was already initialised, which passes.
  ASSERT_GE(sodium_init(), 0);
  for (int i = 0; i < 200; ++i) {
    std::array<std::uint8_t, 32> bytes;
    randombytes_buf(bytes.data(), bytes.size());
    // Most random bytes are not points libsodium accepts, so the first check runs only for those
    // that are.
    if (crypto_core_ed25519_is_valid_point(bytes.data())) {
      EXPECT_TRUE(PublicKey::from_bytes(bytes)) << hex::encode(bytes);
    }
    std::array<std::uint8_t, 32> prime_order, mixed;
    crypto_core_ed25519_random(prime_order.data());
    // i % 4 cycles through the last four small-order entries, so each is added to a prime-order
    // point 50 times.
    const auto torsion = array_from_hex<32>(kSmallOrder[4 + i % 4]);
    // crypto_core_ed25519_add returns 0 on success.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), prime_order.data(), torsion.data()), 0);
    EXPECT_TRUE(PublicKey::from_bytes(prime_order)) << hex::encode(prime_order);
    EXPECT_TRUE(PublicKey::from_bytes(mixed)) << hex::encode(mixed);
  }
}

// Ordering is byte-wise lexicographic: the leading bytes 3d, d7 and fc set the order a < b < c.
TEST(PublicKeyValue, EqualityOrderAndHashAreOverTheBytes) {
  const PublicKey a = key_from_hex(kRfc8032[1].public_key);  // 3d40...
  const PublicKey b = key_from_hex(kRfc8032[0].public_key);  // d75a...
  const PublicKey c = key_from_hex(kRfc8032[2].public_key);  // fc51...
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_EQ(b, key_from_hex(kKeyHex));
  EXPECT_NE(a, b);
  EXPECT_EQ(std::hash<PublicKey>{}(b), std::hash<PublicKey>{}(key_from_hex(kKeyHex)));

  // The duplicate b collapses, leaving 3. The map's first entry is the smallest key, a.
  std::unordered_set<EndpointId> set = {a, b, c, b};
  EXPECT_EQ(set.size(), 3u);
  std::map<EndpointId, int> ordered = {{c, 3}, {a, 1}, {b, 2}};
  EXPECT_EQ(ordered.begin()->second, 1);

  std::set<std::size_t> hashes;
  for (int i = 0; i < 100; ++i) hashes.insert(std::hash<PublicKey>{}(SecretKey::generate().public_key()));
  // Allowing up to 4 duplicates among 100 random keys checks that the hash spreads its input
  // without demanding that it never collides.
  EXPECT_GT(hashes.size(), 95u);
}

// Fixture built on the TEST 3 seed and a fixed nine-byte message. key_ is derived from secret_, so
// members must stay in this order.
class Signing : public ::testing::Test {
 protected:
  const SecretKey secret_ = SecretKey::from_bytes(array_from_hex<32>(kRfc8032[2].secret));
  const PublicKey key_ = secret_.public_key();
  const std::vector<std::uint8_t> message_ = {'v', 'a', 'r', 'n', ' ', 'p', 'i', 'n', 'g'};

  // An ASSERT in a void helper returns only from the helper. The EXPECTs are then skipped, but the
  // calling test continues.
  static void expect_invalid(const Result<void, SignatureError>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), SignatureErrorKind::InvalidSignature);
    EXPECT_EQ(result.error().to_string(), "Invalid signature");
  }
};

TEST_F(Signing, AnyFlippedBitFailsVerification) {
  const Signature signature = secret_.sign(message_);
  EXPECT_TRUE(key_.verify(message_, signature));
  EXPECT_EQ(secret_.sign(message_), signature);  // deterministic

  // Flips each of the 512 signature bits in turn. For example, bit 13 gives byte 1 and mask 0x20.
  for (std::size_t bit = 0; bit < 64 * 8; ++bit) {
    auto bytes = signature.bytes();
    bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    SCOPED_TRACE("signature bit " + std::to_string(bit));
    expect_invalid(key_.verify(message_, Signature::from_bytes(bytes)));
  }
  for (std::size_t bit = 0; bit < message_.size() * 8; ++bit) {
    auto message = message_;
    message[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    SCOPED_TRACE("message bit " + std::to_string(bit));
    expect_invalid(key_.verify(message, signature));
  }
  // The correct signature fails under an unrelated random key.
  expect_invalid(SecretKey::generate().public_key().verify(message_, signature));
}

// sign and verify take an empty span. A signature over no bytes must not verify a non-empty
// message.
TEST_F(Signing, EmptyMessageSignsAndVerifies) {
  const Signature signature = secret_.sign({});
  EXPECT_TRUE(key_.verify({}, signature));
  expect_invalid(key_.verify(message_, signature));
}

// S + L satisfies the verification equation as well as S does; only the
// reduced form is a signature.
TEST_F(Signing, RejectsAnUnreducedS) {
  const Signature signature = secret_.sign(message_);
  // Adds the little-endian kOrder into S, which is bytes 32 to 63 of the signature, byte by byte
  // with carry. R is left untouched.
  constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  auto bytes = signature.bytes();
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // Each sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1.
    const unsigned sum = bytes[32 + i] + kOrder[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);  // S < L < 2^253, so S + L fits
  expect_invalid(key_.verify(message_, Signature::from_bytes(bytes)));
}

// h = SHA-512(R || A || M) reduced mod L.
std::array<std::uint8_t, 32> challenge(std::span<const std::uint8_t> r, const PublicKey& key,
                                       std::span<const std::uint8_t> message) {
  // Hashes R, the key bytes and the message in that order into one 64-byte SHA-512 digest.
  // scalar_reduce then maps the digest to a 32-byte scalar.
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r.data(), r.size());
  crypto_hash_sha512_update(&state, key.bytes().data(), key.bytes().size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  std::array<std::uint8_t, 64> digest;
  crypto_hash_sha512_final(&state, digest.data());
  std::array<std::uint8_t, 32> h;
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
  return h;
}

// With R the neutral element and S = h a, [S]B = R + [h]A holds exactly, so
// only the small-order rule refuses the signature.
TEST_F(Signing, RejectsSmallOrderR) {
  // Rebuilds the secret scalar a the way signing derives it. It then computes h for R set to the
  // neutral element and sets S = h·a.
  ASSERT_GE(sodium_init(), 0);
  const auto identity = array_from_hex<32>(kSmallOrder[0]);

  std::array<std::uint8_t, 64> expanded;
  // SHA-512 of the 32-byte seed. Only the low half is then clamped: the low 3 bits are cleared,
  // the top bit is cleared and the next bit is set.
  crypto_hash_sha512(expanded.data(), secret_.to_bytes().data(), 32);
  expanded[0] &= 248;
  expanded[31] &= 127;
  expanded[31] |= 64;
  // scalar_reduce takes 64 bytes, so the clamped 32 bytes are zero-extended before reduction.
  std::array<std::uint8_t, 64> wide{};
  std::copy_n(expanded.begin(), 32, wide.begin());
  std::array<std::uint8_t, 32> a;
  crypto_core_ed25519_scalar_reduce(a.data(), wide.data());

  const auto h = challenge(identity, key_, message_);
  std::array<std::uint8_t, 32> s;
  crypto_core_ed25519_scalar_mul(s.data(), h.data(), a.data());

  std::array<std::uint8_t, 32> s_b, h_a;
  // The noclamp variants multiply by the scalars exactly as given. Because R is the neutral
  // element, the check [S]B = R + [h]A reduces to [S]B = [h]A.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(s_b.data(), s.data()), 0);
  ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(h_a.data(), h.data(), key_.bytes().data()), 0);
  ASSERT_EQ(s_b, h_a);  // the equation holds

  // R fills the first 32 bytes and S the second 32.
  std::array<std::uint8_t, 64> forged;
  std::copy(identity.begin(), identity.end(), forged.begin());
  std::copy(s.begin(), s.end(), forged.begin() + 32);
  expect_invalid(key_.verify(message_, Signature::from_bytes(forged)));
}

// Against the neutral element as public key, R = [r]B with S = r satisfies the
// equation for every message.
TEST_F(Signing, RejectsSmallOrderKey) {
  // R = [r]B with S = r is built from a random scalar, without any secret key.
  ASSERT_GE(sodium_init(), 0);
  const PublicKey weak = key_from_hex(kSmallOrder[0]);
  std::array<std::uint8_t, 32> r;
  crypto_core_ed25519_scalar_random(r.data());
  std::array<std::uint8_t, 32> big_r;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(big_r.data(), r.data()), 0);
  std::array<std::uint8_t, 64> forged;
  std::copy(big_r.begin(), big_r.end(), forged.begin());
  std::copy(r.begin(), r.end(), forged.begin() + 32);
  expect_invalid(weak.verify(message_, Signature::from_bytes(forged)));

  // An honest signature from secret_ must also fail under every small-order key, including the
  // neutral element.
  for (std::string_view text : kSmallOrder) {
    expect_invalid(key_from_hex(text).verify(message_, secret_.sign(message_)));
  }
}

// to_bytes returns the seed, and from_bytes rebuilds the same key pair from it. debug never shows
// the seed.
TEST(SecretKeyTest, SeedRoundTripsAndNeverShows) {
  const SecretKey generated = SecretKey::generate();
  const SecretKey copy = SecretKey::from_bytes(generated.to_bytes());
  EXPECT_EQ(copy.public_key(), generated.public_key());
  EXPECT_EQ(copy.to_bytes(), generated.to_bytes());
  EXPECT_EQ(generated.debug(), "SecretKey(..)");
  EXPECT_NE(SecretKey::generate().to_bytes(), generated.to_bytes());

  // A copy-constructed key signs messages that the original's public key verifies.
  const SecretKey assigned = copy;
  const std::vector<std::uint8_t> message = {1, 2, 3};
  EXPECT_TRUE(generated.public_key().verify(message, assigned.sign(message)));
}

}  // namespace
}  // namespace varn
