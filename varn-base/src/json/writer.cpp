/*
 * Appends compact JSON to a string as the caller issues calls. A stack of per-container flags
 * places commas, and after_key_ stops a comma from following a colon. Mistakes are not reported
 * where they happen: invalid UTF-8 and structural errors set sticky flags that finish checks,
 * UTF-8 first.
 */
#include "varn-base/src/json/writer.hpp"

#include "varn-base/src/utf8.hpp"

namespace varn::json {

Writer::Writer() { out_.reserve(128); }

// A value right after a key takes no comma; otherwise each value but the first in a container is
// preceded by one, and at top level nothing is added.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
}

void Writer::write_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // A failed check does not stop writing; the string is escaped anyway, and finish reports the
  // error.
  if (!utf8::is_valid(text)) invalid_utf8_ = true;
  out_ += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  // Closing with nothing open, or right after a key that has no value yet, marks the structure
  // unbalanced.
  if (empty_.empty() || after_key_) unbalanced_ = true;
  if (!empty_.empty()) empty_.pop_back();
  out_ += '}';
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  if (empty_.empty() || after_key_) unbalanced_ = true;
  if (!empty_.empty()) empty_.pop_back();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view name) {
  // A key at top level or directly after another key is a structural error.
  if (after_key_ || empty_.empty()) unbalanced_ = true;
  before_value();
  write_escaped(name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view value) {
  before_value();
  write_escaped(value);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Result<std::string, Error> Writer::finish() && {
  if (invalid_utf8_) return fail(Error::custom("string is not valid UTF-8"));
  if (unbalanced_ || !empty_.empty() || after_key_) {
    return fail(Error::custom("unbalanced JSON structure"));
  }
  return std::move(out_);
}

}  // namespace varn::json
