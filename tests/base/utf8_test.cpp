/*
 * Checks that utf8::is_valid accepts well-formed text and rejects each kind of bad sequence, and
 * that counting and truncation go by scalar values rather than bytes.
 */
#include "varn-base/src/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn {
namespace {

TEST(Utf8, Validity) {
  // The string built with an explicit length of 3 keeps its embedded NUL, which is valid UTF-8.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xc3", false},                  // truncated
      {"\xc0\xaf", false},              // overlong '/'
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\x80", false},                  // stray continuation
      {"\xff", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(utf8::is_valid(text), valid) << text;
}

TEST(Utf8, CountsAndPreviewsInScalarValues) {
  const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a é € 😀
  // The four characters take 1, 2, 3 and 4 bytes, 10 in all, but count as 4.
  EXPECT_EQ(utf8::count_scalars(mixed), 4u);
  EXPECT_EQ(utf8::first_scalars(mixed, 0), "");
  EXPECT_EQ(utf8::first_scalars(mixed, 2), "a\xc3\xa9");
  EXPECT_EQ(utf8::first_scalars(mixed, 3), "a\xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(utf8::first_scalars(mixed, 4), mixed);
  // Asking for more scalars than the text holds returns the whole string.
  EXPECT_EQ(utf8::first_scalars(mixed, 99), mixed);
}

}  // namespace
}  // namespace varn
