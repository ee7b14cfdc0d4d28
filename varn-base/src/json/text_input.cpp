#include "varn-base/src/json/text_input.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "varn-base/src/utf8.hpp"

namespace varn::json {
namespace {

constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedSomeIdent = "expected ident";
constexpr std::string_view kExpectedSomeValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeAString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Whether `a * 10 + b` would exceed `max`.
bool overflows(std::uint64_t a, std::uint64_t b, std::uint64_t max) {
  return a >= max / 10 && (a > max / 10 || b > max % 10);
}

// 1e0 .. 1e308, each the double nearest to the power of ten.
const std::array<double, 309>& pow10_table() {
  static const auto table = [] {
    std::array<double, 309> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      std::string text = "1e" + std::to_string(i);
      std::from_chars(text.data(), text.data() + text.size(), t[i]);
    }
    return t;
  }();
  return table;
}

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ErrorCategory category_of(std::string_view reason) {
  return reason.starts_with("EOF while") ? ErrorCategory::Eof : ErrorCategory::Syntax;
}

// The payload of a unit variant given as `{"Variant": null}`.
class TextUnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  Result<void, Error> visit_unit() override { return {}; }
};

}  // namespace

// ---------------------------------------------------------------------------
// Container access

class TextSeqAccess final : public SeqAccess {
 public:
  explicit TextSeqAccess(TextInput& de) : de_(de) {}

  Result<bool, Error> next_element(const InputFn& element) override {
    auto peek = de_.parse_whitespace();
    if (peek == ']') return false;
    if (peek == ',' && !first_) {
      de_.eat_char();
      peek = de_.parse_whitespace();
    } else if (peek) {
      if (!first_) return fail(de_.peek_error(kExpectedListCommaOrEnd));
      first_ = false;
    } else {
      return fail(de_.peek_error(kEofWhileParsingList));
    }
    if (peek == ']') return fail(de_.peek_error(kTrailingComma));
    if (!peek) return fail(de_.peek_error(kEofWhileParsingValue));
    VARN_TRY_VOID(element(de_));
    return true;
  }

 private:
  TextInput& de_;
  bool first_ = true;
};

class TextMapAccess final : public MapAccess {
 public:
  explicit TextMapAccess(TextInput& de) : de_(de) {}

  Result<std::optional<std::string>, Error> next_key() override {
    auto peek = de_.parse_whitespace();
    if (peek == '}') return std::optional<std::string>();
    if (peek == ',' && !first_) {
      de_.eat_char();
      peek = de_.parse_whitespace();
    } else if (peek) {
      if (!first_) return fail(de_.peek_error(kExpectedObjectCommaOrEnd));
      first_ = false;
    } else {
      return fail(de_.peek_error(kEofWhileParsingObject));
    }
    if (peek == '"') {
      de_.eat_char();
      std::string key;
      VARN_TRY_VOID(de_.parse_str(key));
      return std::optional<std::string>(std::move(key));
    }
    if (peek == '}') return fail(de_.peek_error(kTrailingComma));
    if (peek) return fail(de_.peek_error(kKeyMustBeAString));
    return fail(de_.peek_error(kEofWhileParsingValue));
  }

  Result<void, Error> next_value(const InputFn& value) override {
    VARN_TRY_VOID(de_.parse_object_colon());
    return value(de_);
  }

 private:
  TextInput& de_;
  bool first_ = true;
};

// `{"Variant": payload}`: the opening brace is consumed.
class TextVariantAccess final : public EnumAccess {
 public:
  explicit TextVariantAccess(TextInput& de) : de_(de) {}

  Result<void, Error> variant(Visitor& identifier) override {
    VARN_TRY_VOID(de_.str(identifier));
    return de_.parse_object_colon();
  }
  Result<void, Error> unit_variant() override {
    TextUnitVisitor unit;
    return de_.unit(unit);
  }
  Result<void, Error> newtype_variant(const InputFn& payload) override { return payload(de_); }

 private:
  TextInput& de_;
};

// `"Variant"` alone.
class TextUnitVariantAccess final : public EnumAccess {
 public:
  explicit TextUnitVariantAccess(TextInput& de) : de_(de) {}

  Result<void, Error> variant(Visitor& identifier) override { return de_.str(identifier); }
  Result<void, Error> unit_variant() override { return {}; }
  Result<void, Error> newtype_variant(const InputFn&) override {
    return fail(json::invalid_type(Unexpected::unit_variant(), "newtype variant"));
  }

 private:
  TextInput& de_;
};

// ---------------------------------------------------------------------------
// Bytes and positions

std::optional<std::uint8_t> TextInput::peek() const {
  if (index_ < text_.size()) return static_cast<std::uint8_t>(text_[index_]);
  return std::nullopt;
}

std::uint8_t TextInput::peek_or_null() const {
  return index_ < text_.size() ? static_cast<std::uint8_t>(text_[index_]) : 0;
}

std::optional<std::uint8_t> TextInput::next_char() {
  if (index_ < text_.size()) return static_cast<std::uint8_t>(text_[index_++]);
  return std::nullopt;
}

std::uint8_t TextInput::next_char_or_null() {
  return index_ < text_.size() ? static_cast<std::uint8_t>(text_[index_++]) : 0;
}

std::optional<std::uint8_t> TextInput::parse_whitespace() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      return static_cast<std::uint8_t>(c);
    }
    ++index_;
  }
  return std::nullopt;
}

Error TextInput::error_at(std::size_t index, std::string_view reason) const {
  const std::string_view before = text_.substr(0, index);
  const auto last_newline = before.rfind('\n');
  const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i) {
    if (before[i] == '\n') ++line;
  }
  return Error(category_of(reason), std::string(reason), line, index - start_of_line);
}

Error TextInput::peek_error(std::string_view reason) const {
  return error_at(std::min(text_.size(), index_ + 1), reason);
}

Error TextInput::fix_position(Error err) const {
  if (err.has_position()) return err;
  const Error here = error_at(index_, "");
  return err.at(here.line(), here.column());
}

// ---------------------------------------------------------------------------
// Literals and numbers

Result<void, Error> TextInput::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto next = next_char();
    if (!next) return fail(error(kEofWhileParsingValue));
    if (*next != static_cast<std::uint8_t>(expected)) return fail(error(kExpectedSomeIdent));
  }
  return {};
}

Result<TextInput::Number, Error> TextInput::parse_integer(bool positive) {
  auto next = next_char();
  if (!next) return fail(error(kEofWhileParsingValue));
  if (*next == '0') {
    // Only one leading zero.
    if (is_digit(peek_or_null())) return fail(peek_error(kInvalidNumber));
    return parse_number(positive, 0);
  }
  if (*next >= '1' && *next <= '9') {
    std::uint64_t significand = *next - '0';
    for (;;) {
      const std::uint8_t c = peek_or_null();
      if (!is_digit(c)) return parse_number(positive, significand);
      const std::uint64_t digit = c - '0';
      if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        // Too large for 64 bits: read on as a double.
        VARN_TRY(f, parse_long_integer(positive, significand));
        return Number{.kind = Number::Kind::Float, .f = f};
      }
      eat_char();
      significand = significand * 10 + digit;
    }
  }
  return fail(error(kInvalidNumber));
}

Result<TextInput::Number, Error> TextInput::parse_number(bool positive,
                                                         std::uint64_t significand) {
  const std::uint8_t c = peek_or_null();
  if (c == '.') {
    VARN_TRY(f, parse_decimal(positive, significand, 0));
    return Number{.kind = Number::Kind::Float, .f = f};
  }
  if (c == 'e' || c == 'E') {
    VARN_TRY(f, parse_exponent(positive, significand, 0));
    return Number{.kind = Number::Kind::Float, .f = f};
  }
  if (positive) return Number{.kind = Number::Kind::Unsigned, .u = significand};
  const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  // -0 and integers below the signed range become doubles.
  if (negated >= 0) {
    return Number{.kind = Number::Kind::Float, .f = -static_cast<double>(significand)};
  }
  return Number{.kind = Number::Kind::Signed, .i = negated};
}

Result<double, Error> TextInput::parse_decimal(bool positive, std::uint64_t significand,
                                               std::int64_t exponent_before_point) {
  eat_char();  // '.'
  std::int64_t exponent_after_point = 0;
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (!is_digit(c)) break;
    const std::uint64_t digit = c - '0';
    if (overflows(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
      return parse_decimal_overflow(positive, significand,
                                    exponent_before_point + exponent_after_point);
    }
    eat_char();
    significand = significand * 10 + digit;
    exponent_after_point -= 1;
  }
  // At least one digit after the point.
  if (exponent_after_point == 0) {
    if (peek()) return fail(peek_error(kInvalidNumber));
    return fail(peek_error(kEofWhileParsingValue));
  }
  const std::int64_t exponent = exponent_before_point + exponent_after_point;
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Result<double, Error> TextInput::parse_exponent(bool positive, std::uint64_t significand,
                                                std::int64_t starting_exponent) {
  eat_char();  // 'e'
  bool positive_exponent = true;
  const std::uint8_t sign = peek_or_null();
  if (sign == '+') {
    eat_char();
  } else if (sign == '-') {
    eat_char();
    positive_exponent = false;
  }
  auto next = next_char();
  if (!next) return fail(error(kEofWhileParsingValue));
  if (!is_digit(*next)) return fail(error(kInvalidNumber));
  std::int64_t exponent = *next - '0';
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (!is_digit(c)) break;
    eat_char();
    const std::uint64_t digit = c - '0';
    if (overflows(static_cast<std::uint64_t>(exponent), digit,
                  static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))) {
      return parse_exponent_overflow(positive, significand == 0, positive_exponent);
    }
    exponent = exponent * 10 + static_cast<std::int64_t>(digit);
  }
  const std::int64_t final_exponent =
      positive_exponent ? starting_exponent + exponent : starting_exponent - exponent;
  return f64_from_parts(positive, significand, final_exponent);
}

Result<double, Error> TextInput::parse_exponent_overflow(bool positive, bool zero_significand,
                                                         bool positive_exponent) {
  // An error rather than infinity.
  if (!zero_significand && positive_exponent) return fail(error(kNumberOutOfRange));
  while (is_digit(peek_or_null())) eat_char();
  return positive ? 0.0 : -0.0;
}

Result<double, Error> TextInput::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int64_t exponent = 0;
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (is_digit(c)) {
      // Digits beyond 64 bits only scale the value.
      eat_char();
      exponent += 1;
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

Result<double, Error> TextInput::parse_decimal_overflow(bool positive, std::uint64_t significand,
                                                        std::int64_t exponent) {
  // The next digit would overflow: the rest cannot change the double.
  while (is_digit(peek_or_null())) eat_char();
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

Result<double, Error> TextInput::f64_from_parts(bool positive, std::uint64_t significand,
                                                std::int64_t exponent64) {
  // Exponents saturate at the 32-bit range, as large as any text can need.
  auto exponent = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(exponent64, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
  const auto& pow10 = pow10_table();
  double f = static_cast<double>(significand);
  for (;;) {
    const std::uint64_t magnitude =
        exponent < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(exponent))
                     : static_cast<std::uint64_t>(exponent);
    if (magnitude < pow10.size()) {
      const double pow = pow10[magnitude];
      if (exponent >= 0) {
        f *= pow;
        if (std::isinf(f)) return fail(error(kNumberOutOfRange));
      } else {
        f /= pow;
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent >= 0) return fail(error(kNumberOutOfRange));
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

// ---------------------------------------------------------------------------
// Strings

Result<void, Error> TextInput::parse_str(std::string& out) {
  out.clear();
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<std::uint8_t>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return fail(error(kEofWhileParsingString));
    const auto c = static_cast<std::uint8_t>(text_[index_]);
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      if (!utf8::is_valid(out)) return fail(error(kInvalidUnicodeCodePoint));
      return {};
    }
    if (c == '\\') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      VARN_TRY_VOID(parse_escape(out));
      start = index_;
      continue;
    }
    ++index_;
    return fail(error(kControlCharacter));
  }
}

Result<void, Error> TextInput::parse_escape(std::string& out) {
  auto ch = next_char();
  if (!ch) return fail(error(kEofWhileParsingString));
  switch (*ch) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': return parse_unicode_escape(out);
    default: return fail(error(kInvalidEscape));
  }
}

Result<void, Error> TextInput::parse_unicode_escape(std::string& out) {
  VARN_TRY(n1, decode_hex_escape());
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail(error(kLoneLeadingSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    utf8::append(out, static_cast<char32_t>(n1));
    return {};
  }
  // A leading surrogate: the trailing one must follow as another \u escape.
  auto b = peek();
  if (!b) return fail(error(kEofWhileParsingString));
  eat_char();
  if (*b != '\\') return fail(error(kUnexpectedEndOfHexEscape));
  b = peek();
  if (!b) return fail(error(kEofWhileParsingString));
  eat_char();
  if (*b != 'u') return fail(error(kUnexpectedEndOfHexEscape));
  VARN_TRY(n2, decode_hex_escape());
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error(kLoneLeadingSurrogate));
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) |
                            static_cast<std::uint32_t>(n2 - 0xDC00)) +
                           0x10000;
  utf8::append(out, static_cast<char32_t>(cp));
  return {};
}

Result<std::uint16_t, Error> TextInput::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail(error(kEofWhileParsingString));
  }
  int value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<std::uint8_t>(text_[index_ + k]));
    if (digit < 0) valid = false;
    value = (value << 4) | (digit < 0 ? 0 : digit);
  }
  index_ += 4;
  if (!valid) return fail(error(kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

Result<void, Error> TextInput::ignore_str() {
  for (;;) {
    while (index_ < text_.size()) {
      const auto c = static_cast<std::uint8_t>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == text_.size()) return fail(error(kEofWhileParsingString));
    const auto c = static_cast<std::uint8_t>(text_[index_]);
    if (c == '"') {
      ++index_;
      return {};
    }
    if (c == '\\') {
      ++index_;
      VARN_TRY_VOID(ignore_escape());
      continue;
    }
    return fail(error(kControlCharacter));
  }
}

Result<void, Error> TextInput::ignore_escape() {
  auto ch = next_char();
  if (!ch) return fail(error(kEofWhileParsingString));
  switch (*ch) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return {};
    case 'u': {
      // Whether the code point is valid does not matter for a skipped string.
      auto r = decode_hex_escape();
      if (!r) return fail(std::move(r).error());
      return {};
    }
    default:
      return fail(error(kInvalidEscape));
  }
}

Result<void, Error> TextInput::ignore_integer() {
  const std::uint8_t first = next_char_or_null();
  if (first == '0') {
    if (is_digit(peek_or_null())) return fail(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek_or_null())) eat_char();
  } else {
    return fail(error(kInvalidNumber));
  }
  const std::uint8_t c = peek_or_null();
  if (c == '.') return ignore_decimal();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return {};
}

Result<void, Error> TextInput::ignore_decimal() {
  eat_char();
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    eat_char();
    any_digit = true;
  }
  if (!any_digit) return fail(peek_error(kInvalidNumber));
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return ignore_exponent();
  return {};
}

Result<void, Error> TextInput::ignore_exponent() {
  eat_char();
  const std::uint8_t sign = peek_or_null();
  if (sign == '+' || sign == '-') eat_char();
  if (!is_digit(next_char_or_null())) return fail(error(kInvalidNumber));
  while (is_digit(peek_or_null())) eat_char();
  return {};
}

// ---------------------------------------------------------------------------
// Containers

Result<void, Error> TextInput::parse_object_colon() {
  auto peek = parse_whitespace();
  if (peek == ':') {
    eat_char();
    return {};
  }
  if (peek) return fail(peek_error(kExpectedColon));
  return fail(peek_error(kEofWhileParsingObject));
}

Result<void, Error> TextInput::end_seq() {
  auto peek = parse_whitespace();
  if (peek == ']') {
    eat_char();
    return {};
  }
  if (peek == ',') {
    eat_char();
    if (parse_whitespace() == ']') return fail(peek_error(kTrailingComma));
    return fail(peek_error(kTrailingCharacters));
  }
  if (peek) return fail(peek_error(kTrailingCharacters));
  return fail(peek_error(kEofWhileParsingList));
}

Result<void, Error> TextInput::end_map() {
  auto peek = parse_whitespace();
  if (peek == '}') {
    eat_char();
    return {};
  }
  if (peek == ',') return fail(peek_error(kTrailingComma));
  if (peek) return fail(peek_error(kTrailingCharacters));
  return fail(peek_error(kEofWhileParsingObject));
}

// At '['. The closing bracket is checked even when the visitor failed, so a
// data error is placed after the array when nothing else follows.
Result<void, Error> TextInput::visit_seq_here(Visitor& visitor) {
  if (--remaining_depth_ == 0) return fail(peek_error(kRecursionLimitExceeded));
  eat_char();
  TextSeqAccess access(*this);
  auto ret = visitor.visit_seq(access);
  ++remaining_depth_;
  auto end = end_seq();
  if (!ret) return ret;
  return end;
}

Result<void, Error> TextInput::visit_map_here(Visitor& visitor) {
  if (--remaining_depth_ == 0) return fail(peek_error(kRecursionLimitExceeded));
  eat_char();
  TextMapAccess access(*this);
  auto ret = visitor.visit_map(access);
  ++remaining_depth_;
  auto end = end_map();
  if (!ret) return ret;
  return end;
}

Result<void, Error> TextInput::visit_number(const Number& n, Visitor& visitor) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return visitor.visit_u64(n.u);
    case Number::Kind::Signed: return visitor.visit_i64(n.i);
    case Number::Kind::Float: return visitor.visit_f64(n.f);
  }
  return visitor.visit_f64(n.f);
}

Unexpected TextInput::unexpected_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned: return Unexpected::of_unsigned(n.u);
    case Number::Kind::Signed: return Unexpected::of_signed(n.i);
    case Number::Kind::Float: return Unexpected::of_float(n.f);
  }
  return Unexpected::of_float(n.f);
}

// Reads what is there to name it in the type error. Arrays and objects are
// not read: the error is placed before them.
Error TextInput::peek_invalid_type(const Visitor& visitor) {
  const std::string expected = visitor.expecting();
  Error err = Error::custom("");
  switch (peek_or_null()) {
    case 'n': {
      eat_char();
      if (auto r = parse_ident("ull"); !r) return std::move(r).error();
      err = json::invalid_type(Unexpected::null(), expected);
      break;
    }
    case 't': {
      eat_char();
      if (auto r = parse_ident("rue"); !r) return std::move(r).error();
      err = json::invalid_type(Unexpected::of_bool(true), expected);
      break;
    }
    case 'f': {
      eat_char();
      if (auto r = parse_ident("alse"); !r) return std::move(r).error();
      err = json::invalid_type(Unexpected::of_bool(false), expected);
      break;
    }
    case '-': {
      eat_char();
      auto n = parse_integer(false);
      if (!n) return std::move(n).error();
      err = json::invalid_type(unexpected_number(*n), expected);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      auto n = parse_integer(true);
      if (!n) return std::move(n).error();
      err = json::invalid_type(unexpected_number(*n), expected);
      break;
    }
    case '"': {
      eat_char();
      std::string s;
      if (auto r = parse_str(s); !r) return std::move(r).error();
      err = json::invalid_type(Unexpected::of_str(s), expected);
      break;
    }
    case '[': err = json::invalid_type(Unexpected::seq(), expected); break;
    case '{': err = json::invalid_type(Unexpected::map(), expected); break;
    default: return peek_error(kExpectedSomeValue);
  }
  return fix_position(std::move(err));
}

// ---------------------------------------------------------------------------
// Input

Result<void, Error> TextInput::any(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (!peek) return fail(peek_error(kEofWhileParsingValue));
  Result<void, Error> r;
  switch (*peek) {
    case 'n':
      eat_char();
      VARN_TRY_VOID(parse_ident("ull"));
      r = visitor.visit_unit();
      break;
    case 't':
      eat_char();
      VARN_TRY_VOID(parse_ident("rue"));
      r = visitor.visit_bool(true);
      break;
    case 'f':
      eat_char();
      VARN_TRY_VOID(parse_ident("alse"));
      r = visitor.visit_bool(false);
      break;
    case '-': {
      eat_char();
      VARN_TRY(n, parse_integer(false));
      r = visit_number(n, visitor);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      VARN_TRY(n, parse_integer(true));
      r = visit_number(n, visitor);
      break;
    }
    case '"': {
      eat_char();
      std::string s;
      VARN_TRY_VOID(parse_str(s));
      r = visitor.visit_str(s);
      break;
    }
    case '[': r = visit_seq_here(visitor); break;
    case '{': r = visit_map_here(visitor); break;
    default: r = fail(peek_error(kExpectedSomeValue)); break;
  }
  if (!r) return fail(fix_position(std::move(r).error()));
  return {};
}

Result<void, Error> TextInput::str(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (!peek) return fail(peek_error(kEofWhileParsingValue));
  Result<void, Error> r;
  if (*peek == '"') {
    eat_char();
    std::string s;
    VARN_TRY_VOID(parse_str(s));
    r = visitor.visit_str(s);
  } else {
    r = fail(peek_invalid_type(visitor));
  }
  if (!r) return fail(fix_position(std::move(r).error()));
  return {};
}

Result<void, Error> TextInput::identifier(Visitor& visitor) { return str(visitor); }

Result<void, Error> TextInput::boolean(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (!peek) return fail(peek_error(kEofWhileParsingValue));
  Result<void, Error> r;
  if (*peek == 't') {
    eat_char();
    VARN_TRY_VOID(parse_ident("rue"));
    r = visitor.visit_bool(true);
  } else if (*peek == 'f') {
    eat_char();
    VARN_TRY_VOID(parse_ident("alse"));
    r = visitor.visit_bool(false);
  } else {
    r = fail(peek_invalid_type(visitor));
  }
  if (!r) return fail(fix_position(std::move(r).error()));
  return {};
}

Result<void, Error> TextInput::integer(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (!peek) return fail(peek_error(kEofWhileParsingValue));
  Result<void, Error> r;
  if (*peek == '-') {
    eat_char();
    VARN_TRY(n, parse_integer(false));
    r = visit_number(n, visitor);
  } else if (is_digit(*peek)) {
    VARN_TRY(n, parse_integer(true));
    r = visit_number(n, visitor);
  } else {
    r = fail(peek_invalid_type(visitor));
  }
  if (!r) return fail(fix_position(std::move(r).error()));
  return {};
}

Result<void, Error> TextInput::unit(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (!peek) return fail(peek_error(kEofWhileParsingValue));
  Result<void, Error> r;
  if (*peek == 'n') {
    eat_char();
    VARN_TRY_VOID(parse_ident("ull"));
    r = visitor.visit_unit();
  } else {
    r = fail(peek_invalid_type(visitor));
  }
  if (!r) return fail(fix_position(std::move(r).error()));
  return {};
}

Result<void, Error> TextInput::option(Visitor& visitor) {
  if (parse_whitespace() == 'n') {
    eat_char();
    VARN_TRY_VOID(parse_ident("ull"));
    return visitor.visit_none();
  }
  return visitor.visit_some(*this);
}

Result<void, Error> TextInput::seq(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (!peek) return fail(peek_error(kEofWhileParsingValue));
  Result<void, Error> r;
  if (*peek == '[') {
    r = visit_seq_here(visitor);
  } else {
    r = fail(peek_invalid_type(visitor));
  }
  if (!r) return fail(fix_position(std::move(r).error()));
  return {};
}

Result<void, Error> TextInput::record(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (!peek) return fail(peek_error(kEofWhileParsingValue));
  Result<void, Error> r;
  if (*peek == '[') {
    r = visit_seq_here(visitor);
  } else if (*peek == '{') {
    r = visit_map_here(visitor);
  } else {
    r = fail(peek_invalid_type(visitor));
  }
  if (!r) return fail(fix_position(std::move(r).error()));
  return {};
}

Result<void, Error> TextInput::enumeration(Visitor& visitor) {
  auto peek = parse_whitespace();
  if (peek == '{') {
    if (--remaining_depth_ == 0) return fail(peek_error(kRecursionLimitExceeded));
    eat_char();
    TextVariantAccess access(*this);
    auto ret = visitor.visit_enum(access);
    ++remaining_depth_;
    VARN_TRY_VOID(ret);
    auto close = parse_whitespace();
    if (close == '}') {
      eat_char();
      return {};
    }
    // The object holds more than the one variant member.
    if (close) return fail(error(kExpectedSomeValue));
    return fail(error(kEofWhileParsingObject));
  }
  if (peek == '"') {
    TextUnitVariantAccess access(*this);
    return visitor.visit_enum(access);
  }
  if (peek) return fail(peek_error(kExpectedSomeValue));
  return fail(peek_error(kEofWhileParsingValue));
}

// Iterative, with an explicit stack of open containers: skipped values may be
// nested arbitrarily deep without using the call stack.
Result<void, Error> TextInput::ignore() {
  std::vector<std::uint8_t> open;
  for (;;) {
    auto peek = parse_whitespace();
    if (!peek) return fail(peek_error(kEofWhileParsingValue));
    std::optional<std::uint8_t> opened;
    switch (*peek) {
      case 'n': eat_char(); VARN_TRY_VOID(parse_ident("ull")); break;
      case 't': eat_char(); VARN_TRY_VOID(parse_ident("rue")); break;
      case 'f': eat_char(); VARN_TRY_VOID(parse_ident("alse")); break;
      case '-': eat_char(); VARN_TRY_VOID(ignore_integer()); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        VARN_TRY_VOID(ignore_integer());
        break;
      case '"': eat_char(); VARN_TRY_VOID(ignore_str()); break;
      case '[': case '{': eat_char(); opened = *peek; break;
      default: return fail(peek_error(kExpectedSomeValue));
    }

    bool accept_comma = false;
    std::uint8_t frame = 0;
    if (opened) {
      frame = *opened;
    } else {
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    for (;;) {
      auto next = parse_whitespace();
      if (next == ',' && accept_comma) {
        eat_char();
        break;
      }
      const bool closes = (next == ']' && frame == '[') || (next == '}' && frame == '{');
      if (!closes) {
        if (!next) {
          return fail(peek_error(frame == '[' ? kEofWhileParsingList : kEofWhileParsingObject));
        }
        if (accept_comma) {
          return fail(
              peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
        }
        break;
      }
      eat_char();
      if (open.empty()) return {};
      frame = open.back();
      open.pop_back();
      accept_comma = true;
    }

    if (frame == '{') {
      auto quote = parse_whitespace();
      if (quote == '"') {
        eat_char();
      } else if (quote) {
        return fail(peek_error(kKeyMustBeAString));
      } else {
        return fail(peek_error(kEofWhileParsingObject));
      }
      VARN_TRY_VOID(ignore_str());
      auto colon = parse_whitespace();
      if (colon == ':') {
        eat_char();
      } else if (colon) {
        return fail(peek_error(kExpectedColon));
      } else {
        return fail(peek_error(kEofWhileParsingObject));
      }
    }
    open.push_back(frame);
  }
}

Result<void, Error> TextInput::end() {
  if (parse_whitespace()) return fail(peek_error(kTrailingCharacters));
  return {};
}

}  // namespace varn::json
