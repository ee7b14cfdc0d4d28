/*
 * Tests Result through a few small helpers: the value and error sides, early return with VARN_TRY
 * and VARN_TRY_VOID, building a result whose value and error types are the same, move-only values,
 * and the death tests for reading the side that is not held.
 */
#include "runtime/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace varn {
namespace {

// Any character outside '0' to '9' fails. Otherwise c - '0' is the digit, so '7' gives 7.
Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(std::string("not a digit"));
  return c - '0';
}

Result<int, std::string> sum_two(char a, char b) {
  // If parsing fails, VARN_TRY returns that error from sum_two at once. For ('2', 'q') the first
  // parse binds x = 2 and the second returns "not a digit".
  VARN_TRY(x, parse_digit(a));
  VARN_TRY(y, parse_digit(b));
  return x + y;
}

Result<void, std::string> check_even(int v) {
  if (v % 2 != 0) return fail(std::string("odd"));
  return {};
}

Result<int, std::string> half_if_even(int v) {
  // An odd v returns "odd" from half_if_even before the division runs. An even v goes on, so 8
  // gives 4.
  VARN_TRY_VOID(check_even(v));
  return v / 2;
}

TEST(Result, ValueAndErrorSides) {
  auto ok = parse_digit('7');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "not a digit");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, TryPropagatesFirstError) {
  EXPECT_EQ(*sum_two('2', '3'), 5);
  EXPECT_EQ(sum_two('2', 'q').error(), "not a digit");
  EXPECT_EQ(*half_if_even(8), 4);
  EXPECT_EQ(half_if_even(7).error(), "odd");
}

TEST(Result, SameValueAndErrorTypeNeedsExplicitFailure) {
  Result<std::string, std::string> value = std::string("v");
  // fail() is needed here because a bare std::string would convert to the value side.
  Result<std::string, std::string> error = fail(std::string("e"));
  EXPECT_TRUE(value.has_value());
  EXPECT_EQ(*value, "v");
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "e");
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>, std::string> r = std::make_unique<int>(4);
  // Calling value() on the moved result moves the unique_ptr out. A copy would not compile for
  // this type.
  auto p = std::move(r).value();
  EXPECT_EQ(*p, 4);
}

TEST(ResultDeathTest, ReadingTheWrongSideAborts) {
  Result<int, std::string> bad = fail(std::string("e"));
  EXPECT_DEATH((void)bad.value(), "");
  Result<int, std::string> good = 1;
  EXPECT_DEATH((void)good.error(), "");
}

}  // namespace
}  // namespace varn
