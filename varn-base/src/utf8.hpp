// UTF-8 checks and counting in Unicode scalar values.
//
// The counting helpers expect valid UTF-8 (as JSON decoding produces) and
// never split a scalar value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varn::utf8 {

// Whether `bytes` is valid UTF-8: no overlong forms, no surrogates, nothing
// beyond U+10FFFF, no truncated sequence.
bool is_valid(std::string_view bytes);
// Appends the UTF-8 encoding of a scalar value (at most U+10FFFF, not a
// surrogate; the caller has checked).
void append(std::string& out, char32_t scalar);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);
// The first `n` scalar values of valid UTF-8 text, or all of it if shorter.
std::string_view first_scalars(std::string_view text, std::size_t n);

}  // namespace varn::utf8
