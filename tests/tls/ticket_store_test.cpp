/*
 * Tests the resumption ticket store. For each server name it hands out tickets newest first and
 * each only once, and it keeps a bounded number per server. Once its server capacity is full, it
 * drops whole servers, least recently used first. A four-thread run checks that the server bound
 * holds under concurrent puts and takes.
 */
#include "varn/src/tls/ticket_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace varn::tls {
namespace {

std::vector<std::uint8_t> ticket(std::uint8_t n) { return {n}; }

TEST(TicketStore, TakesNewestFirstAndOnlyOnce) {
  TicketStore store;
  EXPECT_EQ(store.capacity(), 256u);
  EXPECT_FALSE(store.take("a"));
  store.put("a", ticket(1));
  store.put("a", ticket(2));
  store.put("b", ticket(3));
  // Newest first: the second put for "a" comes out before the first, and neither comes out again.
  EXPECT_EQ(store.take("a"), ticket(2));
  EXPECT_EQ(store.take("a"), ticket(1));
  EXPECT_FALSE(store.take("a"));
  EXPECT_EQ(store.take("b"), ticket(3));
}

TEST(TicketStore, KeepsTheNewestTicketsPerServer) {
  TicketStore store;
  for (std::uint8_t i = 0; i < 20; ++i) store.put("a", ticket(i));
  EXPECT_EQ(store.tickets_for("a"), TicketStore::kTicketsPerServer);
  std::vector<std::uint8_t> taken;
  while (auto t = store.take("a")) taken.push_back(t->front());
  // Of twenty puts, only the last kTicketsPerServer survive, eight by this expectation, and they
  // come out newest first.
  EXPECT_EQ(taken, (std::vector<std::uint8_t>{19, 18, 17, 16, 15, 14, 13, 12}));
}

TEST(TicketStore, EvictsTheLeastRecentlyUsedServer) {
  // Capacity counts servers, not tickets: "a" holds two tickets yet takes one of the two slots.
  TicketStore store(2);
  store.put("a", ticket(1));
  store.put("b", ticket(2));
  store.put("a", ticket(3));  // a is now the most recent
  store.put("c", ticket(4));  // evicts b
  EXPECT_EQ(store.size(), 2u);
  EXPECT_FALSE(store.take("b"));
  EXPECT_EQ(store.tickets_for("a"), 2u);
  EXPECT_FALSE(store.take("zzz"));
  EXPECT_TRUE(store.take("a"));  // taking counts as use: c is now the oldest
  store.put("d", ticket(5));
  EXPECT_EQ(store.tickets_for("c"), 0u);
  EXPECT_EQ(store.tickets_for("a"), 1u);
  EXPECT_EQ(store.tickets_for("d"), 1u);

  // With capacity zero the put is dropped, so take finds nothing.
  TicketStore none(0);
  none.put("a", ticket(1));
  EXPECT_FALSE(none.take("a"));
}

TEST(TicketStore, ConcurrentUseKeepsItsBounds) {
  TicketStore store(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string name = "server-" + std::to_string((i * 7 + t) % 40);
        store.put(name, ticket(static_cast<std::uint8_t>(i)));
        (void)store.take("server-" + std::to_string(i % 40));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Only the server bound is checked; the interleaved puts and takes are there to race, and their
  // results are ignored.
  EXPECT_LE(store.size(), 16u);
}

}  // namespace
}  // namespace varn::tls
