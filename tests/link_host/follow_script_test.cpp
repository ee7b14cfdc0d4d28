// Follow scripts: the lines a script may hold, and the line (and column)
// that a bad one is reported at.
#include "tools/link-host/follow_script.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace varn::link_host {
namespace {

using std::chrono::milliseconds;

TEST(FollowScript, ReadsEveryKindOfLine) {
  struct Case {
    std::string text;
    std::vector<ScriptStep> steps;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n  \n\t\r\n", {}},
      {"{\"delta\":\"a\"}\n{\"sleep_ms\":250}\n{\"end\":true}\n",
       {ScriptDelta{"a"}, ScriptSleep{milliseconds(250)}, ScriptEnd{}}},
      // CRLF endings, no final newline, blanks between.
      {"{\"delta\":\"\\u00e9\xf0\x9f\x99\x82\"}\r\n\r\n { \"error\" : \"gone\" } ",
       {ScriptDelta{"\xc3\xa9\xf0\x9f\x99\x82"}, ScriptError{"gone"}}},
      {"{\"sleep_ms\":4294967295}", {ScriptSleep{milliseconds(4294967295LL)}}},
      // Lines after an end are still read (and checked), only not replayed.
      {"{\"end\":true}\n{\"delta\":\"late\"}", {ScriptEnd{}, ScriptDelta{"late"}}},
  };
  for (const auto& c : cases) {
    auto script = parse_follow_script(c.text);
    ASSERT_TRUE(script) << c.text << ": " << script.error();
    // Steps are compared as a whole vector, so both their order and their count are checked.
    EXPECT_EQ(script->steps, c.steps) << c.text;
  }
}

TEST(FollowScript, ABadLineIsReportedWithItsNumber) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"delta\":\"a\"}\n\n{\"stop\":true}\n",
       "line 3, column 7: unknown variant `stop`, expected one of `delta`, `sleep_ms`, `end`, "
       "`error`"},
      {"{\"end\":false}", "line 1: `end` must be true"},
      {"{\"delta\":\"a\"}\n{\"sleep_ms\":-5}",
       "line 2, column 14: invalid value: integer `-5`, expected u32"},
      {"{\"sleep_ms\":4294967296}",
       "line 1, column 22: invalid value: integer `4294967296`, expected u32"},
      {"{\"delta\":1}", "line 1, column 10: invalid type: integer `1`, expected a string"},
      {"{\"delta\":\"a\",\"end\":true}", "line 1, column 12: expected value"},
      {"\"end\"", "line 1: invalid type: unit variant, expected newtype variant"},
      {"{\"delta\":\"a\"", "line 1, column 12: EOF while parsing an object"},
      {"[]", "line 1, column 1: expected value"},
  };
  for (const auto& c : cases) {
    // Each text must fail, and the message must match in full, prefix included.
    auto script = parse_follow_script(c.text);
    ASSERT_FALSE(script) << c.text;
    EXPECT_EQ(script.error(), c.error) << c.text;
  }
}

// Writes a bad script to a fresh file made by mkstemp. The file is unlinked right after loading,
// before any assertion can return early, so no file is left behind.
TEST(FollowScript, LoadingNamesThePath) {
  char path[] = "/tmp/link_host_script_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text = "{\"delta\":\"a\"}\n{\"nope\":1}\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto script = load_follow_script(path);
  ::unlink(path);
  ASSERT_FALSE(script);
  // rfind with position 0 is a prefix test: the message must start with the path, then the line
  // and column, and may go on after that.
  EXPECT_EQ(
      script.error().rfind(std::string(path) + ": line 2, column 7: unknown variant `nope`", 0), 0u)
      << script.error();

  // The same path, now unlinked, checks that a file that can't be read also names its path in the
  // error.
  auto missing = load_follow_script(path);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find(path), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace varn::link_host
