// Debug texts: how values are shown inside diagnostic messages.
//
// `debug_quote` renders a string the way error messages and debug renderings
// show it: in double quotes, with `"` and `\` escaped, tab, line feed and
// carriage return as \t \n \r, NUL as \0, and other control and invisible
// format characters as \u{hex} (lower-case hexadecimal, no leading zeros).
// Bytes that are not valid UTF-8 are shown as U+FFFD.
//
// `format_float` writes a double with the fewest digits that read back to the
// same value: "1.5", "100.0", "0.001", "1e20", "1.5e-7", "-0.0"; "NaN", "inf".
#pragma once

#include <string>
#include <string_view>

namespace varn::json {

std::string debug_quote(std::string_view text);
void append_debug_quote(std::string& out, std::string_view text);

std::string format_float(double value);

}  // namespace varn::json
