/*
 * Checks the tracing layer from end to end: how field values are turned into text, how events go
 * to sinks, how capture sinks match events, how spans nest, how filter strings are parsed, the
 * stderr line format, setup from the VARN_LOG variable, and use from many threads. The sink state
 * is global, so each test installs its sinks through a ScopedCapture or init_from_env and leaves
 * none behind. The tests rely on this: a later test that finds a leftover sink would see
 * enabled_any turn true.
 */
#include "runtime/trace.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/channel_error.hpp"
#include "runtime/trace_capture.hpp"
#include "runtime/trace_filter.hpp"
#include "runtime/trace_stderr.hpp"

namespace varn::trace {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Rendered through its to_string member function.
struct WithMember {
  std::string to_string() const { return "member"; }
};

// The enumerator has a non-zero value so the test can show that an enum renders as its underlying
// number.
enum class Color { Red = 2 };

}  // namespace
}  // namespace varn::trace

namespace probe_types {
// Sits in its own namespace so only argument-dependent lookup can find the free to_string below.
struct WithFree {};
std::string to_string(const WithFree&) { return "free"; }
}  // namespace probe_types

namespace varn::trace {
namespace {

// Counts how often it is rendered, to prove fields are not rendered for
// nobody.
struct Counted {
  // Points at a counter owned by the test, so the count survives any copies of the field value.
  int* renders;
  std::string to_string() const {
    ++*renders;
    return "counted";
  }
};

// Each Field is turned into text when it is built, so the test compares field.value directly with
// the expected string.
TEST(TraceFieldTest, RendersSupportedValues) {
  using namespace std::chrono_literals;
  const std::string owned = "owned";
  struct Case {
    Field field;
    const char* expected;
  };
  // The duration cases show the unit that is picked: 2000ms prints as "2s" and 150ms stays
  // "150ms", while 1500us stays "1500us" rather than a fraction of a millisecond. An empty
  // optional prints "none".
  const Case cases[] = {
      {{"int", 42}, "42"},
      {{"negative", std::int64_t{-7}}, "-7"},
      {{"unsigned", 18446744073709551615ull}, "18446744073709551615"},
      {{"bool", true}, "true"},
      {{"char", 'x'}, "x"},
      {{"literal", "text"}, "text"},
      {{"string", owned}, "owned"},
      {{"view", std::string_view("view")}, "view"},
      {{"double", 1.5}, "1.5"},
      {{"enum", Color::Red}, "2"},
      {{"some", std::optional<int>(3)}, "3"},
      {{"none", std::optional<int>()}, "none"},
      {{"millis", 150ms}, "150ms"},
      {{"seconds", 2000ms}, "2s"},
      {{"micros", 1500us}, "1500us"},
      {{"zero", 0ns}, "0ns"},
      {{"member", WithMember{}}, "member"},
      {{"adl", probe_types::WithFree{}}, "free"},
      {{"error", ChannelError(ChannelErrorKind::Closed)}, "channel is closed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.field.value, c.expected) << c.field.name;
}

// With no sink installed, the logging macros and VARN_SPAN skip building their fields, so
// Counted::to_string never runs and the span stays inactive.
TEST(TraceTest, NothingIsRenderedWithoutASink) {
  int renders = 0;
  EXPECT_FALSE(enabled_any(Level::Error));
  VARN_ERROR("varn::test", "unheard", {"value", Counted{&renders}});
  auto span = VARN_SPAN(Level::Error, "unheard", {"value", Counted{&renders}});
  EXPECT_FALSE(span.is_active());
  EXPECT_EQ(renders, 0);
}

// The capture admits Info and anything more severe. Debug and Trace are more verbose, so their
// fields are never rendered. Only the two wanted events add to the counter.
TEST(TraceTest, LevelsAboveTheSinkAreNotRendered) {
  ScopedCapture capture(Level::Info);
  int renders = 0;
  VARN_DEBUG("varn::test", "too verbose", {"value", Counted{&renders}});
  VARN_TRACE("varn::test", "too verbose", {"value", Counted{&renders}});
  EXPECT_EQ(renders, 0);
  VARN_INFO("varn::test", "wanted", {"value", Counted{&renders}});
  VARN_ERROR("varn::test", "wanted", {"value", Counted{&renders}});
  EXPECT_EQ(renders, 2);
  EXPECT_EQ(capture->count("varn::test"), 2u);
}

// Empty target or message arguments match any value. The listed fields must appear in the event
// with equal values, and the event may carry other fields too.
TEST(TraceTest, CaptureMatchesTargetMessageAndFields) {
  ScopedCapture capture;
  VARN_INFO("varn::_events::conn::new", "connection", {"remote", "abc"}, {"path", 1});
  VARN_INFO("varn::_events::conn::new", "connection", {"remote", "def"}, {"path", 1});
  VARN_WARN("varn::socket", "dropped");

  EXPECT_EQ(capture->count("varn::_events::conn::new"), 2u);
  EXPECT_TRUE(capture->once("varn::_events::conn::new", "connection", {{"remote", "abc"}}));
  // Only one event has remote=def, so this call holds even though it is given no target.
  EXPECT_TRUE(capture->once("", "", {{"remote", "def"}, {"path", 1}}));
  // path=1 is on both connection events, but no event has path=2.
  EXPECT_EQ(capture->count("varn::_events::conn::new", "", {{"path", 2}}), 0u);
  EXPECT_EQ(capture->count("varn::_events::conn", ""), 0u) << "targets match exactly";
  EXPECT_EQ(capture->count("varn::socket", "other"), 0u);

  auto dropped = capture->matching("varn::socket", "dropped");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, Level::Warn);
  EXPECT_TRUE(dropped[0].fields.empty());

  // clear drops the recorded events. The capture stays installed.
  capture->clear();
  EXPECT_TRUE(capture->events().empty());
}

// The inner scope installs a capture at the most verbose level. When that scope ends, the sink is
// removed and nothing stays enabled.
TEST(TraceTest, RemovingTheLastSinkSilencesEverything) {
  {
    ScopedCapture capture;
    EXPECT_TRUE(enabled(Level::Trace, "varn::any"));
  }
  EXPECT_FALSE(enabled_any(Level::Error));
}

// Collects the names of the spans an event recorded, outermost first.
std::vector<std::string> span_names(const Event& event) {
  std::vector<std::string> names;
  for (const auto& span : event.spans) names.push_back(span->name);
  return names;
}

// Each event saves the spans open on its thread when it is emitted. The inner span is gone by the
// third event, and no span is open for the fourth.
TEST(TraceSpanTest, EventsRecordEnclosingSpansOutermostFirst) {
  ScopedCapture capture;
  {
    auto outer = VARN_SPAN(Level::Info, "endpoint", {"id", "abc"});
    VARN_INFO("varn::test", "in outer");
    {
      auto inner = VARN_SPAN(Level::Debug, "remote");
      VARN_INFO("varn::test", "in inner");
    }
    VARN_INFO("varn::test", "back in outer");
  }
  VARN_INFO("varn::test", "outside");

  auto events = capture->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_THAT(span_names(events[0]), ElementsAre("endpoint"));
  EXPECT_THAT(span_names(events[1]), ElementsAre("endpoint", "remote"));
  EXPECT_THAT(span_names(events[2]), ElementsAre("endpoint"));
  EXPECT_TRUE(events[3].spans.empty());
  // A span keeps the fields it was opened with, and events reach them through the shared SpanData.
  EXPECT_EQ(events[0].spans[0]->fields, (std::vector<Field>{{"id", "abc"}}));
}

TEST(TraceSpanTest, SpansLeftOutOfOrderLeaveTheRestIntact) {
  ScopedCapture capture;
  // Two coroutines interleaved on one thread enter and leave spans out of
  // order.
  auto first = std::make_unique<Span>(Level::Info, "first");
  auto second = std::make_unique<Span>(Level::Info, "second");
  // The earlier span is closed first. Only that one leaves the stack, and "second" stays open for
  // the next event.
  first.reset();
  VARN_INFO("varn::test", "after first left");
  second.reset();
  VARN_INFO("varn::test", "after both left");

  auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(span_names(events[0]), ElementsAre("second"));
  EXPECT_TRUE(events[1].spans.empty());
}

// Destroying a span on a different thread still removes it from the stack of the thread that
// opened it.
TEST(TraceSpanTest, SpanClosedOnAnotherThreadLeavesThisThreadsStack) {
  ScopedCapture capture;
  auto moved_away = std::make_unique<Span>(Level::Info, "resumed elsewhere");
  std::thread([&] { moved_away.reset(); }).join();
  EXPECT_TRUE(current_spans().empty());
}

// In these cases a bare level sets the default for every target. target=level applies to the
// target and its children split at "::", so varn::socketx does not match varn::socket. The most
// specific match wins, and the later of two equal targets wins. Without a bare level, unmatched
// targets are off. Spaces, upper case, the spelling WARNING and empty directives are all accepted.
// An empty spec enables nothing.
TEST(TraceFilterTest, DirectivesSelectLevelsPerTarget) {
  struct Case {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      {"debug", Level::Debug, "varn::socket", true},
      {"debug", Level::Trace, "varn::socket", false},
      {"info,varn::socket=trace", Level::Trace, "varn::socket", true},
      {"info,varn::socket=trace", Level::Trace, "varn::socket::ip", true},
      {"info,varn::socket=trace", Level::Trace, "varn::socketx", false},
      {"info,varn::socket=trace", Level::Debug, "varn::relay", false},
      {"info,varn::socket=trace", Level::Info, "varn::relay", true},
      {"varn=warn,varn::relay=debug", Level::Debug, "varn::relay::actor", true},
      {"varn=warn,varn::relay=debug", Level::Info, "varn::socket", false},
      {"varn::socket=debug", Level::Error, "varn::relay", false},
      {"trace,varn::noisy=off", Level::Error, "varn::noisy", false},
      {" WARNING , varn::_events=info ", Level::Info, "varn::_events::conn::new", true},
      {"warn,,", Level::Warn, "x", true},
      {"varn=info,varn=error", Level::Info, "varn", false},
      {"", Level::Error, "varn", false},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.spec);
    ASSERT_TRUE(filter) << c.spec;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.spec << " " << level_name(c.level) << " " << c.target;
  }
}

// max_level is the most verbose level any directive allows. It is nullopt when every directive is
// off.
TEST(TraceFilterTest, MaxLevelIsTheMostVerboseDirective) {
  EXPECT_EQ(Filter::parse("info,varn::socket=trace")->max_level(), Level::Trace);
  EXPECT_EQ(Filter::parse("error")->max_level(), Level::Error);
  EXPECT_EQ(Filter::parse("off,varn=off")->max_level(), std::nullopt);
}

// Parse errors quote only the directive that failed, not the whole spec, as the "varn=loud" case
// shows.
TEST(TraceFilterTest, RejectsMalformedDirectives) {
  struct Case {
    const char* spec;
    FilterErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {"verbose", FilterErrorKind::UnknownLevel, "unknown log level in directive \"verbose\""},
      {"info,varn=loud", FilterErrorKind::UnknownLevel,
       "unknown log level in directive \"varn=loud\""},
      {"=info", FilterErrorKind::EmptyTarget, "empty target in directive \"=info\""},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.spec);
    ASSERT_FALSE(filter) << c.spec;
    EXPECT_EQ(filter.error().kind(), c.kind);
    EXPECT_EQ(filter.error().to_string(), c.display);
  }
}

// The expected line has a UTC timestamp with milliseconds, then the level padded to five
// characters. Next come the spans joined by ':' (a span's fields go in braces), then "target:",
// then the message, and last the fields as key=value.
TEST(TraceStderrTest, FormatsOneLinePerEvent) {
  using namespace std::chrono;
  Event event;
  event.level = Level::Info;
  event.target = "varn::socket";
  event.message = "bound";
  event.fields = {{"port", 4433}, {"family", "v4"}};
  event.spans = {std::make_shared<SpanData>(SpanData{"outer", {{"a", 1}}}),
                 std::make_shared<SpanData>(SpanData{"inner", {}})};
  event.time = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{678};
  EXPECT_EQ(format_event(event),
            "2026-01-02T03:04:05.678Z  INFO outer{a=1}:inner: varn::socket: bound port=4433 "
            "family=v4");

  // With no spans or fields, the target follows the level directly. ERROR fills all five level
  // characters, so it has no leading pad.
  event.level = Level::Error;
  event.spans.clear();
  event.fields.clear();
  EXPECT_EQ(format_event(event), "2026-01-02T03:04:05.678Z ERROR varn::socket: bound");
}

// The steps run in order and share the global sink. An unset variable succeeds and installs
// nothing. A valid filter installs a stderr sink. A malformed value fails and leaves the earlier
// sink in place. Unsetting again removes the sink, so later tests start clean.
TEST(TraceStderrTest, InitFromEnvFollowsVarnLog) {
  ASSERT_EQ(unsetenv("VARN_LOG"), 0);
  auto none = init_from_env();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(enabled_any(Level::Error));

  ASSERT_EQ(setenv("VARN_LOG", "varn::socket=debug", 1), 0);
  auto installed = init_from_env();
  ASSERT_TRUE(installed);
  EXPECT_TRUE(*installed);
  ::testing::internal::CaptureStderr();
  VARN_DEBUG("varn::socket", "shown", {"port", 1});
  VARN_DEBUG("varn::relay", "hidden");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(printed, HasSubstr("DEBUG varn::socket: shown port=1\n"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("hidden")));

  ASSERT_EQ(setenv("VARN_LOG", "loud", 1), 0);
  auto malformed = init_from_env();
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind(), FilterErrorKind::UnknownLevel);
  EXPECT_TRUE(enabled(Level::Debug, "varn::socket")) << "a bad value keeps the installed sink";

  ASSERT_EQ(unsetenv("VARN_LOG"), 0);
  ASSERT_TRUE(init_from_env());
  EXPECT_FALSE(enabled_any(Level::Error));
}

// Four threads each open a worker span and emit 500 events, while the main thread installs and
// removes 50 short-lived captures. Each event must still reach the capture that lasts for the
// whole test, tagged with only its own thread's span.
TEST(TraceTest, ConcurrentEmittersAndSinkChanges) {
  ScopedCapture capture;
  constexpr int kThreads = 4;
  constexpr int kEvents = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEvents; ++i) {
        auto span = VARN_SPAN(Level::Debug, "worker", {"thread", t});
        VARN_DEBUG("varn::test::concurrent", "tick", {"thread", t}, {"i", i});
      }
    });
  }
  // Sinks come and go while events flow.
  for (int i = 0; i < 50; ++i) ScopedCapture transient;
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(capture->count("varn::test::concurrent"), static_cast<std::size_t>(kThreads * kEvents));
  for (int t = 0; t < kThreads; ++t) {
    auto events = capture->matching("varn::test::concurrent", "tick", {{"thread", t}});
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kEvents));
    for (const auto& event : events) ASSERT_THAT(span_names(event), ElementsAre("worker"));
  }
}

}  // namespace
}  // namespace varn::trace
