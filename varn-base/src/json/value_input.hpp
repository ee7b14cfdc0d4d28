// ValueInput: reads a json::Value that was buffered earlier.
//
// It follows the same rules as TextInput, with two differences that come from
// having no text: errors carry no position, and a record or sequence visitor
// that leaves elements unread fails with "invalid length N, expected K
// elements in sequence" (or "... in map"). An externally tagged enum must be
// a string or an object with exactly one member ("invalid value: map,
// expected map with a single key"; "invalid type: ..., expected string or
// map" for other values).
//
// The value must outlive the input.
#pragma once

#include "varn-base/src/json/input.hpp"
#include "varn-base/src/json/value.hpp"

namespace varn::json {

class ValueInput final : public Input {
 public:
  explicit ValueInput(const Value& value) : value_(value) {}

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

 private:
  const Value& value_;
};

// What a buffered value is, for type errors.
Unexpected unexpected_of(const Value& value);

}  // namespace varn::json
