// base64url (RFC 4648 section 5) without padding: the URL- and file-name-safe
// alphabet "A-Za-z0-9-_", six bits per character, most significant bit first.
//
// The decoder accepts exactly the encoder's output: '=' and characters of the
// ordinary base64 alphabet ('+', '/') are bad characters, a length of 1 mod 4
// is an invalid length, and the unused bits of the last character must be
// zero.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/codec_error.hpp"

namespace varn::base64url {

std::string encode(std::span<const std::uint8_t> bytes);

// Errors, in the order they are checked: InvalidLength, InvalidCharacter at
// the first bad character, NonZeroTrailingBits.
Result<std::vector<std::uint8_t>, CodecError> decode(std::string_view text);

}  // namespace varn::base64url
