/*
 * Checks the probe's output lines: delta_line counts the delta in Unicode scalar values rather
 * than bytes, previews at most the first 120 of them, and ends with an ellipsis and a line feed,
 * even for an empty delta or one holding a line feed.
 */
#include "probe/output.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::probe {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ProbeOutput, DeltaLineCountsAndPreviewsScalarValues) {
  const std::string euro = "\xe2\x82\xac";       // 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";  // 4 bytes
  // 300 three-byte characters still count as 300 and preview 120 whole characters; "x" plus 200
  // four-byte ones counts 201 and previews x plus 119, again 120.
  const std::pair<std::string, std::string> cases[] = {
      {"", "DELTA 0 chars: \u2026\n"},
      {"hi", "DELTA 2 chars: hi\u2026\n"},
      {repeat("a", 120), "DELTA 120 chars: " + repeat("a", 120) + "\u2026\n"},
      {repeat("a", 300), "DELTA 300 chars: " + repeat("a", 120) + "\u2026\n"},
      {repeat(euro, 300), "DELTA 300 chars: " + repeat(euro, 120) + "\u2026\n"},
      {"x" + repeat(emoji, 200), "DELTA 201 chars: x" + repeat(emoji, 119) + "\u2026\n"},
      {"line\nbreak", "DELTA 10 chars: line\nbreak\u2026\n"},
  };
  for (const auto& [delta, line] : cases) EXPECT_EQ(delta_line(delta), line);
}

TEST(ProbeOutput, OtherLines) {
  EXPECT_EQ(connected_line("inbox"), "connected; opening follow for inbox\n");
  EXPECT_EQ(end_line(), "END\n");
  EXPECT_EQ(error_line("no such endpoint"), "ERROR no such endpoint\n");
}

}  // namespace
}  // namespace varn::probe
