/*
 * Parses a VARN_LOG spec into a default threshold and a list of per-target thresholds, then
 * answers level checks from them. parse merges repeated targets and sorts the longest target
 * first, which lets enabled stop at the first prefix that covers a target.
 */
#include "runtime/trace_filter.hpp"

#include <algorithm>
#include <cctype>

namespace varn::trace {

std::string_view FilterError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::UnknownLevel: return "UnknownLevel";
    case Kind::EmptyTarget: return "EmptyTarget";
  }
  return "?";
}

std::optional<std::string> FilterError::message() const {
  switch (kind()) {
    case Kind::UnknownLevel: return "unknown log level in directive \"" + directive_ + "\"";
    case Kind::EmptyTarget: return "empty target in directive \"" + directive_ + "\"";
  }
  return std::nullopt;
}

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::optional<int> parse_level(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // "off" maps to 0, below every Level, so a threshold of 0 passes nothing.
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(Level::Error);
  if (lower == "warn" || lower == "warning") return static_cast<int>(Level::Warn);
  if (lower == "info") return static_cast<int>(Level::Info);
  if (lower == "debug") return static_cast<int>(Level::Debug);
  if (lower == "trace") return static_cast<int>(Level::Trace);
  return std::nullopt;
}

// `target` equals `prefix` or lies beneath it ("prefix::...").
bool covers(std::string_view prefix, std::string_view target) {
  // The "::" test rejects targets that only share leading letters: prefix "a" and target "ab"
  // agree on "a", but the rest, "b", does not start with "::".
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  if (target.size() == prefix.size()) return true;
  return target.substr(prefix.size()).starts_with("::");
}

}  // namespace

Result<Filter, FilterError> Filter::parse(std::string_view spec) {
  Filter filter;
  while (!spec.empty()) {
    const std::size_t comma = spec.find(',');
    const std::string_view directive = trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (directive.empty()) continue;

    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      // The first bad directive ends the parse and is returned whole in the error.
      if (!level) return fail(FilterError(FilterErrorKind::UnknownLevel, std::string(directive)));
      // A later bare level replaces an earlier one, just as a repeated target does.
      filter.default_ = *level;
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    if (target.empty()) return fail(FilterError(FilterErrorKind::EmptyTarget, std::string(directive)));
    auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!level) return fail(FilterError(FilterErrorKind::UnknownLevel, std::string(directive)));
    auto same = std::find_if(filter.targets_.begin(), filter.targets_.end(),
                             [&](const auto& entry) { return entry.first == target; });
    if (same != filter.targets_.end()) {
      same->second = *level;  // the later directive wins
    } else {
      filter.targets_.emplace_back(std::string(target), *level);
    }
  }
  // Two distinct prefixes of equal length can never both cover one target, so their order among
  // themselves does not matter.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

// For "info,varn=debug,varn::socket=off", targets_ is ["varn::socket"=0, "varn"=4]:
// "varn::socket::ip" stops at 0 and passes nothing, "varn::db" gets 4 and passes Debug, and
// "other" falls back to the default 3.
bool Filter::enabled(Level level, std::string_view target) const {
  int threshold = default_;
  for (const auto& [prefix, value] : targets_) {
    if (covers(prefix, target)) {
      threshold = value;
      break;
    }
  }
  return static_cast<int>(level) <= threshold;
}

std::optional<Level> Filter::max_level() const {
  int max = default_;
  for (const auto& entry : targets_) max = std::max(max, entry.second);
  // With every threshold 0, as for "off" or an empty spec, no level could pass.
  if (max == 0) return std::nullopt;
  return static_cast<Level>(max);
}

}  // namespace varn::trace
