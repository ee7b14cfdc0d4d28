// The message store: what history, digests, spools and endpoint lists show
// after a run of sends, and which sends a follower gets.
#include "tools/link-host/message_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::link_host {
namespace {

// Sends stamped 1000, 1001, ... so texts can be compared whole.
std::shared_ptr<MessageStore> counting_store(std::vector<std::string> endpoints) {
  // The counter sits behind a shared_ptr so that every copy of the lambda the store keeps advances
  // the same value. Each call returns the current value and then increments it, so the first send
  // is stamped 1000.
  auto next = std::make_shared<std::uint64_t>(1000);
  return MessageStore::make(endpoints, [next] { return (*next)++; });
}

std::vector<std::string> ids(const std::vector<host_link::HistoryEntry>& entries) {
  std::vector<std::string> out;
  // An entry without a message id shows as "-", so the id list keeps one item per entry.
  for (const auto& e : entries) out.push_back(e.msg_id.value_or("-"));
  return out;
}

class MessageStoreTest : public ::testing::Test {
 protected:
  // m1..m5: three to inbox, two to other, interleaved.
  void SetUp() override {
    // Sends m1..m5 are stamped 1000..1004. Inbox gets seq 1, 2, 3 (m1, m3, m5) and other gets seq
    // 1, 2 (m2, m4).
    for (const char* target : {"inbox", "other", "inbox", "other", "inbox"}) {
      auto receipt = store_->send(target, "alice", "", std::string("to ") + target);
      ASSERT_TRUE(receipt);
    }
  }
  // "inbox" is listed twice, but endpoint_names at the first test yields it once, so duplicates
  // collapse into one endpoint.
  std::shared_ptr<MessageStore> store_ = counting_store({"inbox", "other", "inbox"});
};

TEST_F(MessageStoreTest, SendsToUnknownEndpointsAreRefusedAndChangeNothing) {
  EXPECT_FALSE(store_->send("nowhere", "a", "", "b"));
  EXPECT_EQ(store_->endpoint_names(), (std::vector<std::string>{"inbox", "other"}));
  EXPECT_EQ(
      store_->endpoints_json(),
      R"([{"endpoint":"inbox","messages":3,"seq":3},{"endpoint":"other","messages":2,"seq":2}])");
  // The refused send used no id: this send gets m6, and seq 3 follows other's two messages.
  auto receipt = store_->send("other", "a", "", "b");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->msg_id, "m6");
  EXPECT_EQ(receipt->seq, 3u);
}

TEST_F(MessageStoreTest, HistoryKeepsTheLastMessagesOfOneEndpoint) {
  struct Case {
    std::uint32_t limit;
    std::vector<std::string> ids;
  };
  // A limit of 0 returns every message, and a limit above the count returns all three.
  const std::vector<Case> cases = {
      {0, {"m1", "m3", "m5"}},  {1, {"m5"}}, {2, {"m3", "m5"}}, {3, {"m1", "m3", "m5"}},
      {99, {"m1", "m3", "m5"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(store_->history("inbox", c.limit).value()), c.ids) << c.limit;
  EXPECT_FALSE(store_->history("nowhere", 0));

  const auto entry = store_->history("other", 1).value().at(0);
  // m4 is the fourth send, so its stamp is 1000 + 3 = 1003.
  EXPECT_EQ(entry, (host_link::HistoryEntry{"m4", 1003, host_link::Direction::In, "alice",
                                            "to other", std::nullopt}));
  const auto all = store_->all_history(1);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].endpoint, "inbox");
  EXPECT_EQ(ids(all[0].entries), std::vector<std::string>{"m5"});
  EXPECT_EQ(all[1].endpoint, "other");
  EXPECT_EQ(ids(all[1].entries), std::vector<std::string>{"m4"});
}

TEST_F(MessageStoreTest, DigestListsTheChangesAfterASequenceNumber) {
  const std::string m3 =
      R"({"endpoint":"inbox","seq":2,"msg_id":"m3","ts_ms":1002,"from":"alice","body":"to inbox"})";
  const std::string m5 =
      R"({"endpoint":"inbox","seq":3,"msg_id":"m5","ts_ms":1004,"from":"alice","body":"to inbox"})";
  struct Case {
    std::optional<std::uint64_t> after;
    std::string changes;
  };
  // Only entries whose seq is above `after` appear. After 3, the current seq, the list is empty,
  // and the largest uint64 gives no overflow past it.
  const std::vector<Case> cases = {
      {1, m3 + "," + m5},
      {2, m5},
      {3, ""},
      {18446744073709551615u, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->digest_json("inbox", c.after).value(),
              R"({"endpoint":"inbox","seq":3,"changes":[)" + c.changes + "]}")
        << c.after.value_or(0);
  }
  // With no `after`, the changes start at seq 1.
  const auto everything = store_->digest_json("inbox", std::nullopt).value();
  EXPECT_NE(everything.find(R"("changes":[{"endpoint":"inbox","seq":1,"msg_id":"m1")"),
            std::string::npos)
      << everything;
  EXPECT_FALSE(store_->digest_json("nowhere", std::nullopt));
}

TEST_F(MessageStoreTest, EachDeviceDrainsEachMessageOnce) {
  // A device's first drain spans every endpoint in send order, here all five sends.
  auto first = store_->drain("phone");
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(first[1],
            (host_link::SpoolEntry{"m2", 1001, "alice", "message", "to other", std::nullopt}));
  // A second drain by the same device returns nothing until a new send arrives.
  EXPECT_TRUE(store_->drain("phone").empty());
  ASSERT_TRUE(store_->send("inbox", "bob", R"({"k":1})", "later"));
  auto second = store_->drain("phone");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].json, R"({"k":1})");
  // Each device keeps its own position, so a new device gets all six sends.
  EXPECT_EQ(store_->drain("tablet").size(), 6u);
}

TEST_F(MessageStoreTest, AFollowerGetsTheSendsAfterItStartedUntilItGoes) {
  auto follow = store_->follow("inbox");
  ASSERT_TRUE(follow);
  // The start sequence is inbox's seq when following began, here 3.
  EXPECT_EQ(follow->start_seq(), 3u);
  EXPECT_FALSE(store_->follow("nowhere"));
  ASSERT_TRUE(store_->send("other", "a", "", "not followed"));
  // m6 went to other at the line above, so this send is m7 with stamp 1006 and inbox seq 4.
  ASSERT_TRUE(store_->send("inbox", "a", "{}", "followed"));
  auto delta = follow->deltas().try_recv();
  ASSERT_TRUE(delta);
  EXPECT_EQ(
      *delta,
      R"({"endpoint":"inbox","seq":4,"msg_id":"m7","ts_ms":1006,"from":"a","body":"followed","json":"{}"})");
  EXPECT_FALSE(follow->deltas().try_recv());
  EXPECT_EQ(store_->follower_count("inbox"), 1u);
  // Releasing the handle is what removes the follower.
  follow.reset();
  EXPECT_EQ(store_->follower_count("inbox"), 0u);
  EXPECT_TRUE(store_->send("inbox", "a", "", "nobody follows"));
}

TEST_F(MessageStoreTest, AFollowerThatFallsBehindIsDroppedAfterWhatItHolds) {
  auto slow = store_->follow("inbox");
  auto keeping_up = store_->follow("inbox");
  ASSERT_TRUE(slow && keeping_up);
  // This makes one send more than the queue holds. The slow follower never reads, so its queue is
  // full before the last send, and that send drops it. The other follower empties its queue every
  // 100 sends.
  for (std::size_t i = 0; i <= kFollowQueueCapacity; ++i) {
    ASSERT_TRUE(store_->send("inbox", "a", "", std::to_string(i)));
    if (i % 100 == 0) {
      while (keeping_up->deltas().try_recv()) {
      }
    }
  }
  EXPECT_EQ(store_->follower_count("inbox"), 1u);
  std::size_t held = 0;
  while (slow->deltas().try_recv()) ++held;
  // After it is dropped, the follower still yields everything it already held, then reports
  // Closed.
  EXPECT_EQ(held, kFollowQueueCapacity);
  auto after = slow->deltas().try_recv();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ChannelErrorKind::Closed);
  EXPECT_TRUE(keeping_up->deltas().try_recv());
}

}  // namespace
}  // namespace varn::link_host
