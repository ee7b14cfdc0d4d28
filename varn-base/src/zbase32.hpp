// z-base-32: the human-oriented base-32 encoding with the alphabet
// "ybndrfg8ejkmcpqxot1uwisza345h769", five bits per character, most
// significant bit first, no padding. It names endpoints in DNS.
//
// The alphabet is lower case only; text that went through a case-folding
// channel (DNS answers may change letter case) is lowered by the caller.
// Decoding yields the whole bytes the text holds, floor(5n/8) of them; the
// bits after the last whole byte carry nothing and are not checked, so a text
// decodes to the same bytes as the encoder's output for them whenever it
// differs from it only in those bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/codec_error.hpp"

namespace varn::zbase32 {

std::string encode(std::span<const std::uint8_t> bytes);

// Encodes only the first `bit_count` bits of `bytes` (most significant bit of
// each byte first) in ceil(bit_count / 5) characters, for values that are not
// whole bytes. `bit_count` is clamped to the bits available.
std::string encode_bits(std::span<const std::uint8_t> bytes, std::size_t bit_count);

// Errors: InvalidCharacter at the first character outside the alphabet.
Result<std::vector<std::uint8_t>, CodecError> decode(std::string_view text);

}  // namespace varn::zbase32
