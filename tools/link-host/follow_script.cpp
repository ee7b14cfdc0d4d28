#include "tools/link-host/follow_script.hpp"

#include <cstdint>
#include <utility>

#include "runtime/io/regular_file.hpp"
#include "varn-base/src/json/decode.hpp"

namespace varn::link_host {
namespace {

// Scripts are small; this only keeps a wrong path (a log file, an image)
// from being read whole.
constexpr std::size_t kMaxScriptBytes = 16 * 1024 * 1024;

const json::Decoder<ScriptStep>& step_decoder() {
  static const auto decoder = json::external_enum<ScriptStep>(
      "ScriptStep",
      {
          json::newtype_variant<ScriptStep>(
              "delta", json::string(),
              [](std::string text) { return ScriptStep{ScriptDelta{std::move(text)}}; }),
          json::newtype_variant<ScriptStep>("sleep_ms", json::u32(),
                                            [](std::uint32_t ms) {
                                              return ScriptStep{
                                                  ScriptSleep{std::chrono::milliseconds(ms)}};
                                            }),
          json::newtype_variant<ScriptStep>(
              "end",
              json::and_then(json::boolean(),
                             [](bool end) -> Result<ScriptEnd, std::string> {
                               if (!end) return fail(std::string("`end` must be true"));
                               return ScriptEnd{};
                             }),
              [](ScriptEnd end) { return ScriptStep{end}; }),
          json::newtype_variant<ScriptStep>(
              "error", json::string(),
              [](std::string text) { return ScriptStep{ScriptError{std::move(text)}}; }),
      });
  return decoder;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

Result<FollowScript, std::string> parse_follow_script(std::string_view text) {
  FollowScript script;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (is_blank(line)) continue;
    if (line.back() == '\r') line.remove_suffix(1);
    auto step = json::decode(line, step_decoder());
    if (!step) {
      std::string message = "line " + std::to_string(line_number);
      if (step.error().has_position())
        message += ", column " + std::to_string(step.error().column());
      message += ": " + step.error().reason();
      return fail(std::move(message));
    }
    script.steps.push_back(std::move(step).value());
  }
  return script;
}

Result<FollowScript, std::string> load_follow_script(const std::string& path) {
  auto text = read_regular_file(path, kMaxScriptBytes);
  if (!text) return fail(text.error().to_string());
  auto script = parse_follow_script(*text);
  if (!script) return fail(path + ": " + script.error());
  return script;
}

}  // namespace varn::link_host
