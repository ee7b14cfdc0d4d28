#include "varn-dns/src/stagger.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/time.hpp"
#include "tests/runtime/async_test_support.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_paused;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(JitterTest, SpreadsADelayOverEightyToOneHundredTwentyPercent) {
  struct Case {
    std::uint64_t delay_ms;
    std::uint64_t random;
    std::uint64_t wait_ms;
  };
  const Case cases[] = {
      {0, 12345, 0},  // no wait at all
      {1000, 0, 800},
      {1000, 399, 1199},
      {1000, 400, 800},  // the random number wraps at the range
      {200, 0, 160},
      {200, 79, 239},
      {3000, 1199, 3599},
      {1, 7, 1},  // too small to have a range: kept
      {2, 7, 2},
      {kMax, 0, 18354510353341003857u},  // d × 40 saturates before the division
      {kMax, 184467440737095515u, kMax},  // the sum saturates
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jitter_delay(c.delay_ms, c.random), c.wait_ms)
        << "delay " << c.delay_ms << " random " << c.random;
  }
}

TEST(JitterTest, FreshWaitsStayWithinTheirBounds) {
  for (int i = 0; i < 1000; ++i) {
    const auto wait = jittered(1000ms);
    EXPECT_GE(wait, 800ms);
    EXPECT_LT(wait, 1200ms);
  }
  EXPECT_EQ(jittered(0ms), 0ms);
}

enum class ProbeErrorKind { Failed };

// The failure of one scripted attempt, named by the order it started in.
class ProbeError : public ErrorRecord<ProbeError, ProbeErrorKind> {
 public:
  using Kind = ProbeErrorKind;
  static constexpr std::string_view kTypeName = "ProbeError";
  static std::string_view kind_name(Kind) { return "Failed"; }

  explicit ProbeError(int attempt) : ErrorRecord(Kind::Failed), attempt_(attempt) {}
  int attempt() const { return attempt_; }
  std::optional<std::string> message() const { return "attempt " + std::to_string(attempt_); }

 private:
  int attempt_;
};

// What the n-th attempt to start does: after `after`, succeed with its
// number or fail.
struct Step {
  Duration after;
  bool succeed;
};

struct Script {
  explicit Script(std::vector<Step> steps) : steps(std::move(steps)) {}
  std::vector<Step> steps;
  Instant origin = Clock::now();
  std::mutex mutex;
  std::vector<Duration> starts;  // offsets from `origin`, in start order
};

asio::awaitable<Result<int, ProbeError>> scripted_attempt(std::shared_ptr<Script> script) {
  int index = 0;
  {
    std::lock_guard lock(script->mutex);
    index = static_cast<int>(script->starts.size());
    script->starts.push_back(Clock::now() - script->origin);
  }
  const auto step = script->steps.at(static_cast<std::size_t>(index));
  co_await sleep(step.after);
  if (step.succeed) co_return index;
  co_return fail(ProbeError(index));
}

std::size_t started(Script& script) {
  std::lock_guard lock(script.mutex);
  return script.starts.size();
}

using Outcome = Result<int, StaggeredError<ProbeError>>;

asio::awaitable<Outcome> run_script(std::shared_ptr<Script> script,
                                    std::vector<std::chrono::milliseconds> delays) {
  script->origin = Clock::now();
  // Named: g++ 12 destroys a lambda passed as a temporary to a coroutine
  // inside co_await twice.
  auto attempt = [script] { return scripted_attempt(script); };
  co_return co_await stagger<int, ProbeError>(attempt, std::move(delays));
}

// What a staggered call yielded, and when it ended after its start.
struct Ended {
  Outcome result;
  Duration took;
};

asio::awaitable<Ended> timed(asio::awaitable<Outcome> call, std::shared_ptr<Script> script) {
  auto result = co_await std::move(call);
  co_return Ended{std::move(result), Clock::now() - script->origin};
}

// The stagger runs on the paused clock, which its runtime advances whenever
// every attempt waits: the times below are exact.

TEST(StaggerTest, AFirstSuccessEndsTheCallAndNoLaterAttemptStarts) {
  auto script = std::make_shared<Script>(
      std::vector<Step>{{0ms, true}, {0ms, true}, {0ms, true}});
  auto outcome = run_paused([](std::shared_ptr<Script> script) -> asio::awaitable<Ended> {
    std::vector<std::chrono::milliseconds> delays{500ms, 1000ms};
    auto result = co_await run_script(script, std::move(delays));
    const auto took = Clock::now() - script->origin;
    // Past both delays: dropped attempts would have started by now.
    co_await sleep(1500ms);
    co_return Ended{std::move(result), took};
  }(script));
  ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
  EXPECT_EQ(*outcome.result, 0);
  EXPECT_EQ(outcome.took, 0ms);
  EXPECT_EQ(started(*script), 1u);
}

TEST(StaggerTest, ALaterAttemptWinsWithoutWaitingForASlowFirstOne) {
  auto script = std::make_shared<Script>(std::vector<Step>{{10s, true}, {0ms, true}});
  auto outcome = run_paused(timed(run_script(script, std::vector{100ms}), script));
  ASSERT_TRUE(outcome.result) << outcome.result.error().to_string();
  EXPECT_EQ(*outcome.result, 1);
  ASSERT_EQ(script->starts.size(), 2u);
  // The second attempt starts after 100 ms jittered, and its answer ends
  // the call there and then.
  EXPECT_GE(script->starts[1], 80ms);
  EXPECT_LT(script->starts[1], 120ms);
  EXPECT_EQ(outcome.took, script->starts[1]);
}

TEST(StaggerTest, WhenEveryAttemptFailsAllErrorsComeInArrivalOrder) {
  // Started 0, 1, 2; they fail at 1500, 80..119 and 400..599 ms.
  auto script = std::make_shared<Script>(
      std::vector<Step>{{1500ms, false}, {0ms, false}, {0ms, false}});
  auto outcome = run_paused(timed(run_script(script, std::vector{100ms, 500ms}), script));
  ASSERT_FALSE(outcome.result);
  std::vector<int> order;
  for (const auto& error : outcome.result.error().errors()) order.push_back(error.attempt());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(outcome.result.error().to_string(), "no calls succeeded: [attempt 1, attempt 2, attempt 0]");
  // The call waits for the last failure.
  EXPECT_EQ(outcome.took, 1500ms);
}

TEST(StaggerTest, DelaysAreMeasuredFromTheStartAndJittered) {
  struct Case {
    std::vector<std::chrono::milliseconds> delays;
    // Bounds of each attempt's start (inclusive; jitter is whole
    // milliseconds in [0.8 d, 1.2 d)).
    std::vector<std::pair<Duration, Duration>> starts;
  };
  const std::vector<Case> cases{
      // A zero delay starts at once.
      {{0ms, 1000ms}, {{0ms, 0ms}, {0ms, 0ms}, {800ms, 1199ms}}},
      // Measured from the previous attempt, the last would start at 1200 ms
      // or later.
      {{500ms, 1000ms}, {{0ms, 0ms}, {400ms, 599ms}, {800ms, 1199ms}}},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>(
        std::vector<Step>{{0ms, false}, {0ms, false}, {0ms, false}});
    auto outcome = run_paused(run_script(script, c.delays));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().errors().size(), 3u);
    ASSERT_EQ(script->starts.size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_GE(script->starts[i], c.starts[i].first) << "attempt " << i << " of " << c.delays.size() + 1;
      EXPECT_LE(script->starts[i], c.starts[i].second) << "attempt " << i << " of " << c.delays.size() + 1;
    }
  }
}

TEST(StaggerTest, CancellingTheCallerStopsTheAttemptsNotYetStarted) {
  auto script = std::make_shared<Script>(
      std::vector<Step>{{10s, true}, {10s, true}, {10s, true}});
  const bool timed_out = run_paused([](std::shared_ptr<Script> script) -> asio::awaitable<bool> {
    std::vector<std::chrono::milliseconds> delays{400ms, 800ms};
    auto outcome = co_await timeout(100ms, run_script(script, std::move(delays)));
    co_await sleep(1200ms);
    co_return !outcome;
  }(script));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(started(*script), 1u);
}

}  // namespace
}  // namespace varn
