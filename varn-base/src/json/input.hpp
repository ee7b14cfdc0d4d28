// The reader's low-level interface: an Input is the place where one JSON value
// is waiting to be read, and a Visitor is told what was found there.
//
// Most code never touches this layer: decode.hpp composes typed decoders from
// it. It exists so that one decoder works on both kinds of input:
//   - text input (text_input.hpp): reads the JSON text as it goes and knows
//     positions; syntax errors are found here;
//   - value input (value_input.hpp): reads a json::Value buffered earlier;
//     its errors have no position.
//
// Protocol. A decoder asks the input for the kind of value it wants
// (`str`, `integer`, `record`, ...). The input reads what is there and calls
// the matching `visit_*` on the visitor; the visitor's defaults answer every
// kind with "invalid type: <found>, expected <expecting()>". An error that a
// visitor returns without a position gets one from a text input: the position
// after the value just read (for a container, after its closing bracket when
// that directly follows). Syntax errors already carry theirs.
//
// Containers are read through SeqAccess / MapAccess / EnumAccess, which exist
// only during the visit call. Each element or member value must be read
// exactly once, by the function passed to `next_element` / `next_value`.
//
// Nesting: every array or object opened through `any`, `seq`, `record` or
// `enumeration` counts against a recursion limit of 128 open containers
// ("recursion limit exceeded"); `ignore` skips a value of any depth without
// recursing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"
#include "varn-base/src/json/error.hpp"

namespace varn::json {

class Input;
class Visitor;

using InputFn = std::function<Result<void, Error>(Input&)>;

class SeqAccess {
 public:
  virtual ~SeqAccess() = default;
  // Reads the next element with `element`; false, without calling it, at the
  // end of the array.
  virtual Result<bool, Error> next_element(const InputFn& element) = 0;
};

class MapAccess {
 public:
  virtual ~MapAccess() = default;
  // The next member's name; nullopt at the end of the object.
  virtual Result<std::optional<std::string>, Error> next_key() = 0;
  // Reads the value of the member whose key was just returned.
  virtual Result<void, Error> next_value(const InputFn& value) = 0;
};

// An externally tagged enum: `{"Variant": payload}`, or `"Variant"` alone.
class EnumAccess {
 public:
  virtual ~EnumAccess() = default;
  // Reads the variant name through `identifier` (its `visit_str` decides
  // which variant it is, or fails with "unknown variant").
  virtual Result<void, Error> variant(Visitor& identifier) = 0;
  // The variant has no payload: `"Variant"` or `{"Variant": null}`.
  virtual Result<void, Error> unit_variant() = 0;
  // The variant has one payload value, read by `payload`. A bare string fails
  // with "invalid type: unit variant, expected newtype variant".
  virtual Result<void, Error> newtype_variant(const InputFn& payload) = 0;
};

class Visitor {
 public:
  virtual ~Visitor() = default;

  // Completes "expected ..." in type errors: "a string", "u32", "struct X".
  virtual std::string expecting() const = 0;

  virtual Result<void, Error> visit_bool(bool value);
  virtual Result<void, Error> visit_u64(std::uint64_t value);
  virtual Result<void, Error> visit_i64(std::int64_t value);
  virtual Result<void, Error> visit_f64(double value);
  virtual Result<void, Error> visit_str(std::string_view value);
  // JSON null, where a unit or any value was asked for.
  virtual Result<void, Error> visit_unit();
  // Through `Input::option` only.
  virtual Result<void, Error> visit_none();
  virtual Result<void, Error> visit_some(Input& input);
  virtual Result<void, Error> visit_seq(SeqAccess& seq);
  virtual Result<void, Error> visit_map(MapAccess& map);
  virtual Result<void, Error> visit_enum(EnumAccess& data);

 protected:
  Error invalid_type(const Unexpected& found) const;
};

class Input {
 public:
  virtual ~Input() = default;

  // Whatever is there.
  virtual Result<void, Error> any(Visitor& visitor) = 0;
  // A string (anything else is a type error).
  virtual Result<void, Error> str(Visitor& visitor) = 0;
  // A name that selects a field or variant.
  virtual Result<void, Error> identifier(Visitor& visitor) = 0;
  virtual Result<void, Error> boolean(Visitor& visitor) = 0;
  // A number: visit_u64 for integers 0..2^64-1, visit_i64 for negative ones
  // that fit 64 bits, visit_f64 for everything else.
  virtual Result<void, Error> integer(Visitor& visitor) = 0;
  // null.
  virtual Result<void, Error> unit(Visitor& visitor) = 0;
  // null gives visit_none (or visit_unit for buffered values, which the
  // option decoders treat alike); anything else visit_some.
  virtual Result<void, Error> option(Visitor& visitor) = 0;
  // An array.
  virtual Result<void, Error> seq(Visitor& visitor) = 0;
  // A record: an object (visit_map) or an array of members (visit_seq).
  virtual Result<void, Error> record(Visitor& visitor) = 0;
  // An externally tagged enum (visit_enum).
  virtual Result<void, Error> enumeration(Visitor& visitor) = 0;
  // Skips one value, checking only its syntax.
  virtual Result<void, Error> ignore() = 0;
};

}  // namespace varn::json
