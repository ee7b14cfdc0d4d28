// Typed decoding: Decoder<T> reads one JSON value as a T, strictly.
//
// A Decoder<T> is a small value (cheap to copy, safe to share between threads
// once built) made from the combinators below. Build each decoder once, for
// instance in a function-local static, and run it with `json::decode`:
//
//   struct Pairing { std::uint32_t v; std::string node; std::optional<std::string> note; };
//
//   const json::Decoder<Pairing>& pairing_decoder() {
//     static const auto decoder = json::record<Pairing>(
//         "Pairing",
//         [](std::uint32_t v, std::string node, std::optional<std::string> note) {
//           return Pairing{v, std::move(node), std::move(note)};
//         },
//         json::field("v", json::u32()),
//         json::field("node", json::string()),
//         json::field("note", json::optional(json::string())));
//     return decoder;
//   }
//
//   Result<Pairing, json::Error> p = json::decode(text, pairing_decoder());
//
// Rules that every decoder follows (and that users see in error texts):
//   - The whole text is one value; anything but white space after it is
//     "trailing characters".
//   - Records: members in any order; unknown members are skipped (their syntax
//     is still checked); a member given twice is "duplicate field `x`"; a
//     required member that is absent is "missing field `x`", reported at the
//     record's closing brace. Members decoded with `optional(...)` may be
//     absent or null. A record may also be given as an array of its members in
//     declared order ("invalid length 2, expected struct X with 4 elements").
//   - Type mismatches name what was found and what was expected: "invalid
//     type: integer `5`, expected a string"; found kinds are "string \"x\"",
//     "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
//     "sequence".
//   - Unsigned integers reject negative and out-of-range numbers ("invalid
//     value: integer `-1`, expected u32") and any number with a fraction or
//     exponent ("invalid type: floating point `1.5`, expected u32").
//   - Internally tagged enums (`tagged_enum`): an object whose tag member, at
//     any place among the members, names the variant; the other members are
//     buffered and then read by the variant's content decoder. Errors found
//     while reading the buffered members have no position. An unknown tag is
//     "unknown variant `x`, expected one of `a`, `b`, `c`"; a missing one
//     "missing field `tag`".
//   - Externally tagged enums (`external_enum`): `{"Variant": payload}` with
//     exactly one member, or the bare string `"Variant"` for variants without
//     payload (a bare string naming a variant with payload is "invalid type:
//     unit variant, expected newtype variant").
//   - Nesting deeper than 127 arrays/objects is "recursion limit exceeded";
//     decoding never recurses without bound and never throws.
//
// Custom values:
//   - `parsed_string<T>(expected, parse)`: a string turned into a T by
//     `parse(std::string_view) -> Result<T, std::string>`. A failure message
//     becomes the error ("invalid length"), placed right after the string.
//     `expected` names the type in type errors ("a string", "socket address").
//   - `and_then(decoder, fn)`: checks or converts a decoded value with
//     `fn(A&&) -> Result<B, std::string>`; the message is placed where the
//     enclosing record or array ends its reading (after the value when more
//     members follow).
//   - `convert(decoder, fn)`: an infallible conversion `fn(A&&) -> B`.
//
// Externally tagged enum with a custom string payload:
//
//   struct Addr { std::variant<RelayUrl, SocketAddr> v; };
//   auto relay = json::parsed_string<RelayUrl>("a string", [](std::string_view s)
//       -> Result<RelayUrl, std::string> { ...parse or return the message... });
//   auto addr = json::external_enum<Addr>("Addr", {
//       json::newtype_variant<Addr>("Relay", relay, [](RelayUrl u) { return Addr{std::move(u)}; }),
//       json::newtype_variant<Addr>("Ip", ip, [](SocketAddr a) { return Addr{a}; })});
//   auto addrs = json::array(addr);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/json/error.hpp"
#include "varn-base/src/json/input.hpp"
#include "varn-base/src/json/text_input.hpp"
#include "varn-base/src/json/value.hpp"
#include "varn-base/src/json/value_input.hpp"

namespace varn::json {

template <class T>
class Decoder {
 public:
  using DecodeFn = std::function<Result<T, Error>(Input&)>;
  // What a record does when a member of this type is absent.
  using MissingFn = std::function<Result<T, Error>(std::string_view field)>;

  explicit Decoder(DecodeFn decode, MissingFn missing = nullptr)
      : decode_(std::move(decode)), missing_(std::move(missing)) {}

  Result<T, Error> decode(Input& input) const { return decode_(input); }

  // "missing field `x`", unless the decoder has a value for absence (optional).
  Result<T, Error> missing(std::string_view field) const {
    if (missing_) return missing_(field);
    return fail(Error::custom(missing_field_message(field)));
  }

 private:
  DecodeFn decode_;
  MissingFn missing_;
};

// Runs `decoder` on the whole text: one value, then only white space.
template <class T>
Result<T, Error> decode(std::string_view text, const Decoder<T>& decoder) {
  TextInput input(text);
  VARN_TRY(value, decoder.decode(input));
  VARN_TRY_VOID(input.end());
  return Result<T, Error>(std::move(value));
}

template <class T>
Result<T, Error> decode(std::span<const std::uint8_t> bytes, const Decoder<T>& decoder) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                decoder);
}

// Runs `decoder` on a buffered value (errors without position).
template <class T>
Result<T, Error> decode_value(const Value& value, const Decoder<T>& decoder) {
  ValueInput input(value);
  return decoder.decode(input);
}

// ---------------------------------------------------------------------------
// Scalars

// "a string"
Decoder<std::string> string();
// "a boolean"
Decoder<bool> boolean();
// "u8", "u16", "u32", "u64"
Decoder<std::uint8_t> u8();
Decoder<std::uint16_t> u16();
Decoder<std::uint32_t> u32();
Decoder<std::uint64_t> u64();
// Any value, kept as it is.
Decoder<Value> any_value();

// ---------------------------------------------------------------------------
// Implementation details of the combinators.

namespace detail {

template <class T>
class OptionVisitor final : public Visitor {
 public:
  explicit OptionVisitor(const Decoder<T>& inner) : inner_(inner) {}
  std::string expecting() const override { return "option"; }
  Result<void, Error> visit_none() override { return {}; }
  Result<void, Error> visit_unit() override { return {}; }
  Result<void, Error> visit_some(Input& input) override {
    VARN_TRY(value, inner_.decode(input));
    out.emplace(std::move(value));
    return {};
  }
  std::optional<T> out;

 private:
  const Decoder<T>& inner_;
};

template <class T>
class SeqVisitor final : public Visitor {
 public:
  explicit SeqVisitor(const Decoder<T>& element) : element_(element) {}
  std::string expecting() const override { return "a sequence"; }
  Result<void, Error> visit_seq(SeqAccess& seq) override {
    for (;;) {
      VARN_TRY(more, seq.next_element([&](Input& input) -> Result<void, Error> {
        VARN_TRY(value, element_.decode(input));
        out.push_back(std::move(value));
        return {};
      }));
      if (!more) return {};
    }
  }
  std::vector<T> out;

 private:
  const Decoder<T>& element_;
};

template <class T, std::size_t N>
class ArrayVisitor final : public Visitor {
 public:
  explicit ArrayVisitor(const Decoder<T>& element) : element_(element) {}
  std::string expecting() const override {
    return "an array of length " + std::to_string(N);
  }
  Result<void, Error> visit_seq(SeqAccess& seq) override {
    for (std::size_t i = 0; i < N; ++i) {
      VARN_TRY(more, seq.next_element([&](Input& input) -> Result<void, Error> {
        VARN_TRY(value, element_.decode(input));
        out[i] = std::move(value);
        return {};
      }));
      if (!more) return fail(invalid_length(i, expecting()));
    }
    return {};
  }
  std::array<T, N> out{};

 private:
  const Decoder<T>& element_;
};

template <class T, class F>
class ParsedStringVisitor final : public Visitor {
 public:
  ParsedStringVisitor(const std::string& expected, const F& parse)
      : expected_(expected), parse_(parse) {}
  std::string expecting() const override { return expected_; }
  Result<void, Error> visit_str(std::string_view text) override {
    auto parsed = parse_(text);
    if (!parsed) return fail(Error::custom(std::string(std::move(parsed).error())));
    out.emplace(std::move(parsed).value());
    return {};
  }
  std::optional<T> out;

 private:
  const std::string& expected_;
  const F& parse_;
};

// Reading one field into its slot.
template <class V>
Result<void, Error> decode_into(const Decoder<V>& decoder, Input& input, std::optional<V>& slot) {
  VARN_TRY(value, decoder.decode(input));
  slot.emplace(std::move(value));
  return {};
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Containers and conversions

// Absent or null: nullopt. Anything else: read by `inner`.
template <class T>
Decoder<std::optional<T>> optional(Decoder<T> inner) {
  return Decoder<std::optional<T>>(
      [inner = std::move(inner)](Input& input) -> Result<std::optional<T>, Error> {
        detail::OptionVisitor<T> visitor(inner);
        VARN_TRY_VOID(input.option(visitor));
        return Result<std::optional<T>, Error>(std::move(visitor.out));
      },
      [](std::string_view) -> Result<std::optional<T>, Error> { return std::optional<T>(); });
}

// A JSON array of any length ("a sequence").
template <class T>
Decoder<std::vector<T>> array(Decoder<T> element) {
  return Decoder<std::vector<T>>(
      [element = std::move(element)](Input& input) -> Result<std::vector<T>, Error> {
        detail::SeqVisitor<T> visitor(element);
        VARN_TRY_VOID(input.seq(visitor));
        return Result<std::vector<T>, Error>(std::move(visitor.out));
      });
}

// A JSON array of exactly N elements ("an array of length N"): fewer is
// "invalid length", more is "trailing characters".
template <class T, std::size_t N>
Decoder<std::array<T, N>> fixed_array(Decoder<T> element) {
  static_assert(N > 0);
  return Decoder<std::array<T, N>>(
      [element = std::move(element)](Input& input) -> Result<std::array<T, N>, Error> {
        detail::ArrayVisitor<T, N> visitor(element);
        VARN_TRY_VOID(input.seq(visitor));
        return Result<std::array<T, N>, Error>(std::move(visitor.out));
      });
}

// A string parsed into a T by `parse(std::string_view) -> Result<T, std::string>`.
template <class T, class F>
Decoder<T> parsed_string(std::string expected, F parse) {
  return Decoder<T>([expected = std::move(expected),
                     parse = std::move(parse)](Input& input) -> Result<T, Error> {
    detail::ParsedStringVisitor<T, F> visitor(expected, parse);
    VARN_TRY_VOID(input.str(visitor));
    return Result<T, Error>(std::move(*visitor.out));
  });
}

// `fn(A&&) -> B`, applied to every decoded value (and to the value for an
// absent member, when `inner` has one).
template <class A, class F>
auto convert(Decoder<A> inner, F fn) -> Decoder<std::invoke_result_t<F, A&&>> {
  using B = std::invoke_result_t<F, A&&>;
  return Decoder<B>(
      [inner, fn](Input& input) -> Result<B, Error> {
        VARN_TRY(value, inner.decode(input));
        return Result<B, Error>(fn(std::move(value)));
      },
      [inner, fn](std::string_view field) -> Result<B, Error> {
        VARN_TRY(value, inner.missing(field));
        return Result<B, Error>(fn(std::move(value)));
      });
}

// `fn(A&&) -> Result<B, std::string>`: a failure message becomes a data error.
template <class A, class F>
auto and_then(Decoder<A> inner, F fn)
    -> Decoder<typename std::invoke_result_t<F, A&&>::value_type> {
  using B = typename std::invoke_result_t<F, A&&>::value_type;
  auto apply = [fn](A&& value) -> Result<B, Error> {
    auto converted = fn(std::move(value));
    if (!converted) return fail(Error::custom(std::string(std::move(converted).error())));
    return Result<B, Error>(std::move(converted).value());
  };
  return Decoder<B>(
      [inner, apply](Input& input) -> Result<B, Error> {
        VARN_TRY(value, inner.decode(input));
        return apply(std::move(value));
      },
      [inner, apply](std::string_view field) -> Result<B, Error> {
        VARN_TRY(value, inner.missing(field));
        return apply(std::move(value));
      });
}

// ---------------------------------------------------------------------------
// Records

template <class V>
struct Field {
  std::string name;
  Decoder<V> decoder;
};

// A member named `name`, read by `decoder`. Use `optional(...)` for members
// that may be absent or null.
template <class V>
Field<V> field(std::string name, Decoder<V> decoder) {
  return Field<V>{std::move(name), std::move(decoder)};
}

namespace detail {

template <class T, class Build, class... V>
class RecordVisitor final : public Visitor {
 public:
  RecordVisitor(const std::string& expecting, const Build& build,
                const std::tuple<Field<V>...>& fields)
      : expecting_(expecting), build_(build), fields_(fields) {}

  std::string expecting() const override { return expecting_; }

  Result<void, Error> visit_map(MapAccess& map) override {
    for (;;) {
      VARN_TRY(key, map.next_key());
      if (!key) break;
      VARN_TRY_VOID(read_member(map, *key, std::index_sequence_for<V...>{}));
    }
    VARN_TRY_VOID(fill_missing(std::index_sequence_for<V...>{}));
    finish();
    return {};
  }

  Result<void, Error> visit_seq(SeqAccess& seq) override {
    VARN_TRY_VOID(read_elements(seq, std::index_sequence_for<V...>{}));
    finish();
    return {};
  }

  std::optional<T> out;

 private:
  template <std::size_t... I>
  Result<void, Error> read_member(MapAccess& map, const std::string& key,
                                  std::index_sequence<I...>) {
    Result<void, Error> r;
    const bool known =
        ((std::get<I>(fields_).name == key && (r = read_field<I>(map), true)) || ...);
    if (!known) return map.next_value([](Input& input) { return input.ignore(); });
    return r;
  }

  template <std::size_t I>
  Result<void, Error> read_field(MapAccess& map) {
    const auto& f = std::get<I>(fields_);
    auto& slot = std::get<I>(slots_);
    if (slot) return fail(Error::custom(duplicate_field_message(f.name)));
    return map.next_value(
        [&](Input& input) { return detail::decode_into(f.decoder, input, slot); });
  }

  template <std::size_t... I>
  Result<void, Error> fill_missing(std::index_sequence<I...>) {
    Result<void, Error> r;
    (void)(static_cast<bool>(r = fill_one<I>()) && ...);
    return r;
  }

  template <std::size_t I>
  Result<void, Error> fill_one() {
    auto& slot = std::get<I>(slots_);
    if (slot) return {};
    const auto& f = std::get<I>(fields_);
    VARN_TRY(value, f.decoder.missing(f.name));
    slot.emplace(std::move(value));
    return {};
  }

  template <std::size_t... I>
  Result<void, Error> read_elements(SeqAccess& seq, std::index_sequence<I...>) {
    Result<void, Error> r;
    (void)(static_cast<bool>(r = read_element<I>(seq)) && ...);
    return r;
  }

  template <std::size_t I>
  Result<void, Error> read_element(SeqAccess& seq) {
    const auto& f = std::get<I>(fields_);
    auto& slot = std::get<I>(slots_);
    VARN_TRY(more, seq.next_element(
                       [&](Input& input) { return detail::decode_into(f.decoder, input, slot); }));
    if (!more) {
      constexpr std::size_t n = sizeof...(V);
      return fail(invalid_length(I, expecting_ + " with " + std::to_string(n) +
                                        (n == 1 ? " element" : " elements")));
    }
    return {};
  }

  void finish() {
    out.emplace(std::apply([&](auto&... slot) { return build_(std::move(*slot)...); }, slots_));
  }

  const std::string& expecting_;
  const Build& build_;
  const std::tuple<Field<V>...>& fields_;
  std::tuple<std::optional<V>...> slots_;
};

template <class T, class Build, class... V>
Decoder<T> record_decoder(std::string expecting, Build build, Field<V>... fields) {
  return Decoder<T>([expecting = std::move(expecting), build = std::move(build),
                     fields = std::make_tuple(std::move(fields)...)](
                        Input& input) -> Result<T, Error> {
    RecordVisitor<T, Build, V...> visitor(expecting, build, fields);
    VARN_TRY_VOID(input.record(visitor));
    return Result<T, Error>(std::move(*visitor.out));
  });
}

}  // namespace detail

// A record "struct <name>": `build(V&&...) -> T` receives the members in
// the order of `fields`.
template <class T, class Build, class... V>
Decoder<T> record(std::string name, Build build, Field<V>... fields) {
  return detail::record_decoder<T>("struct " + std::move(name), std::move(build),
                                   std::move(fields)...);
}

// ---------------------------------------------------------------------------
// Internally tagged enums

template <class T>
struct TaggedVariant {
  std::string tag;
  // Reads the members other than the tag (buffered).
  Decoder<T> content;
};

template <class T>
TaggedVariant<T> tagged(std::string tag, Decoder<T> content) {
  return TaggedVariant<T>{std::move(tag), std::move(content)};
}

// The members of a variant with members, "struct variant <path>" (path as
// "Response::Paired").
template <class T, class Build, class... V>
Decoder<T> variant_record(std::string path, Build build, Field<V>... fields) {
  return detail::record_decoder<T>("struct variant " + std::move(path), std::move(build),
                                   std::move(fields)...);
}

namespace detail {

struct TaggedContent {
  std::size_t index = 0;
  Value content;
};

// Reads the tag and buffers the other members. Also accepts an array whose
// first element is the tag and whose other elements are the members in order.
Result<TaggedContent, Error> read_tagged(Input& input, const std::string& expecting,
                                         const std::string& tag,
                                         const std::vector<std::string>& variants);

// Accepts the members of a variant without members (and ignores them).
Result<void, Error> read_unit_content(Input& input, const std::string& expecting);

using EnumReadFn = std::function<Result<void, Error>(std::size_t variant, EnumAccess& access)>;

// Reads an externally tagged enum's variant name, then `read` its payload.
Result<void, Error> read_external(Input& input, const std::string& expecting,
                                  const std::vector<std::string>& variants,
                                  const EnumReadFn& read);

}  // namespace detail

// A variant without members: other members, if any, are ignored.
template <class T>
Decoder<T> unit_content(std::string path, T value) {
  return Decoder<T>([expecting = "unit variant " + std::move(path),
                     value = std::move(value)](Input& input) -> Result<T, Error> {
    VARN_TRY_VOID(detail::read_unit_content(input, expecting));
    return Result<T, Error>(T(value));
  });
}

// An object whose member `tag_member` holds the tag of one of `variants`
// ("internally tagged enum <type_name>").
template <class T>
Decoder<T> tagged_enum(std::string type_name, std::string tag_member,
                       std::vector<TaggedVariant<T>> variants) {
  std::vector<std::string> tags;
  tags.reserve(variants.size());
  for (const auto& v : variants) tags.push_back(v.tag);
  return Decoder<T>([expecting = "internally tagged enum " + std::move(type_name),
                     tag_member = std::move(tag_member), tags = std::move(tags),
                     variants = std::move(variants)](Input& input) -> Result<T, Error> {
    VARN_TRY(found, detail::read_tagged(input, expecting, tag_member, tags));
    ValueInput content(found.content);
    return variants[found.index].content.decode(content);
  });
}

// ---------------------------------------------------------------------------
// Externally tagged enums

template <class T>
struct ExternalVariant {
  std::string name;
  // Reads the payload once the name has picked this variant.
  std::function<Result<T, Error>(EnumAccess&)> read;
};

// A variant with one payload value, turned into a T by `wrap(U&&)`.
template <class T, class U, class F>
ExternalVariant<T> newtype_variant(std::string name, Decoder<U> payload, F wrap) {
  return ExternalVariant<T>{
      std::move(name),
      [payload = std::move(payload), wrap = std::move(wrap)](EnumAccess& access)
          -> Result<T, Error> {
        std::optional<T> out;
        VARN_TRY_VOID(access.newtype_variant([&](Input& input) -> Result<void, Error> {
          VARN_TRY(value, payload.decode(input));
          out.emplace(wrap(std::move(value)));
          return {};
        }));
        return Result<T, Error>(std::move(*out));
      }};
}

// A variant with one payload value that converts to T.
template <class T, class U>
ExternalVariant<T> newtype_variant(std::string name, Decoder<U> payload) {
  return newtype_variant<T>(std::move(name), std::move(payload),
                            [](U&& value) { return T(std::move(value)); });
}

// A variant without payload: `"name"` (or `{"name": null}`).
template <class T>
ExternalVariant<T> unit_variant(std::string name, T value) {
  return ExternalVariant<T>{std::move(name),
                            [value = std::move(value)](EnumAccess& access) -> Result<T, Error> {
                              VARN_TRY_VOID(access.unit_variant());
                              return Result<T, Error>(T(value));
                            }};
}

// `{"Variant": payload}` or `"Variant"` ("enum <type_name>").
template <class T>
Decoder<T> external_enum(std::string type_name, std::vector<ExternalVariant<T>> variants) {
  std::vector<std::string> names;
  names.reserve(variants.size());
  for (const auto& v : variants) names.push_back(v.name);
  return Decoder<T>([expecting = "enum " + std::move(type_name), names = std::move(names),
                     variants = std::move(variants)](Input& input) -> Result<T, Error> {
    std::optional<T> out;
    VARN_TRY_VOID(detail::read_external(
        input, expecting, names, [&](std::size_t index, EnumAccess& access) -> Result<void, Error> {
          VARN_TRY(value, variants[index].read(access));
          out.emplace(std::move(value));
          return {};
        }));
    return Result<T, Error>(std::move(*out));
  });
}

}  // namespace varn::json
