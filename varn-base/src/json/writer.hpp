// json::Writer: builds compact JSON text (no blanks, no line breaks) in the
// order the caller writes it.
//
// Strings are escaped minimally: `"` and `\`, \b \f \n \r \t, other control
// characters as \u00XX (lower-case hex); everything else, non-ASCII included,
// is written as it is. A string that is not valid UTF-8 cannot be written as
// JSON: `finish` then fails with "string is not valid UTF-8".
//
// Usage (commas and colons are placed by the writer):
//   json::Writer w;
//   w.begin_object().key("rpc").string("ping").key("token").string(token).end_object();
//   Result<std::string, json::Error> text = std::move(w).finish();
//
// The caller keeps the structure balanced; `finish` fails with "unbalanced
// JSON structure" otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/json/error.hpp"

namespace varn::json {

class Writer {
 public:
  Writer();

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member name; the next value written is its value.
  Writer& key(std::string_view name);

  Writer& string(std::string_view value);
  Writer& unsigned_integer(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();

  Result<std::string, Error> finish() &&;

 private:
  void before_value();
  void write_escaped(std::string_view text);

  std::string out_;
  // One entry per open container: whether nothing was written into it yet.
  std::vector<bool> empty_;
  bool after_key_ = false;
  bool invalid_utf8_ = false;
  bool unbalanced_ = false;
};

}  // namespace varn::json
