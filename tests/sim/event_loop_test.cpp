/*
 * Tests the discrete-event loop: the order in which events run, cancelling, deadlines and
 * predicates, the event cap and the trace hash. It also tests the seeded random generator
 * (sequences, forks, ranges) and how a seed is read from VARN_SIM_SEED.
 */
#include "tests/sim/event_loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "tests/sim/rng.hpp"

namespace varn::sim {
namespace {

Instant at_ms(std::int64_t ms) { return Instant() + Duration::milliseconds(ms); }

TEST(EventLoop, RunsByTimeThenInsertionOrder) {
  EventLoop loop;
  std::vector<int> order;
  loop.schedule_at(at_ms(5), [&] { order.push_back(3); });
  loop.schedule_at(at_ms(1), [&] { order.push_back(1); });
  loop.schedule_at(at_ms(5), [&] { order.push_back(4); });
  // The event scheduled inside this action gets time 0, which is moved up to 1 ms. Its sequence
  // number is newer than the 5 ms events, but it still runs before them because its time is
  // earlier, giving 1, 2, 22, 3, 4.
  loop.schedule_at(at_ms(1), [&] {
    order.push_back(2);
    // Same instant as a later-queued event, and one in the past: both run
    // after everything already queued for now.
    loop.schedule_at(at_ms(0), [&] { order.push_back(22); });
  });
  RunResult r = loop.run_until_idle();
  EXPECT_EQ(r.outcome, RunOutcome::Idle);
  EXPECT_EQ(r.events, 5u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 22, 3, 4}));
  EXPECT_EQ(loop.now(), at_ms(5));
}

TEST(EventLoop, CancelledEventsDoNotRun) {
  EventLoop loop;
  int ran = 0;
  EventId a = loop.schedule_after(Duration::milliseconds(1), [&] { ++ran; });
  loop.schedule_after(Duration::milliseconds(2), [&] { ran += 10; });
  EXPECT_TRUE(loop.cancel(a));
  EXPECT_FALSE(loop.cancel(a));
  EXPECT_EQ(loop.run_until_idle().outcome, RunOutcome::Idle);
  EXPECT_EQ(ran, 10);
}

TEST(EventLoop, RunUntilStopsAtDeadlineAndAdvancesClock) {
  EventLoop loop;
  std::vector<std::int64_t> seen;
  // Two events share 3 ms, and both run when the deadline is 3 ms.
  for (int ms : {1, 3, 3, 7}) loop.schedule_at(at_ms(ms), [&] { seen.push_back(loop.now().nanoseconds_since_epoch()); });
  RunResult r = loop.run_until(at_ms(3));
  EXPECT_EQ(r.outcome, RunOutcome::DeadlineReached);
  EXPECT_EQ(seen.size(), 3u);  // events exactly at the deadline run
  EXPECT_EQ(loop.now(), at_ms(3));
  // No event lies in the 3 ms to 5 ms window, yet run_for still moves the clock to 5 ms. The event
  // at 7 ms stays pending.
  r = loop.run_for(Duration::milliseconds(2));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(loop.now(), at_ms(5));
  EXPECT_EQ(loop.next_event_time(), at_ms(7));
}

TEST(EventLoop, RunUntilPredicate) {
  EventLoop loop;
  int count = 0;
  for (int i = 1; i <= 10; ++i) loop.schedule_at(at_ms(i), [&] { ++count; });
  RunResult r = loop.run_until_predicate([&] { return count == 4; });
  EXPECT_EQ(r.outcome, RunOutcome::PredicateMet);
  EXPECT_EQ(loop.now(), at_ms(4));
  // The limit wins when the predicate never holds before it.
  r = loop.run_until_predicate([&] { return count == 100; }, at_ms(6) + Duration::microseconds(1));
  EXPECT_EQ(r.outcome, RunOutcome::DeadlineReached);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(loop.now(), at_ms(6) + Duration::microseconds(1));
  r = loop.run_until_predicate([&] { return count == 100; });
  EXPECT_EQ(r.outcome, RunOutcome::Idle);
}

TEST(EventLoop, EventCapStopsARunawayScenario) {
  EventLoop loop(1000);
  // Each run schedules the action again at zero delay, so the queue never empties and only the cap
  // of 1000 ends the run.
  std::function<void()> again = [&] { loop.schedule_after(Duration::zero(), again); };
  loop.schedule_at(Instant(), again);
  RunResult r = loop.run_until_idle();
  EXPECT_EQ(r.outcome, RunOutcome::EventCapExceeded);
  EXPECT_EQ(r.events, 1000u);
  EXPECT_EQ(run_outcome_name(r.outcome), "EventCapExceeded");
  // The budget is for the loop's life, so further runs stop at once.
  EXPECT_EQ(loop.run_until(at_ms(1)).outcome, RunOutcome::EventCapExceeded);
}

// Moving the second event from 2 ms to 3 ms changes the time folded into the hash, so the two
// hashes differ. Equal runs give equal hashes.
TEST(EventLoop, TraceHashFollowsEventTimes) {
  auto run = [](std::int64_t second_ms) {
    EventLoop loop;
    loop.schedule_at(at_ms(1), [] {});
    loop.schedule_at(at_ms(second_ms), [] {});
    (void)loop.run_until_idle();
    return loop.trace_hash();
  };
  EXPECT_EQ(run(2), run(2));
  EXPECT_NE(run(2), run(3));
}

TEST(Rng, SameSeedSameSequenceAndForksAreIndependent) {
  Rng a(7), b(7), c(8);
  std::vector<std::uint64_t> va, vb, vc;
  for (int i = 0; i < 16; ++i) {
    va.push_back(a.next_u64());
    vb.push_back(b.next_u64());
    vc.push_back(c.next_u64());
  }
  EXPECT_EQ(va, vb);
  EXPECT_NE(va, vc);
  // A fork depends on the seed and stream, not on draws made before it.
  Rng fresh(7);
  // The fork is taken after a has drawn 16 values, yet it matches a fork from a fresh generator
  // with the same seed.
  EXPECT_EQ(fresh.fork(3).next_u64(), a.fork(3).next_u64());
  EXPECT_NE(a.fork(3).next_u64(), a.fork(4).next_u64());
}

TEST(Rng, UniformStaysInRangeAndCoversIt) {
  Rng rng(1);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t v = rng.uniform(10);
    ASSERT_LT(v, 10u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  // A range of zero gives 0.
  EXPECT_EQ(rng.uniform(0), 0u);
  for (int i = 0; i < 1000; ++i) {
    double d = rng.next_double();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  EXPECT_FALSE(rng.bernoulli(0.0));
  EXPECT_TRUE(rng.bernoulli(1.0));
}

TEST(Rng, SeedFromEnvironment) {
  struct Case {
    const char* text;  // nullptr: unset
    std::uint64_t expected;
  };
  // Decimal text and hex with a 0x or 0X prefix are accepted. Empty text, values too large for 64
  // bits, trailing garbage, a bare prefix and negative numbers all fall back to the default of 99.
  const Case cases[] = {
      {nullptr, 99},        {"", 99},           {"12345", 12345},
      {"0x1f", 31},         {"0XFF", 255},      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 99},             {"12a", 99},
      {"0x", 99},           {"-1", 99},
  };
  for (const Case& c : cases) {
    if (c.text == nullptr) {
      unsetenv("VARN_SIM_SEED");
    } else {
      setenv("VARN_SIM_SEED", c.text, 1);
    }
    EXPECT_EQ(seed_from_env(99), c.expected) << (c.text ? c.text : "(unset)");
  }
  unsetenv("VARN_SIM_SEED");
  // Gives the line that tells how to run the same scenario again with its seed.
  EXPECT_EQ(replay_hint(42), "replay with VARN_SIM_SEED=42");
}

}  // namespace
}  // namespace varn::sim
