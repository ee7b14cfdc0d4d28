// json::Value: one JSON value held in memory, exactly as it was read.
//
// Numbers keep the form the reader gave them: a non-negative integer that fits
// 64 bits is unsigned, a negative one that fits is signed, anything else (a
// fraction, an exponent, an integer too large) is a double. Object members
// keep their order and their duplicates, so that a decoder that reads the
// value later sees the same members as one that reads the text directly.
//
// Values are buffered when a decoder must see all members before it knows
// how to read them (the tag of an internally tagged enum may come last). The
// reader never builds values nested deeper than its recursion limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace varn::json {

struct Member;

struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                            std::string, Array, Object>;

  Data data;  // null unless set; no initializer here, so Member may still be incomplete
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace varn::json
