// UTF-8 checks and counting in Unicode scalar values.
//
// The counting helpers expect valid UTF-8 (as JSON decoding produces) and
// never split a scalar value.
#pragma once

#include <cstddef>
#include <string_view>

namespace varn::utf8 {

// Whether `bytes` is valid UTF-8: no overlong forms, no surrogates, nothing
// beyond U+10FFFF, no truncated sequence.
bool is_valid(std::string_view bytes);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);
// The first `n` scalar values of valid UTF-8 text, or all of it if shorter.
std::string_view first_scalars(std::string_view text, std::size_t n);

}  // namespace varn::utf8
