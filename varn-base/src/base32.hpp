// RFC 4648 base32: five bits per character, most significant bit first.
//
// Two alphabets: the standard one ("A-Z2-7", section 6) and the extended-hex
// one ("0-9A-V", section 7). The encoder writes upper case, with or without
// '=' padding to a multiple of eight characters. The decoder reads unpadded
// upper-case text only and is strict: a length no encoder produces, a
// character outside the alphabet (lower case and '=' included) and non-zero
// bits past the last whole byte are each their own error, so the text it
// accepts is exactly the unpadded encoder's output. Callers that accept
// other letter cases fold the text to upper case first.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/codec_error.hpp"

namespace varn::base32 {

enum class Alphabet { Standard, ExtendedHex };
enum class Padding { None, Pad };

std::string encode(std::span<const std::uint8_t> bytes, Alphabet alphabet = Alphabet::Standard,
                   Padding padding = Padding::None);

// Errors, in the order they are checked: InvalidLength (length mod 8 is 1, 3
// or 6), InvalidCharacter at the first bad character, NonZeroTrailingBits.
Result<std::vector<std::uint8_t>, CodecError> decode_unpadded(
    std::string_view text, Alphabet alphabet = Alphabet::Standard);

// The number of bytes an unpadded text of `text_length` characters decodes to.
constexpr std::size_t decoded_length(std::size_t text_length) { return text_length * 5 / 8; }

// ASCII upper case of `text`; other bytes are kept as they are.
std::string to_ascii_upper(std::string_view text);

}  // namespace varn::base32
