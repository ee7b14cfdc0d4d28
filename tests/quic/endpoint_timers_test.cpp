// The deadlines of many connections: the queue that orders them, checked
// against a plain sorted reference, and an endpoint whose connections come
// (connect), change their deadlines (timeouts, application closes) and go
// (drained), whose next_timeout must always be the earliest deadline of the
// connections it holds and whose on_timeout must fire exactly the due ones,
// earliest first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "quic/endpoint/deadline_queue.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "tests/quic/endpoint_net.hpp"

namespace varn::quic {
namespace endpoint_timers_test {

using test::client_address;
using test::endpoint_connect_params;

const Instant kStart = Instant::from_nanoseconds(1'000'000'000);

TEST(DeadlineQueue, AgreesWithASortedReferenceThroughRandomChanges) {
  constexpr std::size_t kItems = 300;
  constexpr int kSteps = 20'000;
  std::vector<DeadlineQueue::Item> items(kItems);
  for (std::size_t i = 0; i < kItems; ++i) items[i].key = i;
  std::set<std::pair<Instant, std::uint64_t>> reference;
  std::map<std::uint64_t, Instant> at;
  DeadlineQueue queue;
  std::mt19937_64 rng(12345);
  Instant now = kStart;
  std::vector<std::uint64_t> due;

  for (int step = 0; step < kSteps; ++step) {
    const std::uint64_t key = rng() % kItems;
    const unsigned action = static_cast<unsigned>(rng() % 10);
    if (action < 6) {
      // Often the same deadline as another item, to exercise the ties.
      const Instant deadline = now + Duration::milliseconds(static_cast<std::int64_t>(rng() % 50));
      if (auto it = at.find(key); it != at.end()) reference.erase({it->second, key});
      reference.insert({deadline, key});
      at[key] = deadline;
      queue.set(items[key], deadline);
    } else if (action < 8) {
      if (auto it = at.find(key); it != at.end()) {
        reference.erase({it->second, key});
        at.erase(it);
      }
      queue.remove(items[key]);
    } else {
      now = now + Duration::milliseconds(static_cast<std::int64_t>(rng() % 20));
      queue.take_due(now, due);
      std::vector<std::uint64_t> want;
      for (const auto& [deadline, k] : reference) {
        if (deadline > now) break;
        want.push_back(k);
      }
      ASSERT_EQ(due, want) << "step " << step;
      // The owner handles each due item: here, half of them go, half move on.
      for (std::uint64_t k : due) {
        reference.erase({at[k], k});
        if (k % 2 == 0) {
          at.erase(k);
          queue.remove(items[k]);
        } else {
          const Instant later = now + Duration::milliseconds(1 + static_cast<std::int64_t>(k % 7));
          at[k] = later;
          reference.insert({later, k});
          queue.set(items[k], later);
        }
      }
    }
    ASSERT_EQ(queue.size(), reference.size()) << "step " << step;
    const Instant want_earliest = reference.empty() ? Instant::infinite() : reference.begin()->first;
    ASSERT_EQ(queue.earliest(), want_earliest) << "step " << step;
    if (!reference.empty()) {
      ASSERT_EQ(queue.front()->key, reference.begin()->second) << "step " << step;
    }
  }
  for (auto& item : items) queue.remove(item);
  EXPECT_TRUE(queue.empty());
}

// A client endpoint whose connections never hear from a server: each one
// retransmits its Initial on its own probe timer until it idles out, or is
// closed by the application and drains. Their deadlines differ by their
// initial RTT, idle timeout and start time.
class ManyConnections : public ::testing::Test {
 protected:
  void connect(std::mt19937_64& rng) {
    ConnectParams params = endpoint_connect_params(client_address());
    params.transport.initial_rtt = Duration::milliseconds(20 + static_cast<std::int64_t>(rng() % 400));
    params.transport.idle_timeout = Duration::milliseconds(500 + static_cast<std::int64_t>(rng() % 4000));
    auto handle = endpoint.connect(now, std::move(params));
    ASSERT_TRUE(handle) << handle.error().alternate();
    live.insert(*handle);
  }

  // What the connections themselves say, one by one.
  Instant earliest_of_all() {
    Instant earliest = Instant::infinite();
    for (std::uint64_t h : live) {
      Connection* c = endpoint.connection(h);
      EXPECT_NE(c, nullptr) << "handle " << h;
      if (c != nullptr) earliest = std::min(earliest, c->next_timeout());
    }
    return earliest;
  }

  void drain_transmits() {
    std::vector<std::uint8_t> buffer(1500 * 10);
    while (endpoint.poll_transmit(now, buffer)) {
    }
  }

  // Removal notices, in the order the endpoint gave them.
  std::vector<std::uint64_t> take_removed() {
    std::vector<std::uint64_t> out;
    while (auto n = endpoint.poll_event()) {
      if (auto* r = std::get_if<endpoint_notice::ConnectionRemoved>(&*n)) {
        out.push_back(r->handle);
        live.erase(r->handle);
      }
    }
    return out;
  }

  Instant now = kStart;
  Endpoint endpoint{test::client_endpoint_config()};
  std::set<std::uint64_t> live;
};

TEST_F(ManyConnections, NextDeadlineIsTheEarliestAndTimeoutsFireExactlyTheDueOnesInOrder) {
  std::mt19937_64 rng(2024);
  std::size_t fired_rounds = 0;
  std::size_t removed = 0;
  std::size_t closed = 0;
  for (int i = 0; i < 40; ++i) connect(rng);

  for (int step = 0; step < 1500; ++step) {
    const unsigned action = static_cast<unsigned>(rng() % 20);
    if (action == 0 && live.size() < 120) {
      connect(rng);
    } else if (action == 1 && !live.empty()) {
      // An application close: the deadline moves without a datagram or a
      // timer. Before anything is polled next_timeout may still say the
      // old, earlier deadline, but never a later one than is due.
      auto it = live.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % live.size()));
      Connection* c = endpoint.connection(*it);
      ASSERT_NE(c, nullptr);
      if (!c->is_closed()) {
        c->close(now, 7, "done");
        ++closed;
        ASSERT_LE(endpoint.next_timeout(), earliest_of_all()) << "after a close, step " << step;
      }
    } else {
      const Instant next = endpoint.next_timeout();
      if (next.is_infinite()) {
        connect(rng);
      } else {
        ASSERT_GE(next, now) << "step " << step;
        now = next;
        std::map<std::uint64_t, Instant> before;
        for (std::uint64_t h : live) before[h] = endpoint.connection(h)->next_timeout();
        endpoint.on_timeout(now);
        ++fired_rounds;
        const auto gone = take_removed();
        removed += gone.size();
        for (const auto& [h, deadline] : before) {
          Connection* c = endpoint.connection(h);
          if (deadline <= now) {
            EXPECT_TRUE(c == nullptr || c->next_timeout() > now) << "handle " << h << " was due but not fired";
          } else {
            ASSERT_NE(c, nullptr) << "handle " << h << " was removed before its deadline";
            EXPECT_EQ(c->next_timeout(), deadline) << "handle " << h << " was fired before it was due";
          }
        }
        // Those that went in one round went earliest deadline first, then
        // by handle.
        for (std::size_t k = 1; k < gone.size(); ++k) {
          const auto a = std::make_pair(before.at(gone[k - 1]), gone[k - 1]);
          const auto b = std::make_pair(before.at(gone[k]), gone[k]);
          EXPECT_LT(a, b) << "removal order at step " << step;
        }
      }
    }
    drain_transmits();
    take_removed();
    ASSERT_EQ(endpoint.connection_count(), live.size()) << "step " << step;
    ASSERT_EQ(endpoint.next_timeout(), earliest_of_all()) << "step " << step;
  }
  // The run did what it is for: connections came, were fired, closed and
  // went.
  EXPECT_GT(fired_rounds, 500u);
  EXPECT_GT(removed, 40u);
  EXPECT_GT(closed, 10u);

  // All of them go in the end, and nothing is left to wake up for.
  for (int round = 0; round < 10'000 && !live.empty(); ++round) {
    now = std::max(now, endpoint.next_timeout());
    endpoint.on_timeout(now);
    drain_transmits();
    take_removed();
  }
  EXPECT_TRUE(live.empty());
  EXPECT_EQ(endpoint.connection_count(), 0u);
  EXPECT_TRUE(endpoint.next_timeout().is_infinite());
}

}  // namespace endpoint_timers_test
}  // namespace varn::quic
