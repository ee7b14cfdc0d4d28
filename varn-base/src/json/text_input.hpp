// TextInput: reads one JSON value straight from its text.
//
// Strict JSON (RFC 8259): no comments, no trailing commas, no leading zeros,
// no bare words other than true/false/null, strings in valid UTF-8 with every
// \u surrogate paired. Positions are counted in bytes: the line is 1 + the
// number of line feeds before the error, the column the number of bytes
// consumed on that line (see error.hpp).
//
// Syntax errors are reported where they are found: "expected value" at the
// offending byte, "EOF while parsing a string" at the end, and so on. Data
// errors raised by visitors get the position after the value just read.
//
// A TextInput reads one value; `end()` then checks that only white space
// follows ("trailing characters"). The text must outlive the input. Errors
// leave the input at an unspecified position; do not read on after one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varn-base/src/json/input.hpp"

namespace varn::json {

class TextInput final : public Input {
 public:
  explicit TextInput(std::string_view text) : text_(text) {}

  Result<void, Error> any(Visitor& visitor) override;
  Result<void, Error> str(Visitor& visitor) override;
  Result<void, Error> identifier(Visitor& visitor) override;
  Result<void, Error> boolean(Visitor& visitor) override;
  Result<void, Error> integer(Visitor& visitor) override;
  Result<void, Error> unit(Visitor& visitor) override;
  Result<void, Error> option(Visitor& visitor) override;
  Result<void, Error> seq(Visitor& visitor) override;
  Result<void, Error> record(Visitor& visitor) override;
  Result<void, Error> enumeration(Visitor& visitor) override;
  Result<void, Error> ignore() override;

  // Only white space may follow the value.
  Result<void, Error> end();

  // Bytes consumed so far.
  std::size_t offset() const { return index_; }

 private:
  friend class TextSeqAccess;
  friend class TextMapAccess;
  friend class TextVariantAccess;
  friend class TextUnitVariantAccess;

  struct Number {
    enum class Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  std::optional<std::uint8_t> peek() const;
  std::uint8_t peek_or_null() const;
  void eat_char() { ++index_; }
  std::optional<std::uint8_t> next_char();
  std::uint8_t next_char_or_null();
  std::optional<std::uint8_t> parse_whitespace();

  Error error_at(std::size_t index, std::string_view reason) const;
  // At the last byte consumed.
  Error error(std::string_view reason) const { return error_at(index_, reason); }
  // At the byte about to be read.
  Error peek_error(std::string_view reason) const;
  Error fix_position(Error err) const;

  Result<void, Error> parse_ident(std::string_view rest);
  Result<Number, Error> parse_integer(bool positive);
  Result<Number, Error> parse_number(bool positive, std::uint64_t significand);
  Result<double, Error> parse_decimal(bool positive, std::uint64_t significand,
                                      std::int64_t exponent_before_point);
  Result<double, Error> parse_exponent(bool positive, std::uint64_t significand,
                                       std::int64_t starting_exponent);
  Result<double, Error> parse_exponent_overflow(bool positive, bool zero_significand,
                                                bool positive_exponent);
  Result<double, Error> parse_long_integer(bool positive, std::uint64_t significand);
  Result<double, Error> parse_decimal_overflow(bool positive, std::uint64_t significand,
                                               std::int64_t exponent);
  Result<double, Error> f64_from_parts(bool positive, std::uint64_t significand,
                                       std::int64_t exponent);

  // After the opening quote; validates escapes and UTF-8.
  Result<void, Error> parse_str(std::string& out);
  Result<void, Error> parse_escape(std::string& out);
  Result<void, Error> parse_unicode_escape(std::string& out);
  Result<std::uint16_t, Error> decode_hex_escape();
  // After the opening quote; checks the syntax only.
  Result<void, Error> ignore_str();
  Result<void, Error> ignore_escape();
  Result<void, Error> ignore_integer();
  Result<void, Error> ignore_decimal();
  Result<void, Error> ignore_exponent();

  Result<void, Error> parse_object_colon();
  Result<void, Error> end_seq();
  Result<void, Error> end_map();
  Result<void, Error> visit_seq_here(Visitor& visitor);
  Result<void, Error> visit_map_here(Visitor& visitor);
  Error peek_invalid_type(const Visitor& visitor);
  static Result<void, Error> visit_number(const Number& n, Visitor& visitor);
  static Unexpected unexpected_number(const Number& n);

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = 128;
};

}  // namespace varn::json
