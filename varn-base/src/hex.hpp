// Hexadecimal: two digits per byte, high nibble first.
//
// The encoder writes lower-case digits only, so its output is the one
// canonical text of a byte string. The decoder is strict: an odd length or any
// character outside the accepted digits is an error, never skipped. Upper-case
// digits are accepted only when the caller asks for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/codec_error.hpp"

namespace varn::hex {

// Which letter digits the decoder accepts.
enum class Letters { Lower, Any };

std::string encode(std::span<const std::uint8_t> bytes);

// Errors: InvalidLength for an odd length, InvalidCharacter at the first bad
// digit.
Result<std::vector<std::uint8_t>, CodecError> decode(std::string_view text,
                                                     Letters letters = Letters::Lower);

// Decodes into a buffer of a known size without allocating. The text must be
// exactly twice as long as `out` (else InvalidLength). On failure `out` may
// hold part of the bytes.
Result<void, CodecError> decode_into(std::string_view text, std::span<std::uint8_t> out,
                                     Letters letters = Letters::Lower);

}  // namespace varn::hex
