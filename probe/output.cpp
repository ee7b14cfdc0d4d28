/*
 * Builds each line the probe prints as one finished string ending in a newline, so a caller can
 * hand it to a single write.
 */
#include "probe/output.hpp"

#include "varn-base/src/utf8.hpp"

namespace varn::probe {

std::string delta_line(std::string_view delta) {
  std::string line = "DELTA ";
  line += std::to_string(utf8::count_scalars(delta));
  line += " chars: ";
  line += utf8::first_scalars(delta, kDeltaPreviewChars);
  // The ellipsis is appended even when the whole delta fit inside the preview.
  line += "\u2026\n";
  return line;
}

std::string connected_line(std::string_view endpoint_id) {
  std::string line = "connected; opening follow for ";
  line += endpoint_id;
  line += '\n';
  return line;
}

std::string end_line() { return "END\n"; }

std::string error_line(std::string_view text) {
  std::string line = "ERROR ";
  line += text;
  line += '\n';
  return line;
}

}  // namespace varn::probe
