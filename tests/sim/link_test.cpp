/*
 * Checks each stage of Link against exact timings or statistical bounds. LinkFixture owns an
 * EventLoop and a Link whose deliver callback records each arrival's time, id and ECN codepoint.
 * Tests either schedule transmits with send_at or call transmit directly before the loop runs,
 * then run the loop until idle. Ids travel little-endian in the first four payload bytes, so
 * packet and id_of must agree, and a payload needs at least four bytes to carry a full id.
 * Randomised tests take their seed from a SeedGuard and allow five standard deviations of the
 * binomial count.
 */
#include "tests/sim/link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/sim/seed_guard.hpp"

namespace varn::sim {
namespace {

// An Instant a given number of nanoseconds after Instant's origin.
Instant at_ns(std::int64_t ns) { return Instant::from_nanoseconds(ns); }

// Zero-filled payload of `size` bytes with the id's low byte first; a shorter payload keeps only
// the low bytes, e.g. size 1 holds id & 0xff.
Datagram packet(std::size_t size, std::uint32_t id, Ecn ecn = Ecn::NotEct) {
  Datagram d;
  d.ecn = ecn;
  d.payload.assign(size, 0);
  for (int i = 0; i < 4 && static_cast<std::size_t>(i) < size; ++i) d.payload[i] = static_cast<std::uint8_t>(id >> (8 * i));
  return d;
}

// Inverse of packet: reassembles at most four bytes, so the id is exact only when the payload was
// long enough to hold it.
std::uint32_t id_of(const Datagram& d) {
  std::uint32_t id = 0;
  for (int i = 0; i < 4 && static_cast<std::size_t>(i) < d.payload.size(); ++i) id |= std::uint32_t{d.payload[i]} << (8 * i);
  return id;
}

// A link whose arrivals are recorded with their times.
struct LinkFixture {
  struct Arrival {
    Instant at;
    std::uint32_t id;
    Ecn ecn;
  };
  // The callback stamps each arrival with loop.now(), so `arrivals` is in delivery order; `seed`
  // feeds the link's own Rng.
  LinkFixture(LinkConfig config, std::uint64_t seed = 1)
      : link(loop, Rng(seed), config, [this](Datagram d) { arrivals.push_back({loop.now(), id_of(d), d.ecn}); }) {}

  // Size, id and ECN are captured by value; the Datagram itself is built when the event fires.
  void send_at(Instant t, std::size_t size, std::uint32_t id, Ecn ecn = Ecn::NotEct) {
    loop.schedule_at(t, [this, size, id, ecn] { link.transmit(packet(size, id, ecn)); });
  }
  // Fails the test if the loop stops for any reason other than running out of events.
  void run() { ASSERT_EQ(loop.run_until_idle().outcome, RunOutcome::Idle); }

  EventLoop loop;
  Link link;
  std::vector<Arrival> arrivals;
};

TEST(Link, DelayAndSerializationAreExactToTheNanosecond) {
  LinkConfig config;
  config.delay = Duration::milliseconds(10);
  config.rate_bps = 12'000'000;  // 1500 bytes take exactly 1 ms
  LinkFixture f(config);
  // The three at time zero serialize back to back, ending at 1, 2 and 3 ms; adding the 10 ms delay
  // gives 11, 12 and 13 ms.
  for (std::uint32_t i = 0; i < 3; ++i) f.send_at(Instant(), 1500, i);
  // Arrives while the link is idle again: serialization starts at once.
  f.send_at(at_ns(5'000'000), 750, 3);
  f.run();
  ASSERT_EQ(f.arrivals.size(), 4u);
  EXPECT_EQ(f.arrivals[0].at, at_ns(11'000'000));
  EXPECT_EQ(f.arrivals[1].at, at_ns(12'000'000));
  EXPECT_EQ(f.arrivals[2].at, at_ns(13'000'000));
  // The link has been idle since 3 ms, so 750 bytes take 0.5 ms from 5 ms, end at 5.5 ms, and
  // arrive at 15.5 ms.
  EXPECT_EQ(f.arrivals[3].at, at_ns(15'500'000));
}

TEST(Link, SerializationRoundsUp) {
  LinkConfig config;
  config.rate_bps = 3'000'000;
  LinkFixture f(config);
  // 8000 bits at 3 Mbit/s: 2666666.67 ns.
  EXPECT_EQ(f.link.serialization_time(1000), Duration::nanoseconds(2'666'667));
  f.send_at(Instant(), 1000, 0);
  // The second starts at the first's rounded end, so it ends at 2666667 + 2666667 = 5333334 ns
  // rather than 5333333 (16000 bits rounded once).
  f.send_at(Instant(), 1000, 1);
  f.run();
  ASSERT_EQ(f.arrivals.size(), 2u);
  EXPECT_EQ(f.arrivals[0].at, at_ns(2'666'667));
  EXPECT_EQ(f.arrivals[1].at, at_ns(5'333'334));
}

TEST(Link, QueueTailDropsAtTheLimit) {
  LinkConfig config;
  config.rate_bps = 12'000'000;
  config.queue_limit_bytes = 3000;  // the datagram being serialized counts
  LinkFixture f(config);
  // At time zero ids 0 and 1 fill the 3000 bytes (0 serializing, 1 waiting); ids 2, 3 and 4 would
  // exceed the limit and are the first three drops.
  for (std::uint32_t i = 0; i < 5; ++i) f.send_at(Instant(), 1500, i);
  // After 1 ms the first is on the wire, which frees exactly one slot.
  f.send_at(at_ns(1'000'000), 1500, 5);
  // Id 5 brings the queue back to 3000 bytes, so id 6 is the fourth drop.
  f.send_at(at_ns(1'000'000), 1500, 6);
  // Exactly filling the limit is allowed.
  f.send_at(at_ns(10'000'000), 3000, 7);
  // By 10 ms the queue is empty (id 5 ended at 3 ms), so the 3000-byte id 7 exactly meets the
  // limit and passes, while the 1-byte id 8 would make 3001 and is the fifth drop.
  f.send_at(at_ns(10'000'000), 1, 8);
  f.run();
  std::vector<std::uint32_t> ids;
  for (const auto& a : f.arrivals) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 5, 7}));
  EXPECT_EQ(f.link.stats().dropped_queue, 5u);
  EXPECT_EQ(f.link.stats().sent, 9u);
  EXPECT_EQ(f.link.stats().delivered, 4u);
}

TEST(Link, OversizedDatagramsAreDropped) {
  LinkConfig config;
  config.max_datagram_size = 1200;
  LinkFixture f(config);
  // The size limit is inclusive: 1200 bytes pass, 1201 do not.
  f.send_at(Instant(), 1200, 0);
  f.send_at(Instant(), 1201, 1);
  f.run();
  ASSERT_EQ(f.arrivals.size(), 1u);
  EXPECT_EQ(f.arrivals[0].id, 0u);
  EXPECT_EQ(f.link.stats().dropped_too_big, 1u);
}

TEST(Link, MarksCeAboveThresholdOnlyForEctTraffic) {
  LinkConfig config;
  config.rate_bps = 12'000'000;
  config.ce_threshold_bytes = 3000;
  LinkFixture f(config);
  // The threshold is compared with the bytes already queued ahead of the datagram: id 0 sees 0, id
  // 1 sees 1500, id 2 sees 3000 and is marked; id 3 sees 4500 but is not ECN-capable.
  f.send_at(Instant(), 1500, 0, Ecn::Ect0);
  f.send_at(Instant(), 1500, 1, Ecn::Ect0);
  f.send_at(Instant(), 1500, 2, Ecn::Ect0);    // 3000 queued: marked
  f.send_at(Instant(), 1500, 3, Ecn::NotEct);  // not ECN-capable: untouched
  f.run();
  ASSERT_EQ(f.arrivals.size(), 4u);
  EXPECT_EQ(f.arrivals[1].ecn, Ecn::Ect0);
  EXPECT_EQ(f.arrivals[2].ecn, Ecn::Ce);
  EXPECT_EQ(f.arrivals[3].ecn, Ecn::NotEct);
  EXPECT_EQ(f.link.stats().ce_marked, 1u);
}

TEST(Link, BernoulliLossRateWithinBounds) {
  SeedGuard seed(11);
  for (double p : {0.01, 0.1, 0.3}) {
    LinkConfig config;
    config.loss = p;
    LinkFixture f(config, seed.value());
    constexpr int kCount = 100'000;
    // With no rate, delay or queue limit nothing waits, and loss is the only way a datagram
    // disappears.
    for (int i = 0; i < kCount; ++i) f.link.transmit(packet(100, static_cast<std::uint32_t>(i)));
    f.run();
    // Five standard deviations of the binomial count.
    const double expected = p * kCount;
    // E.g. p = 0.1: expected 10000 losses, standard deviation sqrt(100000 · 0.1 · 0.9) ≈ 94.9,
    // slack ≈ 474.
    const double slack = 5 * std::sqrt(kCount * p * (1 - p));
    const double lost = static_cast<double>(f.link.stats().dropped_loss);
    EXPECT_NEAR(lost, expected, slack) << "p=" << p;
    // Each datagram either arrives once or is lost, since duplication and every other drop are
    // off.
    EXPECT_EQ(f.link.stats().delivered + f.link.stats().dropped_loss, static_cast<std::uint64_t>(kCount));
  }
}

// Mean length of runs of consecutive losses.
double mean_loss_run(const std::vector<bool>& delivered) {
  // in_run records whether the previous element was a loss, so a run starts only at a loss that
  // follows a delivery. E.g. {true, false, false, true, false}: 3 lost in 2 runs gives 1.5; with
  // no losses the result is 0.
  std::uint64_t runs = 0, lost = 0;
  bool in_run = false;
  for (bool ok : delivered) {
    if (!ok) {
      ++lost;
      if (!in_run) ++runs;
    }
    in_run = !ok;
  }
  return runs == 0 ? 0.0 : static_cast<double>(lost) / static_cast<double>(runs);
}

TEST(Link, GilbertElliottLosesInBursts) {
  SeedGuard seed(12);
  constexpr std::uint32_t kCount = 100'000;
  auto pattern = [&](LinkConfig config) {
    LinkFixture f(config, seed.value());
    // Eight-byte payloads carry the whole id, which indexes `delivered` below.
    for (std::uint32_t i = 0; i < kCount; ++i) f.link.transmit(packet(8, i));
    f.run();
    std::vector<bool> delivered(kCount, false);
    for (const auto& a : f.arrivals) delivered[a.id] = true;
    return delivered;
  };
  LinkConfig burst;
  // Stationary share of the bad state: 0.01 / (0.01 + 0.25) = 3.8 %; each
  // visit lasts 4 datagrams on average, all lost.
  burst.burst_loss = GilbertElliott{.good_to_bad = 0.01, .bad_to_good = 0.25, .loss_in_good = 0.0, .loss_in_bad = 1.0};
  std::vector<bool> b = pattern(burst);
  const double loss_rate = static_cast<double>(std::count(b.begin(), b.end(), false)) / kCount;
  // 0.01 / 0.26 ≈ 0.0385.
  EXPECT_NEAR(loss_rate, 0.01 / 0.26, 0.008);
  EXPECT_NEAR(mean_loss_run(b), 4.0, 0.4);

  LinkConfig flat;
  // Same average rate without bursts: runs are mostly single losses, with a mean near 1 / (1 − p)
  // ≈ 1.04, far from the bursty 4.
  flat.loss = loss_rate;
  EXPECT_LT(mean_loss_run(pattern(flat)), 1.2);
}

TEST(Link, ReorderingLetsLaterDatagramsOvertake) {
  SeedGuard seed(13);
  LinkConfig config;
  config.delay = Duration::milliseconds(20);
  // 1000 bytes at 100 Mbit/s take 80 µs, less than the 100 µs send spacing, so no datagram waits
  // behind another; the 5 ms extra delay spans 50 sends.
  config.rate_bps = 100'000'000;
  config.reorder = 0.05;
  config.reorder_delay = Duration::milliseconds(5);
  LinkFixture f(config, seed.value());
  constexpr std::uint32_t kCount = 20'000;
  for (std::uint32_t i = 0; i < kCount; ++i) f.send_at(at_ns(i * 100'000LL), 1000, i);
  // A tail sent in order, so the last delayed datagrams are overtaken too.
  f.loop.schedule_at(at_ns(kCount * 100'000LL), [&] {
    LinkConfig in_order = f.link.config();
    in_order.reorder = 0;
    f.link.set_config(in_order);
  });
  // The 100 in-order tail sends span 10 ms, more than the 5 ms reorder delay, so even a delayed
  // datagram among the last regular sends is passed by a tail datagram.
  for (std::uint32_t i = kCount; i < kCount + 100; ++i) f.send_at(at_ns(i * 100'000LL), 1000, i);
  f.run();
  ASSERT_EQ(f.arrivals.size(), kCount + 100);
  // Exactly the delayed datagrams arrive after a later-sent one: the extra
  // delay spans many send intervals.
  std::uint64_t overtaken = 0;
  std::uint32_t highest = 0;
  // An arrival is overtaken when its id is below the highest id that arrived before it.
  for (const auto& a : f.arrivals) {
    if (a.id < highest) ++overtaken;
    highest = std::max(highest, a.id);
  }
  EXPECT_EQ(overtaken, f.link.stats().reordered);
  // Expected 1000 reordered, slack 5 · sqrt(20000 · 0.05 · 0.95) ≈ 154.
  EXPECT_NEAR(static_cast<double>(f.link.stats().reordered), 0.05 * kCount, 5 * std::sqrt(kCount * 0.05 * 0.95));
}

TEST(Link, JitterNeverReorders) {
  SeedGuard seed(14);
  LinkConfig config;
  config.delay = Duration::milliseconds(10);
  config.jitter = Duration::milliseconds(8);
  LinkFixture f(config, seed.value());
  // Sends are 1 ms apart while jitter can vary the delay by 8 ms, so unclamped draws would let
  // datagrams cross.
  for (std::uint32_t i = 0; i < 2000; ++i) f.send_at(at_ns(i * 1'000'000LL), 100, i);
  f.run();
  ASSERT_EQ(f.arrivals.size(), 2000u);
  Duration min_delay = Duration::infinite(), max_delay = Duration::zero();
  for (std::size_t i = 0; i < f.arrivals.size(); ++i) {
    // Arrival order must equal send order.
    ASSERT_EQ(f.arrivals[i].id, i);
    // Delay measured from datagram i's send time of i ms.
    const Duration d = f.arrivals[i].at - at_ns(static_cast<std::int64_t>(i) * 1'000'000);
    min_delay = std::min(min_delay, d);
    max_delay = std::max(max_delay, d);
  }
  EXPECT_GE(min_delay, Duration::milliseconds(10));
  // Clamping to the previous arrival can stretch a delay past delay + jitter
  // only by less than the send spacing.
  EXPECT_LE(max_delay, Duration::milliseconds(19));
  // The spread shows the jitter draws were actually applied.
  EXPECT_GT(max_delay - min_delay, Duration::milliseconds(4));
}

TEST(Link, DuplicatesArriveTogether) {
  SeedGuard seed(15);
  LinkConfig config;
  config.delay = Duration::milliseconds(1);
  config.duplicate = 0.1;
  LinkFixture f(config, seed.value());
  constexpr std::uint32_t kCount = 10'000;
  // Sends 10 µs apart with a fixed delay keep originals in order, so a copy can only sit next to
  // its original.
  for (std::uint32_t i = 0; i < kCount; ++i) f.send_at(at_ns(i * 10'000LL), 100, i);
  f.run();
  const LinkStats& s = f.link.stats();
  // No loss is configured, so every original arrives exactly once.
  EXPECT_EQ(s.delivered, kCount + s.duplicated);
  EXPECT_EQ(f.arrivals.size(), s.delivered);
  EXPECT_NEAR(static_cast<double>(s.duplicated), 0.1 * kCount, 5 * std::sqrt(kCount * 0.1 * 0.9));
  std::uint64_t adjacent_copies = 0;
  for (std::size_t i = 1; i < f.arrivals.size(); ++i) {
    // Ids are unique per send, so two adjacent equal ids are an original and its copy.
    if (f.arrivals[i].id == f.arrivals[i - 1].id) {
      EXPECT_EQ(f.arrivals[i].at, f.arrivals[i - 1].at);
      ++adjacent_copies;
    }
  }
  EXPECT_EQ(adjacent_copies, s.duplicated);
}

TEST(Link, ConfigChangesApplyToLaterDatagrams) {
  LinkConfig config;
  config.delay = Duration::milliseconds(50);
  LinkFixture f(config);
  f.send_at(Instant(), 10, 0);
  f.loop.schedule_at(at_ns(1'000'000), [&] {
    LinkConfig faster;
    faster.delay = Duration::milliseconds(5);
    // `faster` is a fresh LinkConfig, so every field other than delay returns to its default.
    f.link.set_config(faster);
  });
  f.send_at(at_ns(2'000'000), 10, 1);
  f.run();
  ASSERT_EQ(f.arrivals.size(), 2u);
  // Id 1, sent at 2 ms under the 5 ms delay, arrives at 7 ms, before id 0, which keeps the 50 ms
  // arrival fixed when it was transmitted.
  EXPECT_EQ(f.arrivals[0].id, 1u);
  EXPECT_EQ(f.arrivals[0].at, at_ns(7'000'000));
  EXPECT_EQ(f.arrivals[1].at, at_ns(50'000'000));
}

}  // namespace
}  // namespace varn::sim
