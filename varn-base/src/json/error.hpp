// json::Error: why a JSON text could not be read as the value asked for.
//
// An error has a bare message ("missing field `token`", "expected value") and,
// when the reader knew where it was, a position: the 1-based line and the
// number of bytes consumed on that line when the error was found (so the
// column of the last byte consumed; 0 when nothing of the line was consumed,
// as for an empty input). Line 0 means "no position": errors raised while
// decoding an already buffered value (the members of a tagged enum's variant)
// have none, and display as the bare message.
//
// Display: "<message> at line <L> column <C>", or the bare message without a
// position. Debug form: `Error("<message>", line: L, column: C)` with the
// message quoted as a debug string (see debug_text.hpp).
//
// The helpers below build the messages that typed decoders raise, so that every
// decoder words type and value mismatches alike: "invalid type: integer `5`,
// expected a string", "unknown variant `x`, expected `a` or `b`", ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::json {

enum class ErrorCategory {
  // The text is not JSON.
  Syntax,
  // The text ended inside a value.
  Eof,
  // The text is JSON but not a value of the type asked for.
  Data,
};

class Error : public ErrorRecord<Error, ErrorCategory> {
 public:
  Error(ErrorCategory category, std::string reason, std::size_t line, std::size_t column,
        std::source_location where = std::source_location::current())
      : ErrorRecord(category, where), reason_(std::move(reason)), line_(line), column_(column) {}

  // A data error without a position; the reader adds one where it can.
  static Error custom(std::string reason,
                      std::source_location where = std::source_location::current()) {
    return Error(ErrorCategory::Data, std::move(reason), 0, 0, where);
  }

  static constexpr std::string_view kTypeName = "json::Error";
  static std::string_view kind_name(ErrorCategory category);

  // The display text: the message with its position, when it has one.
  std::optional<std::string> message() const;

  // The bare message, without the position.
  const std::string& reason() const { return reason_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  bool has_position() const { return line_ != 0; }

  // A copy that carries the given position.
  Error at(std::size_t line, std::size_t column) const {
    Error copy = *this;
    copy.line_ = line;
    copy.column_ = column;
    return copy;
  }

  // `Error("<message>", line: L, column: C)`.
  std::string debug() const;

 private:
  std::string reason_;
  std::size_t line_;
  std::size_t column_;
};

// What a decoder found where it expected something else.
struct Unexpected {
  enum class Kind { Bool, Unsigned, Signed, Float, Str, Null, Seq, Map, UnitVariant, Other };
  Kind kind = Kind::Other;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string_view text;  // Str: the string; Other: the description

  static Unexpected of_bool(bool v) { return make(Kind::Bool, [&](Unexpected& u) { u.boolean = v; }); }
  static Unexpected of_unsigned(std::uint64_t v) {
    return make(Kind::Unsigned, [&](Unexpected& u) { u.unsigned_value = v; });
  }
  static Unexpected of_signed(std::int64_t v) {
    return make(Kind::Signed, [&](Unexpected& u) { u.signed_value = v; });
  }
  static Unexpected of_float(double v) {
    return make(Kind::Float, [&](Unexpected& u) { u.float_value = v; });
  }
  static Unexpected of_str(std::string_view v) {
    return make(Kind::Str, [&](Unexpected& u) { u.text = v; });
  }
  static Unexpected null() { return make(Kind::Null, [](Unexpected&) {}); }
  static Unexpected seq() { return make(Kind::Seq, [](Unexpected&) {}); }
  static Unexpected map() { return make(Kind::Map, [](Unexpected&) {}); }
  static Unexpected unit_variant() { return make(Kind::UnitVariant, [](Unexpected&) {}); }
  static Unexpected other(std::string_view description) {
    return make(Kind::Other, [&](Unexpected& u) { u.text = description; });
  }

 private:
  template <class F>
  static Unexpected make(Kind kind, F set) {
    Unexpected u;
    u.kind = kind;
    set(u);
    return u;
  }
};

// "integer `5`", "string \"x\"", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map", "unit variant".
std::string describe(const Unexpected& found);

// Message texts. `expected` completes "expected ..." ("a string", "u32",
// "struct QrPayload").
std::string invalid_type_message(const Unexpected& found, std::string_view expected);
std::string invalid_value_message(const Unexpected& found, std::string_view expected);
std::string invalid_length_message(std::size_t length, std::string_view expected);
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// "unknown variant `x`, expected `a`" / "... `a` or `b`" / "... one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string> expected);

// The same messages as position-less data errors.
inline Error invalid_type(const Unexpected& found, std::string_view expected) {
  return Error::custom(invalid_type_message(found, expected));
}
inline Error invalid_value(const Unexpected& found, std::string_view expected) {
  return Error::custom(invalid_value_message(found, expected));
}
inline Error invalid_length(std::size_t length, std::string_view expected) {
  return Error::custom(invalid_length_message(length, expected));
}

}  // namespace varn::json
