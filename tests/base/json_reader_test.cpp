// The JSON reader's messages and positions, on small record and enum schemas
// of its own. Positions count bytes: the column is the number of bytes
// consumed on the line when the error was found.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "varn-base/src/json/decode.hpp"

namespace varn::json {
namespace {

// The record under test: a u32, a required string, an optional string and a bool, in this field
// order.
struct Sample {
  std::uint32_t n = 0;
  std::string s;
  std::optional<std::string> o;
  bool b = false;
};

// Built once as a function-local static and shared by every case. The lambda gets field values in
// the order the field() entries are listed, which is also the element order when the record
// arrives as an array.
const Decoder<Sample>& sample_decoder() {
  static const auto decoder = record<Sample>(
      "Sample",
      [](std::uint32_t n, std::string s, std::optional<std::string> o, bool b) {
        return Sample{n, std::move(s), std::move(o), b};
      },
      field("n", u32()), field("s", string()), field("o", optional(string())),
      field("b", boolean()));
  return decoder;
}

// Folds a result into one string so each case compares a single text. An error gives its message
// with position. A success gives "ok" with the four fields, the optional shown as Some(...) or
// None.
std::string outcome(const Result<Sample, Error>& r) {
  if (!r) return r.error().to_string();
  std::string out = "ok " + std::to_string(r->n) + " " + r->s + " ";
  out += r->o ? "Some(" + *r->o + ")" : "None";
  out += r->b ? " true" : " false";
  return out;
}

struct Case {
  std::string input;
  std::string expected;
};

// Positions count bytes consumed on the line when reading stopped. {"s":"x","b":true} fails at
// column 18, its closing brace, since a missing field is known only once the object ends. Members
// the record does not name are skipped however nested. An absent optional and an explicit null
// both give None. An array in field order is read as the record. A duplicate name fails right
// after its key, e.g. the second "n" at column 10.
TEST(JsonReader, RecordMessagesAndPositions) {
  // A scalar of the wrong type is placed after its last byte: "5" at column 8. A map or sequence
  // is placed before its opening bracket: column 11 for "s". A fraction or exponent makes a
  // floating point value, which u32 refuses as a wrong type (1e2 shown as 100.0), and so is -0.
  // Integers past the u64 range upward or the i64 range downward become floating point too.
  // In-range integers outside 0..4294967295 are wrong values. Only 1e400, beyond a double, is out
  // of range.
  const std::vector<Case> cases = {
      // Accepted forms.
      {R"({"n":1,"s":"x","b":true})", "ok 1 x None true"},
      {R"({"b":false,"o":null,"s":"x","n":4294967295})", "ok 4294967295 x None false"},
      {R"({"n":1,"s":"x","b":true,"o":"y"})", "ok 1 x Some(y) true"},
      {R"( {"x":[1,{"y":null}],"n":1,"s":"x","b":false,"z":"\u0000"} )", "ok 1 x None false"},
      {R"([1,"x",null,true])", "ok 1 x None true"},
      {"{\"n\":1,\"s\":\"\\u00e9\\ud83d\\ude00\\/\",\"b\":true}",
       "ok 1 \xc3\xa9\xf0\x9f\x98\x80/ None true"},
      // Members.
      {R"({"s":"x","b":true})", "missing field `n` at line 1 column 18"},
      {R"({"n":1,"s":"x","b":true   })", "ok 1 x None true"},
      {R"({"n":1,"s":"x","o":null})", "missing field `b` at line 1 column 24"},
      {R"({"n":1,"n":2,"s":"x","b":true})", "duplicate field `n` at line 1 column 10"},
      {R"({"n":1,"o":null,"o":"y"})", "duplicate field `o` at line 1 column 19"},
      // Types.
      {R"({"n":"5","s":"x","b":true})",
       "invalid type: string \"5\", expected u32 at line 1 column 8"},
      {R"({"n":1,"s":5,"b":true})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"n":1,"s":null,"b":true})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"n":1,"s":"x","b":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 25"},
      {R"({"n":1,"s":{},"b":true})", "invalid type: map, expected a string at line 1 column 11"},
      {R"({"n":1,"s":[1],"b":true})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"n":1,"s":"x","b":true,"o":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 33"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      // Unsigned integers.
      {R"({"n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"n":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"n":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {R"({"n":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 8"},
      {R"({"n":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {R"({"n":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 25"},
      {R"({"n":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 25"},
      {R"({"n":1e400})", "number out of range at line 1 column 10"},
      {R"({"n":1.})", "invalid number at line 1 column 8"},
      {R"({"n":01})", "invalid number at line 1 column 7"},
      {R"({"n":-})", "invalid number at line 1 column 7"},
      {R"({"n":1e})", "invalid number at line 1 column 8"},
      {R"({"x":1.5e-3x})", "expected `,` or `}` at line 1 column 12"},
      {R"({"n":tru})", "expected ident at line 1 column 9"},
      // Arrays as records.
      {R"([1,"x"])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 7"},
      {R"([1,"x",null,true,5])", "trailing characters at line 1 column 18"},
      {R"([1,"x",null,true,])", "trailing comma at line 1 column 18"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"n":1,"s":"x","b":true} x)", "trailing characters at line 1 column 26"},
      {R"({"n":1,"s":"x","b":true}{})", "trailing characters at line 1 column 25"},
      {R"({"n":1,"s":"x","b":true,})", "trailing comma at line 1 column 25"},
      {R"({"n":1 "s":"x"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"n" 1})", "expected `:` at line 1 column 6"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"n":1,"s":"x","b":true)", "EOF while parsing an object at line 1 column 23"},
      {R"({"n":1,"s":"x)", "EOF while parsing a string at line 1 column 13"},
      {R"({"n":1,"s":"\q"})", "invalid escape at line 1 column 14"},
      {R"({"n":1,"s":"\u12G4"})", "invalid escape at line 1 column 18"},
      {R"({"n":1,"s":"\u12)", "EOF while parsing a string at line 1 column 16"},
      {"{\"n\":1,\"s\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {R"({"n":1,"s":"\ud800"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"n":1,"s":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"n":1,"s":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"n\":1,\"s\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
      {"{\"n\":1,\"s\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 16"},
      {R"({"x":[1,],"n":1})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,},"n":1})", "key must be a string at line 1 column 13"},
      {R"({"x":nul})", "expected ident at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {"{\"x\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 6"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
      {R"({"x":[1)", "EOF while parsing a list at line 1 column 7"},
      {"{\n  \"n\": 1,\n  \"s\": true\n}",
       "invalid type: boolean `true`, expected a string at line 3 column 11"},
      {"{\n\"s\":\"x\",\n\"b\":true\n}", "missing field `n` at line 4 column 1"},
      {"{\"n\":1,\"s\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  // The input is printed on failure to tell the many cases apart.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(decode(c.input, sample_decoder())), c.expected) << "input: " << c.input;
  }
}

// debug() puts the reason in quotes with line and column as separate fields. reason() is the
// message alone. kind() tells a data error, a wrong type here, from running out of input.
TEST(JsonReader, DebugFormQuotesTheMessage) {
  auto r = decode(std::string_view(R"({"n":"5"})"), sample_decoder());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(),
            R"(Error("invalid type: string \"5\", expected u32", line: 1, column: 8))");
  EXPECT_EQ(r.error().reason(), "invalid type: string \"5\", expected u32");
  EXPECT_EQ(r.error().kind(), ErrorCategory::Data);

  auto eof = decode(std::string_view(""), sample_decoder());
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().debug(), R"(Error("EOF while parsing a value", line: 1, column: 0))");
  EXPECT_EQ(eof.error().kind(), ErrorCategory::Eof);
}

// Skipped members may nest without bound; values that are read count against
// the recursion limit of 128 open containers.
TEST(JsonReader, NestingLimits) {
  // 127 nested arrays decode. The 128th opening bracket exceeds the limit and is reported at
  // column 128, just after it.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(decode(deep_ok, any_value()));

  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  auto r = decode(too_deep, any_value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "recursion limit exceeded at line 1 column 128");

  // With 100000 opening brackets and no closers, the limit is still hit at column 128, before the
  // missing ends could be noticed.
  const std::string huge = std::string(100000, '[');
  auto h = decode(huge, any_value());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "recursion limit exceeded at line 1 column 128");

  // The unknown member "deep" holds 5000 nested arrays and is skipped without counting against the
  // limit.
  const std::string skipped = R"({"n":1,"s":"x","b":true,"deep":)" + std::string(5000, '[') +
                              std::string(5000, ']') + "}";
  EXPECT_TRUE(decode(skipped, sample_decoder()));

  // Skipped nesting that never closes runs to the end of input: 14 bytes of prefix plus 5000
  // brackets put the error at column 5014.
  const std::string unterminated = R"({"n":1,"deep":)" + std::string(5000, '[');
  auto u = decode(unterminated, sample_decoder());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().to_string(), "EOF while parsing a list at line 1 column 5014");
}

// --- Externally tagged enums and custom string parsers --------------------

struct Relay {
  std::string url;
};
struct Ip {
  std::string addr;
};
// data is read with fixed_array, so an array of any length other than three is refused.
struct Custom {
  std::uint64_t id = 0;
  std::array<std::uint8_t, 3> data{};
};
using Addr = std::variant<Relay, Ip, Custom>;

// Each array entry is an object with one member, whose key names the variant and whose value is
// the payload. Ip uses a string parser whose own error text becomes the reader's message, and
// Custom is a record. The decoders are statics built on the first call.
const Decoder<Addr>& addr_decoder() {
  static const auto ip = parsed_string<Ip>(
      "socket address", [](std::string_view text) -> Result<Ip, std::string> {
        // Any text containing a colon passes. Without one, the parser fails with a message of its
        // own.
        if (text.find(':') == std::string_view::npos) {
          return fail(std::string("invalid socket address syntax"));
        }
        return Ip{std::string(text)};
      });
  static const auto custom = record<Custom>(
      "Custom",
      [](std::uint64_t id, std::array<std::uint8_t, 3> data) { return Custom{id, data}; },
      field("id", u64()), field("data", fixed_array<std::uint8_t, 3>(u8())));
  static const auto decoder = external_enum<Addr>(
      "Addr", {newtype_variant<Addr>("Relay", string(),
                                     [](std::string url) { return Addr(Relay{std::move(url)}); }),
               newtype_variant<Addr>("Ip", ip),
               newtype_variant<Addr>("Custom", custom)});
  return decoder;
}

// Joins the decoded addresses with commas, or returns the error message, so each case compares one
// string.
std::string describe_addr(const Result<std::vector<Addr>, Error>& r) {
  if (!r) return r.error().to_string();
  std::string out;
  for (const auto& a : *r) {
    if (!out.empty()) out += ",";
    if (auto* relay = std::get_if<Relay>(&a)) out += "relay " + relay->url;
    if (auto* ip = std::get_if<Ip>(&a)) out += "ip " + ip->addr;
    if (auto* custom = std::get_if<Custom>(&a)) {
      out += "custom " + std::to_string(custom->id);
      for (auto b : custom->data) out += " " + std::to_string(b);
    }
  }
  return out;
}

TEST(JsonReader, ExternallyTaggedEnums) {
  // Wraps the enum decoder to read a JSON array of addresses.
  const auto addrs = array(addr_decoder());
  // Custom may be an object or an array of its fields. An object with two members fails after the
  // first payload (column 13), and an empty object or a bare number fails where a variant was
  // expected. A fixed array that is too short gives an invalid length, and one that is too long
  // gives trailing characters at the extra element. A top-level object, where a sequence is
  // expected, fails at column 0 before anything is consumed.
  const std::vector<Case> cases = {
      {R"([{"Relay":"https://r/"},{"Ip":"1.2.3.4:5"}])", "relay https://r/,ip 1.2.3.4:5"},
      {R"([ { "Custom" : {"id":7,"data":[1,2,3]} } ])", "custom 7 1 2 3"},
      {R"([{"Custom":[7,[1,2,3]]}])", "custom 7 1 2 3"},
      {R"([])", ""},
      // A variant with payload given by name alone.
      {R"(["Relay"])", "invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {R"([{"Nope":1}])",
       "unknown variant `Nope`, expected one of `Relay`, `Ip`, `Custom` at line 1 column 8"},
      {R"([{"Relay":"a","Ip":"b"}])", "expected value at line 1 column 13"},
      {R"([{}])", "expected value at line 1 column 3"},
      {R"([5])", "expected value at line 1 column 2"},
      {R"([{"Relay" "a"}])", "expected `:` at line 1 column 11"},
      {R"([{"Relay":"a")", "EOF while parsing an object at line 1 column 13"},
      {R"([{"Relay":5}])", "invalid type: integer `5`, expected a string at line 1 column 11"},
      // Custom parser: its message, right after the string.
      {R"([{"Ip":"nowhere"}])", "invalid socket address syntax at line 1 column 16"},
      {R"([{"Ip":5}])", "invalid type: integer `5`, expected socket address at line 1 column 8"},
      // Fixed-length arrays.
      {R"([{"Custom":{"id":7,"data":[1,2]}}])",
       "invalid length 2, expected an array of length 3 at line 1 column 31"},
      {R"([{"Custom":{"id":7,"data":[1,2,3,4]}}])", "trailing characters at line 1 column 34"},
      {R"([{"Custom":{"id":7,"data":[1,2,256]}}])",
       "invalid value: integer `256`, expected u8 at line 1 column 34"},
      {R"([{"Custom":{"data":[1,2,3]}}])", "missing field `id` at line 1 column 27"},
      {R"({"Relay":"a"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_addr(decode(c.input, addrs)), c.expected) << "input: " << c.input;
  }

  // At top level nothing encloses the value to place the error.
  auto bare = decode(std::string_view(R"("Relay")"), addr_decoder());
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().to_string(), "invalid type: unit variant, expected newtype variant");
  // With no position, to_string has no " at line … column …" suffix.
  EXPECT_FALSE(bare.error().has_position());
}

enum class Side { In, Out };

// A unit variant is accepted as a bare string or as a one-member object whose value is null. A
// non-null payload is refused as "expected unit". With two names the unknown-variant message joins
// them with "or", a single name stands alone, and three names use the comma list seen above.
TEST(JsonReader, UnitVariantsAndTwoNameLists) {
  const auto side = external_enum<Side>("Side", {unit_variant("in", Side::In),
                                                 unit_variant("out", Side::Out)});
  EXPECT_EQ(*decode(std::string_view(R"("in")"), side), Side::In);
  EXPECT_EQ(*decode(std::string_view(R"({"out":null})"), side), Side::Out);
  auto bad = decode(std::string_view(R"("up")"), side);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "unknown variant `up`, expected `in` or `out` at line 1 column 4");
  auto payload = decode(std::string_view(R"({"in":5})"), side);
  ASSERT_FALSE(payload);
  EXPECT_EQ(payload.error().to_string(), "invalid type: integer `5`, expected unit at line 1 column 7");

  const auto single = external_enum<Side>("Single", {unit_variant("in", Side::In)});
  auto one = decode(std::string_view(R"("x")"), single);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().reason(), "unknown variant `x`, expected `in`");
}

// A conversion after decoding is placed where the enclosing record stops:
// after the value when another member follows, after the closing brace when
// it was the last member.
TEST(JsonReader, ConversionErrorsArePlacedByTheEnclosingRecord) {
  // Key must be four characters, checked by and_then after the string itself has been read.
  struct Key {
    std::string text;
  };
  const auto key = and_then(string(), [](std::string s) -> Result<Key, std::string> {
    if (s.size() != 4) return fail(std::string("invalid length"));
    return Key{std::move(s)};
  });
  const auto holder = record<Key>("Holder", [](Key k) { return k; }, field("id", key));
  EXPECT_EQ(decode(std::string_view(R"({"id":"abcd"})"), holder)->text, "abcd");
  // Column 11 is just after the closing quote of "abc". Columns 12 and 13 are the closing brace,
  // without and with a space before it.
  EXPECT_EQ(decode(std::string_view(R"({"id":"abc","x":1})"), holder).error().to_string(),
            "invalid length at line 1 column 11");
  EXPECT_EQ(decode(std::string_view(R"({"id":"abc"})"), holder).error().to_string(),
            "invalid length at line 1 column 12");
  EXPECT_EQ(decode(std::string_view(R"({"id":"abc" })"), holder).error().to_string(),
            "invalid length at line 1 column 13");
}

// any_value buffers the document as a Value tree. Non-negative integers become u64, negative ones
// i64, others double. Object members stay a list in source order, so the repeated key "a" yields
// two entries, not an error.
TEST(JsonReader, BufferedValuesKeepNumberFormsAndDuplicates) {
  auto v = decode(std::string_view(R"({"a":[1,-2,2.5,"s",true,null],"a":{}})"), any_value());
  ASSERT_TRUE(v);
  const auto& members = std::get<Value::Object>(v->data);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "a");
  EXPECT_EQ(members[1].key, "a");
  const auto& items = std::get<Value::Array>(members[0].value.data);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(std::get<std::uint64_t>(items[0].data), 1u);
  EXPECT_EQ(std::get<std::int64_t>(items[1].data), -2);
  EXPECT_EQ(std::get<double>(items[2].data), 2.5);
  EXPECT_EQ(std::get<std::string>(items[3].data), "s");
  EXPECT_EQ(std::get<bool>(items[4].data), true);
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(items[5].data));

  // The same record decoder on a buffered value: same messages, no position.
  Value buffered = *decode(std::string_view(R"({"n":1,"s":2,"b":true})"), any_value());
  auto r = decode_value(buffered, sample_decoder());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid type: integer `2`, expected a string");
  Value short_array = *decode(std::string_view(R"([1,"x",null,true,9])"), any_value());
  EXPECT_EQ(decode_value(short_array, sample_decoder()).error().to_string(),
            "invalid length 5, expected 4 elements in sequence");
}

}  // namespace
}  // namespace varn::json
