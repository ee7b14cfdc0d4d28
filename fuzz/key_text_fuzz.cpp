// Arbitrary bytes into the key parsers and the codec decoders. Nothing may
// crash, and whatever is accepted must come back unchanged through the
// matching encoder.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "varn-base/src/base32.hpp"
#include "varn-base/src/base64url.hpp"
#include "varn-base/src/hex.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/zbase32.hpp"

namespace {

// Aborting makes the fuzzer record the input as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

// Lowers only ASCII A–Z, so the result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every text and byte form of a key must parse back to the same key, with fixed lengths of 64 and
// 52 characters, and the short form must be the first 10 characters of the 64-character text.
void check_key_round_trips(const varn::PublicKey& key) {
  require(varn::PublicKey::parse(key.to_string()).value() == key);
  require(varn::PublicKey::from_z32(key.to_z32()).value() == key);
  require(varn::PublicKey::from_bytes(key.bytes()).value() == key);
  require(varn::PublicKey::parse(varn::base32::encode(key.bytes())).value() == key);
  require(key.to_string().size() == 64 && key.to_z32().size() == 52);
  require(key.fmt_short() == key.to_string().substr(0, 10));
}

// The error kind must follow the input length: 64 characters fail only in hex decoding or key
// data, 52 only in base32 decoding or key data, and any other length as InvalidLength.
void fuzz_keys(std::string_view text, std::span<const std::uint8_t> bytes) {
  if (auto key = varn::PublicKey::parse(text)) {
    check_key_round_trips(*key);
    if (text.size() == 64) {
      require(key->to_string() == text);
    } else {
      require(text.size() == 52);
      // 52-character text is accepted in any letter case, so it is compared with the encoder's
      // output after uppercasing.
      require(varn::base32::encode(key->bytes()) == varn::base32::to_ascii_upper(text));
    }
  } else {
    const auto kind = key.error().kind();
    if (text.size() == 64) {
      require(kind == varn::KeyParseErrorKind::FailedToDecodeHex ||
              kind == varn::KeyParseErrorKind::InvalidKeyData);
    } else if (text.size() != 52) {
      require(kind == varn::KeyParseErrorKind::InvalidLength);
    } else {
      require(kind == varn::KeyParseErrorKind::FailedToDecodeBase32 ||
              kind == varn::KeyParseErrorKind::InvalidKeyData);
    }
  }

  // 52 characters hold 260 bits for a 256-bit key, leaving 4 spare bits in the last character, so
  // only the first 51 characters must match.
  if (auto key = varn::PublicKey::from_z32(text)) {
    check_key_round_trips(*key);
    // Only the spare bits of the last character may differ.
    require(text.size() == 52 && key->to_z32().substr(0, 51) == text.substr(0, 51));
  }

  if (auto key = varn::PublicKey::from_bytes(bytes)) {
    check_key_round_trips(*key);
    // Only exactly 32 input bytes make a key, and they are kept unchanged.
    require(bytes.size() == 32 && std::equal(bytes.begin(), bytes.end(), key->bytes().begin()));
  }
}

void fuzz_codecs(std::string_view text) {
  if (auto decoded = varn::hex::decode(text)) {
    // Strict hex decoding must accept only the exact text the encoder writes; with Letters::Any,
    // re-encoding gives the lowercased input.
    require(varn::hex::encode(*decoded) == text);
  }
  if (auto decoded = varn::hex::decode(text, varn::hex::Letters::Any)) {
    require(varn::hex::encode(*decoded) == ascii_lower(text));
  }
  for (auto alphabet : {varn::base32::Alphabet::Standard, varn::base32::Alphabet::ExtendedHex}) {
    if (auto decoded = varn::base32::decode_unpadded(text, alphabet)) {
      require(varn::base32::encode(*decoded, alphabet) == text);
    }
  }
  if (auto decoded = varn::zbase32::decode(text)) {
    // Each character holds 5 bits and leftover bits are dropped: 13 characters carry 65 bits and
    // decode to 8 bytes, so all but the last character must match the re-encoding.
    require(decoded->size() == text.size() * 5 / 8);
    const std::string again = varn::zbase32::encode(*decoded);
    require(varn::zbase32::decode(again).value() == *decoded);
    require(text.substr(0, again.size() - (again.empty() ? 0 : 1)) ==
            again.substr(0, again.empty() ? 0 : again.size() - 1));
  }
  if (auto decoded = varn::base64url::decode(text)) {
    require(varn::base64url::encode(*decoded) == text);
  }
}

void fuzz_encoders(std::span<const std::uint8_t> bytes) {
  const std::vector<std::uint8_t> original(bytes.begin(), bytes.end());
  // Any byte string, including an empty one, must decode back to itself from every encoder's
  // output.
  require(varn::hex::decode(varn::hex::encode(bytes)).value() == original);
  require(varn::base32::decode_unpadded(varn::base32::encode(bytes)).value() == original);
  require(varn::zbase32::decode(varn::zbase32::encode(bytes)).value() == original);
  require(varn::base64url::decode(varn::base64url::encode(bytes)).value() == original);
}

}  // namespace

// The same input is tried both as text and as raw bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_keys(text, bytes);
  fuzz_codecs(text);
  fuzz_encoders(bytes);
  return 0;
}
