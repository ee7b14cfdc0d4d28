// The probe's output lines, built as whole strings so each is written with
// one call.
//
// Texts are UTF-8 as they came out of the JSON decoder; counts and previews
// work in Unicode scalar values, never splitting one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varn::probe {

inline constexpr std::size_t kDeltaPreviewChars = 120;

// "DELTA {count} chars: {preview}…\n"
std::string delta_line(std::string_view delta);
// "connected; opening follow for {endpoint}\n"
std::string connected_line(std::string_view endpoint_id);
// "END\n"
std::string end_line();
// "ERROR {text}\n"
std::string error_line(std::string_view text);

}  // namespace varn::probe
