// UTF-8 validity as the JSON reader and writer require it: no overlong forms,
// no surrogates, nothing beyond U+10FFFF, no truncated sequence.
#pragma once

#include <string_view>

namespace varn::json {

bool is_valid_utf8(std::string_view bytes);

}  // namespace varn::json
