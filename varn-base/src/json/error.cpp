#include "varn-base/src/json/error.hpp"

#include "varn-base/src/json/debug_text.hpp"

namespace varn::json {

std::string_view Error::kind_name(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::Syntax: return "Syntax";
    case ErrorCategory::Eof: return "Eof";
    case ErrorCategory::Data: return "Data";
  }
  return "Unknown";
}

std::optional<std::string> Error::message() const {
  if (line_ == 0) return reason_;
  return reason_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

std::string Error::debug() const {
  std::string out = "Error(";
  append_debug_quote(out, reason_);
  out += ", line: ";
  out += std::to_string(line_);
  out += ", column: ";
  out += std::to_string(column_);
  out += ')';
  return out;
}

std::string describe(const Unexpected& found) {
  using Kind = Unexpected::Kind;
  switch (found.kind) {
    case Kind::Bool: return found.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(found.unsigned_value) + "`";
    case Kind::Signed: return "integer `" + std::to_string(found.signed_value) + "`";
    case Kind::Float: return "floating point `" + format_float(found.float_value) + "`";
    case Kind::Str: return "string " + debug_quote(found.text);
    case Kind::Null: return "null";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::UnitVariant: return "unit variant";
    case Kind::Other: return std::string(found.text);
  }
  return std::string(found.text);
}

std::string invalid_type_message(const Unexpected& found, std::string_view expected) {
  std::string out = "invalid type: " + describe(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_message(const Unexpected& found, std::string_view expected) {
  std::string out = "invalid value: " + describe(found) + ", expected ";
  out += expected;
  return out;
}

std::string invalid_length_message(std::size_t length, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(length) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field_message(std::string_view field) {
  std::string out = "missing field `";
  out += field;
  out += '`';
  return out;
}

std::string duplicate_field_message(std::string_view field) {
  std::string out = "duplicate field `";
  out += field;
  out += '`';
  return out;
}

std::string unknown_variant_message(std::string_view variant,
                                    std::span<const std::string> expected) {
  std::string out = "unknown variant `";
  out += variant;
  out += "`, ";
  if (expected.empty()) return out + "there are no variants";
  out += "expected ";
  if (expected.size() == 1) return out + "`" + expected[0] + "`";
  if (expected.size() == 2) return out + "`" + expected[0] + "` or `" + expected[1] + "`";
  out += "one of ";
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += expected[i];
    out += '`';
  }
  return out;
}

}  // namespace varn::json
