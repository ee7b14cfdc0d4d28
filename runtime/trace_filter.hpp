// A level filter written as VARN_LOG directives.
//
// A spec is a comma-separated list of directives. A bare level ("debug") sets
// the default for every target; "target=level" sets the level for a target
// and everything beneath it ("varn::socket=trace" also covers
// "varn::socket::ip" but not "varn::socketx"). The most specific matching
// target wins; with no default, targets not named are off. Levels: off,
// error, warn (or warning), info, debug, trace, in any case. Blanks around
// directives are ignored, as are empty directives.
//
// Errors: `FilterError` `UnknownLevel` for a level word it does not know,
// `EmptyTarget` for "=level".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "runtime/trace.hpp"

namespace varn::trace {

enum class FilterErrorKind { UnknownLevel, EmptyTarget };

class FilterError : public ErrorRecord<FilterError, FilterErrorKind> {
 public:
  using Kind = FilterErrorKind;
  static constexpr std::string_view kTypeName = "FilterError";
  static std::string_view kind_name(Kind kind);

  FilterError(Kind kind, std::string directive,
              std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), directive_(std::move(directive)) {}

  const std::string& directive() const { return directive_; }
  std::optional<std::string> message() const;

 private:
  std::string directive_;
};

class Filter {
 public:
  // Everything off.
  Filter() = default;

  static Result<Filter, FilterError> parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level enabled for any target; nullopt when all is off.
  std::optional<Level> max_level() const;

 private:
  // 0 is off, otherwise a Level's value.
  int default_ = 0;
  // Longest target first, so the first match is the most specific.
  std::vector<std::pair<std::string, int>> targets_;
};

}  // namespace varn::trace
