// FollowScript: what the link host sends on a digest-follow instead of live
// deltas, read from a file of JSON lines at startup.
//
// Each non-blank line is one object with exactly one member:
//   {"delta":"TEXT"}   send a DigestDelta carrying TEXT
//   {"sleep_ms":N}     pause N milliseconds (N fits in 32 bits)
//   {"end":true}       finish the stream cleanly; later lines are not used
//   {"error":"TEXT"}   send an Error carrying TEXT, then finish; likewise
// Blank lines (white space only) are skipped but counted. A script that
// runs out of lines without "end" or "error" finishes the stream as "end"
// does; an empty script finishes it at once.
//
// Errors name the 1-based line and, when the reader knew it, the column
// (bytes of the line read when the error was found): "line 3, column 7:
// unknown variant `stop`, expected one of `delta`, `sleep_ms`, `end`,
// `error`".
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace varn::link_host {

struct ScriptDelta {
  std::string text;
  bool operator==(const ScriptDelta&) const = default;
};
struct ScriptSleep {
  std::chrono::milliseconds duration{0};
  bool operator==(const ScriptSleep&) const = default;
};
struct ScriptEnd {
  bool operator==(const ScriptEnd&) const = default;
};
struct ScriptError {
  std::string text;
  bool operator==(const ScriptError&) const = default;
};

using ScriptStep = std::variant<ScriptDelta, ScriptSleep, ScriptEnd, ScriptError>;

struct FollowScript {
  std::vector<ScriptStep> steps;
  bool operator==(const FollowScript&) const = default;
};

// Reads a script's text (lines end with "\n", optionally "\r\n").
Result<FollowScript, std::string> parse_follow_script(std::string_view text);

// Reads the script file at `path` (a regular file of at most 16 MiB);
// errors start with the path.
Result<FollowScript, std::string> load_follow_script(const std::string& path);

}  // namespace varn::link_host
