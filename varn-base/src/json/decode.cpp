/*
 * Implements the non-template decoders and the enum helpers as visitors over an Input. Each public
 * function builds a Decoder whose lambda creates a fresh visitor, hands it to the matching Input
 * method (str, boolean, integer, any, enumeration), and returns the visitor's out field once that
 * call succeeds. Visitors override only the visit methods for the kinds they accept, and
 * expecting() names what they wanted. ContentVisitor buffers arbitrary JSON into a Value; the
 * tagged-enum path uses it to hold members until the tag is known.
 */
#include "varn-base/src/json/decode.hpp"

#include <limits>

namespace varn::json {
namespace {

class StringVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "a string"; }
  Result<void, Error> visit_str(std::string_view value) override {
    out.assign(value);
    return {};
  }
  std::string out;
};

class BoolVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "a boolean"; }
  Result<void, Error> visit_bool(bool value) override {
    out = value;
    return {};
  }
  bool out = false;
};

class UnsignedVisitor final : public Visitor {
 public:
  UnsignedVisitor(std::uint64_t max, std::string_view name) : max_(max), name_(name) {}
  std::string expecting() const override { return std::string(name_); }
  Result<void, Error> visit_u64(std::uint64_t value) override {
    if (value > max_) return fail(invalid_value(Unexpected::of_unsigned(value), name_));
    out = value;
    return {};
  }
  // Negative values are rejected before the cast to unsigned, so -1 is reported as "integer `-1`"
  // rather than wrapping to a huge number.
  Result<void, Error> visit_i64(std::int64_t value) override {
    if (value < 0 || static_cast<std::uint64_t>(value) > max_) {
      return fail(invalid_value(Unexpected::of_signed(value), name_));
    }
    out = static_cast<std::uint64_t>(value);
    return {};
  }
  std::uint64_t out = 0;

 private:
  std::uint64_t max_;
  std::string_view name_;
};

template <class U>
Decoder<U> unsigned_decoder(std::string_view name) {
  // The lambda captures name as a string_view; it stays valid because u8, u16, u32 and u64 pass
  // string literals.
  return Decoder<U>([name](Input& input) -> Result<U, Error> {
    UnsignedVisitor visitor(std::numeric_limits<U>::max(), name);
    VARN_TRY_VOID(input.integer(visitor));
    return static_cast<U>(visitor.out);
  });
}

// Copies whatever value is there into a json::Value.
class ContentVisitor final : public Visitor {
 public:
  std::string expecting() const override { return "any valid JSON value"; }
  Result<void, Error> visit_bool(bool value) override { return set(value); }
  Result<void, Error> visit_u64(std::uint64_t value) override { return set(value); }
  Result<void, Error> visit_i64(std::int64_t value) override { return set(value); }
  Result<void, Error> visit_f64(double value) override { return set(value); }
  Result<void, Error> visit_str(std::string_view value) override {
    return set(std::string(value));
  }
  Result<void, Error> visit_unit() override { return set(nullptr); }
  Result<void, Error> visit_none() override { return set(nullptr); }
  // A present optional value is read again with this same visitor, so a wrapped value buffers as
  // the value itself, and none as null.
  Result<void, Error> visit_some(Input& input) override { return input.any(*this); }
  // Each element gets its own ContentVisitor, whose result is moved into items; next_element
  // returning false ends the array and the loop.
  Result<void, Error> visit_seq(SeqAccess& seq) override {
    Value::Array items;
    for (;;) {
      ContentVisitor element;
      VARN_TRY(more, seq.next_element([&](Input& input) { return input.any(element); }));
      if (!more) break;
      items.push_back(std::move(element.out));
    }
    return set(std::move(items));
  }
  Result<void, Error> visit_map(MapAccess& map) override {
    Value::Object members;
    for (;;) {
      VARN_TRY(key, map.next_key());
      if (!key) break;
      ContentVisitor member;
      VARN_TRY_VOID(map.next_value([&](Input& input) { return input.any(member); }));
      // Members are appended in input order, so a key given twice is stored twice, not merged.
      members.push_back(Member{std::move(*key), std::move(member.out)});
    }
    return set(std::move(members));
  }

  Value out;

 private:
  template <class V>
  Result<void, Error> set(V&& v) {
    out.data = std::forward<V>(v);
    return {};
  }
};

// Picks a variant by name (or by index, for buffered values).
class VariantIdentifier final : public Visitor {
 public:
  explicit VariantIdentifier(const std::vector<std::string>& names) : names_(names) {}
  std::string expecting() const override { return "variant identifier"; }
  // Linear search where the first matching name wins; with duplicate names the earlier index is
  // chosen.
  Result<void, Error> visit_str(std::string_view value) override {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == value) {
        index = i;
        return {};
      }
    }
    return fail(Error::custom(unknown_variant_message(value, names_)));
  }
  // With three names, 2 selects the third variant and 3 fails as "variant index 0 <= i < 3".
  Result<void, Error> visit_u64(std::uint64_t value) override {
    if (value < names_.size()) {
      index = static_cast<std::size_t>(value);
      return {};
    }
    return fail(invalid_value(Unexpected::of_unsigned(value),
                              "variant index 0 <= i < " + std::to_string(names_.size())));
  }
  std::size_t index = 0;

 private:
  // Like the reference members of the visitors below, this refers to storage owned by the calling
  // decoder's lambda, so a visitor must not outlive the call that built it.
  const std::vector<std::string>& names_;
};

class TaggedContentVisitor final : public Visitor {
 public:
  TaggedContentVisitor(const std::string& expecting, const std::string& tag,
                       const std::vector<std::string>& variants)
      : expecting_(expecting), tag_(tag), variants_(variants) {}

  std::string expecting() const override { return expecting_; }

  // The tag may appear anywhere among the members. Every other member is buffered in order so the
  // chosen variant's decoder can read it afterwards from a Value. A second tag fails at once as a
  // duplicate field; no tag fails only after the closing brace.
  Result<void, Error> visit_map(MapAccess& map) override {
    std::optional<std::size_t> tag;
    Value::Object members;
    for (;;) {
      VARN_TRY(key, map.next_key());
      if (!key) break;
      if (*key == tag_) {
        if (tag) return fail(Error::custom(duplicate_field_message(tag_)));
        VariantIdentifier identifier(variants_);
        VARN_TRY_VOID(map.next_value([&](Input& input) { return input.identifier(identifier); }));
        tag = identifier.index;
      } else {
        ContentVisitor member;
        VARN_TRY_VOID(map.next_value([&](Input& input) { return input.any(member); }));
        members.push_back(Member{std::move(*key), std::move(member.out)});
      }
    }
    if (!tag) return fail(Error::custom(missing_field_message(tag_)));
    out.index = *tag;
    out.content.data = std::move(members);
    return {};
  }

  // In the array form the first element must be the tag. The remaining elements are buffered as an
  // array by running ContentVisitor::visit_seq on the same SeqAccess. An empty array fails as a
  // missing tag field.
  Result<void, Error> visit_seq(SeqAccess& seq) override {
    VariantIdentifier identifier(variants_);
    VARN_TRY(has_tag, seq.next_element([&](Input& input) { return input.identifier(identifier); }));
    if (!has_tag) return fail(Error::custom(missing_field_message(tag_)));
    ContentVisitor rest;
    VARN_TRY_VOID(rest.visit_seq(seq));
    out.index = identifier.index;
    out.content = std::move(rest.out);
    return {};
  }

  detail::TaggedContent out;

 private:
  const std::string& expecting_;
  const std::string& tag_;
  const std::vector<std::string>& variants_;
};

class UnitContentVisitor final : public Visitor {
 public:
  explicit UnitContentVisitor(const std::string& expecting) : expecting_(expecting) {}
  std::string expecting() const override { return expecting_; }
  Result<void, Error> visit_unit() override { return {}; }
  Result<void, Error> visit_seq(SeqAccess&) override { return {}; }
  // Every member value is read and dropped with input.ignore, so an object with any members is
  // accepted as this variant.
  Result<void, Error> visit_map(MapAccess& map) override {
    for (;;) {
      VARN_TRY(key, map.next_key());
      if (!key) return {};
      VARN_TRY_VOID(map.next_value([](Input& input) { return input.ignore(); }));
    }
  }

 private:
  const std::string& expecting_;
};

class ExternalEnumVisitor final : public Visitor {
 public:
  ExternalEnumVisitor(const std::string& expecting, const std::vector<std::string>& variants,
                      const detail::EnumReadFn& read)
      : expecting_(expecting), variants_(variants), read_(read) {}
  std::string expecting() const override { return expecting_; }
  // The variant name is resolved to an index first; read_ then gets the same EnumAccess to consume
  // that variant's payload.
  Result<void, Error> visit_enum(EnumAccess& access) override {
    VariantIdentifier identifier(variants_);
    VARN_TRY_VOID(access.variant(identifier));
    return read_(identifier.index, access);
  }

 private:
  const std::string& expecting_;
  const std::vector<std::string>& variants_;
  const detail::EnumReadFn& read_;
};

}  // namespace

Decoder<std::string> string() {
  return Decoder<std::string>([](Input& input) -> Result<std::string, Error> {
    StringVisitor visitor;
    VARN_TRY_VOID(input.str(visitor));
    // The string is moved out of the visitor, which is discarded when the lambda returns.
    return std::move(visitor.out);
  });
}

Decoder<bool> boolean() {
  return Decoder<bool>([](Input& input) -> Result<bool, Error> {
    BoolVisitor visitor;
    VARN_TRY_VOID(input.boolean(visitor));
    return visitor.out;
  });
}

Decoder<std::uint8_t> u8() { return unsigned_decoder<std::uint8_t>("u8"); }
Decoder<std::uint16_t> u16() { return unsigned_decoder<std::uint16_t>("u16"); }
Decoder<std::uint32_t> u32() { return unsigned_decoder<std::uint32_t>("u32"); }
Decoder<std::uint64_t> u64() { return unsigned_decoder<std::uint64_t>("u64"); }

Decoder<Value> any_value() {
  return Decoder<Value>([](Input& input) -> Result<Value, Error> {
    ContentVisitor visitor;
    VARN_TRY_VOID(input.any(visitor));
    return std::move(visitor.out);
  });
}

namespace detail {

Result<TaggedContent, Error> read_tagged(Input& input, const std::string& expecting,
                                         const std::string& tag,
                                         const std::vector<std::string>& variants) {
  TaggedContentVisitor visitor(expecting, tag, variants);
  VARN_TRY_VOID(input.any(visitor));
  return std::move(visitor.out);
}

Result<void, Error> read_unit_content(Input& input, const std::string& expecting) {
  UnitContentVisitor visitor(expecting);
  // Nothing is returned on success; unit_content supplies the variant's value from its own stored
  // copy.
  return input.any(visitor);
}

Result<void, Error> read_external(Input& input, const std::string& expecting,
                                  const std::vector<std::string>& variants,
                                  const EnumReadFn& read) {
  ExternalEnumVisitor visitor(expecting, variants, read);
  // The payload is read inside read_, called by the visitor after the name has picked the variant;
  // this function only reports success or the first error.
  return input.enumeration(visitor);
}

}  // namespace detail
}  // namespace varn::json
