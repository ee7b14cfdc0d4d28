/*
 * Lets a decoder read a buffered json::Value through the same Input interface that text reading
 * offers. Each method checks which variant alternative the value holds and hands a scalar straight
 * to the visitor. An array or object is wrapped in an access that gives each element its own
 * ValueInput and counts what the visitor took, so leftovers become an invalid-length error. Any
 * other alternative fails with an invalid-type error built from unexpected_of.
 */
#include "varn-base/src/json/value_input.hpp"

#include <optional>
#include <string>

namespace varn::json {
namespace {

// Builds the expected-length text: count 1 with "map" gives "1 element in map", and count 3 with
// "sequence" gives "3 elements in sequence".
std::string elements_in(std::size_t count, std::string_view container) {
  std::string out = std::to_string(count);
  out += count == 1 ? " element in " : " elements in ";
  out += container;
  return out;
}

// Holds a reference, so the array must outlive the access; next_ is both the read position and the
// count of elements handed out.
class ValueSeqAccess final : public SeqAccess {
 public:
  explicit ValueSeqAccess(const Value::Array& items) : items_(items) {}

  Result<bool, Error> next_element(const InputFn& element) override {
    if (next_ == items_.size()) return false;
    // next_ advances before the element is read, so an element whose read fails still counts as
    // taken.
    ValueInput input(items_[next_++]);
    VARN_TRY_VOID(element(input));
    return true;
  }

  std::size_t taken() const { return next_; }

 private:
  const Value::Array& items_;
  std::size_t next_ = 0;
};

class ValueMapAccess final : public MapAccess {
 public:
  explicit ValueMapAccess(const Value::Object& members) : members_(members) {}

  Result<std::optional<std::string>, Error> next_key() override {
    if (next_ == members_.size()) return std::optional<std::string>();
    current_ = &members_[next_++];
    return std::optional<std::string>(current_->key);
  }

  Result<void, Error> next_value(const InputFn& value) override {
    if (current_ == nullptr) return fail(Error::custom("value is missing"));
    ValueInput input(current_->value);
    // Cleared before the callback, so a second next_value for the same key, or one with no
    // preceding next_key, fails with "value is missing".
    current_ = nullptr;
    return value(input);
  }

  std::size_t taken() const { return next_; }

 private:
  const Value::Object& members_;
  std::size_t next_ = 0;
  const Member* current_ = nullptr;
};

// The visitor must read every element: leftovers are an error.
Result<void, Error> visit_array(const Value::Array& items, Visitor& visitor) {
  ValueSeqAccess access(items);
  VARN_TRY_VOID(visitor.visit_seq(access));
  // taken() never exceeds size(), so this cannot wrap. With 3 items and 2 read, remaining is 1 and
  // the error is invalid_length(3, "2 elements in sequence").
  const std::size_t remaining = items.size() - access.taken();
  if (remaining != 0) {
    return fail(invalid_length(access.taken() + remaining,
                               elements_in(access.taken(), "sequence")));
  }
  return {};
}

Result<void, Error> visit_object(const Value::Object& members, Visitor& visitor) {
  ValueMapAccess access(members);
  VARN_TRY_VOID(visitor.visit_map(access));
  const std::size_t remaining = members.size() - access.taken();
  if (remaining != 0) {
    return fail(invalid_length(access.taken() + remaining, elements_in(access.taken(), "map")));
  }
  return {};
}

// Accepts only unit; a unit variant's payload must read as null or an empty object through
// ValueInput::unit.
class ValueUnitVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "unit"; }
  Result<void, Error> visit_unit() override { return {}; }
};

class ValueEnumAccess final : public EnumAccess {
 public:
  ValueEnumAccess(std::string_view variant, const Value* payload)
      : variant_(variant), payload_(payload) {}

  Result<void, Error> variant(Visitor& identifier) override {
    return identifier.visit_str(variant_);
  }
  // payload_ is null when the enum was a bare string, which is always a valid unit variant.
  Result<void, Error> unit_variant() override {
    if (payload_ == nullptr) return {};
    ValueUnitVisitor unit;
    return ValueInput(*payload_).unit(unit);
  }
  Result<void, Error> newtype_variant(const InputFn& payload) override {
    // A bare-string variant has no payload, so reading it as a newtype fails.
    if (payload_ == nullptr) {
      return fail(invalid_type(Unexpected::unit_variant(), "newtype variant"));
    }
    ValueInput input(*payload_);
    return payload(input);
  }

 private:
  std::string_view variant_;
  const Value* payload_;
};

}  // namespace

// std::visit needs an overload for every alternative, so adding a variant alternative without a
// description here does not compile.
Unexpected unexpected_of(const Value& value) {
  struct Describe {
    Unexpected operator()(std::nullptr_t) const { return Unexpected::null(); }
    Unexpected operator()(bool v) const { return Unexpected::of_bool(v); }
    Unexpected operator()(std::uint64_t v) const { return Unexpected::of_unsigned(v); }
    Unexpected operator()(std::int64_t v) const { return Unexpected::of_signed(v); }
    Unexpected operator()(double v) const { return Unexpected::of_float(v); }
    Unexpected operator()(const std::string& v) const { return Unexpected::of_str(v); }
    Unexpected operator()(const Value::Array&) const { return Unexpected::seq(); }
    Unexpected operator()(const Value::Object&) const { return Unexpected::map(); }
  };
  return std::visit(Describe{}, value.data);
}

Result<void, Error> ValueInput::any(Visitor& visitor) {
  const auto& d = value_.data;
  if (std::holds_alternative<std::nullptr_t>(d)) return visitor.visit_unit();
  if (auto* v = std::get_if<bool>(&d)) return visitor.visit_bool(*v);
  if (auto* v = std::get_if<std::uint64_t>(&d)) return visitor.visit_u64(*v);
  if (auto* v = std::get_if<std::int64_t>(&d)) return visitor.visit_i64(*v);
  if (auto* v = std::get_if<double>(&d)) return visitor.visit_f64(*v);
  if (auto* v = std::get_if<std::string>(&d)) return visitor.visit_str(*v);
  if (auto* v = std::get_if<Value::Array>(&d)) return visit_array(*v, visitor);
  // The seven checks above leave Object as the only remaining alternative, so std::get cannot
  // throw here.
  return visit_object(std::get<Value::Object>(d), visitor);
}

Result<void, Error> ValueInput::str(Visitor& visitor) {
  if (auto* v = std::get_if<std::string>(&value_.data)) return visitor.visit_str(*v);
  return fail(invalid_type(unexpected_of(value_), visitor.expecting()));
}

Result<void, Error> ValueInput::identifier(Visitor& visitor) {
  if (auto* v = std::get_if<std::string>(&value_.data)) return visitor.visit_str(*v);
  // An unsigned integer is also passed through as an identifier; signed, float and other values
  // are refused.
  if (auto* v = std::get_if<std::uint64_t>(&value_.data)) return visitor.visit_u64(*v);
  return fail(invalid_type(unexpected_of(value_), visitor.expecting()));
}

Result<void, Error> ValueInput::boolean(Visitor& visitor) {
  if (auto* v = std::get_if<bool>(&value_.data)) return visitor.visit_bool(*v);
  return fail(invalid_type(unexpected_of(value_), visitor.expecting()));
}

// A double is refused even when it is integral, because the reader stores any fraction or exponent
// as double: 1.0 fails here.
Result<void, Error> ValueInput::integer(Visitor& visitor) {
  if (auto* v = std::get_if<std::uint64_t>(&value_.data)) return visitor.visit_u64(*v);
  if (auto* v = std::get_if<std::int64_t>(&value_.data)) return visitor.visit_i64(*v);
  return fail(invalid_type(unexpected_of(value_), visitor.expecting()));
}

Result<void, Error> ValueInput::unit(Visitor& visitor) {
  if (std::holds_alternative<std::nullptr_t>(value_.data)) return visitor.visit_unit();
  // A variant tagged inside an object with no other members carries unit.
  if (auto* v = std::get_if<Value::Object>(&value_.data); v != nullptr && v->empty()) {
    return visitor.visit_unit();
  }
  return fail(invalid_type(unexpected_of(value_), visitor.expecting()));
}

Result<void, Error> ValueInput::option(Visitor& visitor) {
  if (std::holds_alternative<std::nullptr_t>(value_.data)) return visitor.visit_none();
  // The same input, not a copy, is handed on, so the visitor reads this value again as the present
  // payload.
  return visitor.visit_some(*this);
}

Result<void, Error> ValueInput::seq(Visitor& visitor) {
  if (auto* v = std::get_if<Value::Array>(&value_.data)) return visit_array(*v, visitor);
  return fail(invalid_type(unexpected_of(value_), visitor.expecting()));
}

Result<void, Error> ValueInput::record(Visitor& visitor) {
  if (auto* v = std::get_if<Value::Array>(&value_.data)) return visit_array(*v, visitor);
  if (auto* v = std::get_if<Value::Object>(&value_.data)) return visit_object(*v, visitor);
  return fail(invalid_type(unexpected_of(value_), visitor.expecting()));
}

Result<void, Error> ValueInput::enumeration(Visitor& visitor) {
  if (auto* v = std::get_if<Value::Object>(&value_.data)) {
    // An empty object, or one with several members, cannot name a single variant.
    if (v->size() != 1) {
      return fail(invalid_value(Unexpected::map(), "map with a single key"));
    }
    // The access points into the object's only member and is used only during this call.
    ValueEnumAccess access(v->front().key, &v->front().value);
    return visitor.visit_enum(access);
  }
  if (auto* v = std::get_if<std::string>(&value_.data)) {
    ValueEnumAccess access(*v, nullptr);
    return visitor.visit_enum(access);
  }
  return fail(invalid_type(unexpected_of(value_), "string or map"));
}

// The value is already buffered, so there is nothing to consume and ignoring it simply succeeds.
Result<void, Error> ValueInput::ignore() { return {}; }

}  // namespace varn::json
