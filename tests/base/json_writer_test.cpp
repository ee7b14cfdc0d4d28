// The compact writer's escaping and structure, and the debug texts used in
// messages (quoted strings, shortest float forms).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-base/src/json/debug_text.hpp"
#include "varn-base/src/json/decode.hpp"
#include "varn-base/src/json/writer.hpp"

namespace varn::json {
namespace {

TEST(JsonWriter, CompactWithMinimalEscapes) {
  Writer w;
  w.begin_object()
      .key("s")
      .string("a\"b\\c\n\t\b\f\r\x01\x1f\x7f\xc3\xa9/")
      .key("n")
      .unsigned_integer(18446744073709551615u)
      .key("l")
      .begin_array()
      .boolean(true)
      .null()
      .begin_object()
      .end_object()
      .end_array()
      .end_object();
  // finish consumes the writer as an rvalue. It returns a result that converts to false on error.
  auto text = std::move(w).finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"s\":\"a\\\"b\\\\c\\n\\t\\b\\f\\r\\u0001\\u001f\x7f\xc3\xa9/\","
            "\"n\":18446744073709551615,\"l\":[true,null,{}]}");
  // What the writer writes, the reader reads back unchanged.
  auto back = decode(*text, any_value());
  ASSERT_TRUE(back);
  // members[0] is "s", the first key written, so the reader keeps members in written order.
  const auto& members = std::get<Value::Object>(back->data);
  EXPECT_EQ(std::get<std::string>(members[0].value.data),
            "a\"b\\c\n\t\b\f\r\x01\x1f\x7f\xc3\xa9/");
}

// Errors surface only at finish. The chained calls go on after the invalid string and after the
// unclosed object.
TEST(JsonWriter, RefusesInvalidUtf8AndUnbalancedStructure) {
  Writer bad_text;
  bad_text.begin_object().key("s").string("\xff").end_object();
  auto r = std::move(bad_text).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "string is not valid UTF-8");

  Writer open;
  open.begin_object().key("s");
  EXPECT_FALSE(std::move(open).finish());
}

TEST(DebugText, QuotesLikeDiagnostics) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\0x", 2), "\"\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"'single'", "\"'single'\""},
      {"\xc3\xa9\xe2\x80\xa6", "\"\xc3\xa9\xe2\x80\xa6\""},
      {"\xe2\x80\x8b", "\"\\u{200b}\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out);
}

// Integral values keep a trailing ".0", and -0.0 keeps its sign. Plain notation runs from 1e-5 up
// to 1e15; at 1e16 and at 1e-6 an exponent without '+' or padding takes over. Digits are the
// fewest that round-trip, as 5e-324 shows.
TEST(DebugText, ShortestFloatForms) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e20, "1e20"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {123456789.125, "123456789.125"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {-9.223372036854776e18, "-9.223372036854776e18"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  // Streaming out labels each failure with the expected text.
  for (const auto& [in, out] : cases) EXPECT_EQ(format_float(in), out) << out;
}

}  // namespace
}  // namespace varn::json
