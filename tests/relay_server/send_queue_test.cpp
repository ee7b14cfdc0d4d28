// The relay server's send queues: the bounds in frames and bytes, the ceiling
// that all queues share, and the accounting that must come back to zero
// whichever way frames leave.
#include "tools/relay-server/send_queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace varn::relay_server {
namespace {

constexpr std::size_t kNoCeiling = std::size_t{1} << 40;
// A batch limit that only the first frame passes.
constexpr std::size_t kOneFrame = 1;

Frame frame_of(std::size_t size) {
  return std::make_shared<const std::vector<std::uint8_t>>(size, 0x5a);
}

TEST(SendQueue, DropsDatagramsPastEitherBoundThenOverflowsOnNotices) {
  struct Case {
    std::string name;
    std::size_t datagram_bytes;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"small datagrams fill the frames", 100, kSendQueueCapacity},
      {"large datagrams fill the bytes", 60000, kSendQueueBytes / 60000},
      {"50000-byte datagrams", 50000, kSendQueueBytes / 50000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferBudget budget(kNoCeiling);
    SendQueue queue(budget);
    std::size_t kept = 0;
    while (kept <= kSendQueueCapacity &&
           queue.push(frame_of(c.datagram_bytes), true) == PushOutcome::Queued) {
      ++kept;
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(queue.frames(), kept);
    EXPECT_EQ(queue.bytes(), kept * c.datagram_bytes);
    EXPECT_EQ(budget.used(), queue.bytes());
    EXPECT_EQ(queue.push(frame_of(c.datagram_bytes), true), PushOutcome::DroppedQueueFull);

    // A queue at its bound takes the slack of notices, then overflows.
    for (std::size_t i = 0; i < kSendQueueSlack; ++i) {
      ASSERT_EQ(queue.push(frame_of(9), false), PushOutcome::Queued) << i;
    }
    EXPECT_EQ(queue.push(frame_of(9), false), PushOutcome::Overflow);
    EXPECT_EQ(queue.frames(), kept + kSendQueueSlack);
  }
}

TEST(SendQueue, AQueueThatDroppedNothingTakesNoticesUpToItsFramesAndSlack) {
  BufferBudget budget(kNoCeiling);
  SendQueue queue(budget);
  ASSERT_EQ(queue.push(frame_of(60000), true), PushOutcome::Queued);
  std::size_t notices = 0;
  while (notices <= kSendQueueCapacity + kSendQueueSlack &&
         queue.push(frame_of(33), false) == PushOutcome::Queued) {
    ++notices;
  }
  EXPECT_EQ(queue.frames(), kSendQueueCapacity + kSendQueueSlack);
  EXPECT_EQ(notices, kSendQueueCapacity + kSendQueueSlack - 1);
}

TEST(SendQueue, QueuesShareTheCeilingButNoticesPassIt) {
  BufferBudget budget(150000);
  SendQueue a(budget);
  SendQueue b(budget);
  ASSERT_EQ(a.push(frame_of(60000), true), PushOutcome::Queued);
  ASSERT_EQ(a.push(frame_of(60000), true), PushOutcome::Queued);
  // b holds nothing, yet the ceiling is for both.
  EXPECT_EQ(b.push(frame_of(60000), true), PushOutcome::DroppedCeiling);
  EXPECT_EQ(b.push(frame_of(30000), true), PushOutcome::Queued);
  EXPECT_EQ(budget.used(), 150000u);
  EXPECT_EQ(b.push(frame_of(1), true), PushOutcome::DroppedCeiling);
  EXPECT_EQ(b.push(frame_of(9), false), PushOutcome::Queued);
  EXPECT_EQ(budget.used(), 150009u);
  EXPECT_EQ(budget.peak(), 150009u);

  // What a leaves is room for b.
  a.clear();
  EXPECT_EQ(budget.used(), 30009u);
  EXPECT_EQ(b.push(frame_of(60000), true), PushOutcome::Queued);
  EXPECT_EQ(budget.peak(), 150009u);
}

TEST(SendQueue, AFrameCountsUntilItsWriteFinishes) {
  BufferBudget budget(kNoCeiling);
  {
    SendQueue queue(budget);
    ASSERT_EQ(queue.push(frame_of(100), true), PushOutcome::Queued);
    ASSERT_EQ(queue.push(frame_of(200), false), PushOutcome::Queued);
    ASSERT_EQ(queue.push(frame_of(300), true), PushOutcome::Queued);

    const auto first = queue.start_write(kOneFrame);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->size(), 100u);
    EXPECT_TRUE(queue.writing());
    EXPECT_EQ(queue.frames(), 3u);
    EXPECT_EQ(queue.bytes(), 600u);
    queue.finish_write();
    EXPECT_FALSE(queue.writing());
    EXPECT_EQ(queue.frames(), 2u);
    EXPECT_EQ(budget.used(), 500u);

    // Giving up the waiting frames keeps the one being written.
    EXPECT_EQ(queue.start_write(kOneFrame)[0]->size(), 200u);
    queue.clear();
    EXPECT_FALSE(queue.has_waiting());
    EXPECT_EQ(queue.bytes(), 200u);
    EXPECT_EQ(budget.used(), 200u);
    queue.finish_write();
    EXPECT_EQ(budget.used(), 0u);

    // Gone mid-write with frames waiting: all of it comes back.
    ASSERT_EQ(queue.push(frame_of(400), true), PushOutcome::Queued);
    ASSERT_EQ(queue.push(frame_of(500), false), PushOutcome::Queued);
    queue.start_write(kOneFrame);
    EXPECT_EQ(budget.used(), 900u);
  }
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(budget.peak(), 900u);
}

TEST(SendQueue, ABatchTakesTheOldestFramesInOrderUpToItsBytes) {
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
    std::size_t max_bytes;
    // How many frames each batch takes, until the queue is empty.
    std::vector<std::size_t> batches;
  };
  const std::vector<Case> cases = {
      {"all fit", {10, 20, 30}, 1000, {3}},
      {"exactly at the limit", {10, 20, 30, 40}, 60, {3, 1}},
      {"one byte short", {10, 20, 30, 40}, 59, {2, 1, 1}},
      {"a frame over the limit goes alone", {100, 5, 5}, 50, {1, 2}},
      {"many small frames", std::vector<std::size_t>(300, 100), 64 * 100, {64, 64, 64, 64, 44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferBudget budget(kNoCeiling);
    SendQueue queue(budget);
    // Each frame's first byte numbers it, so that the order shows.
    std::size_t total = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      auto frame = std::make_shared<std::vector<std::uint8_t>>(c.sizes[i], 0);
      (*frame)[0] = static_cast<std::uint8_t>(i);
      ASSERT_EQ(queue.push(frame, i % 2 == 0), PushOutcome::Queued);
      total += c.sizes[i];
    }
    std::size_t next = 0;
    std::vector<std::size_t> batches;
    while (queue.has_waiting()) {
      const auto batch = queue.start_write(c.max_bytes);
      batches.push_back(batch.size());
      std::size_t bytes = 0;
      for (const Frame& frame : batch) {
        EXPECT_EQ((*frame)[0], static_cast<std::uint8_t>(next));
        ++next;
        bytes += frame->size();
      }
      if (batch.size() > 1) {
        EXPECT_LE(bytes, c.max_bytes);
      }
      // The batch counts until its write finishes, then leaves at once.
      EXPECT_EQ(budget.used(), total);
      EXPECT_EQ(queue.frames(), c.sizes.size() - next + batch.size());
      queue.finish_write();
      total -= bytes;
      EXPECT_EQ(budget.used(), total);
      EXPECT_EQ(queue.bytes(), total);
    }
    EXPECT_EQ(next, c.sizes.size());
    EXPECT_EQ(batches, c.batches);
    EXPECT_FALSE(queue.writing());
    EXPECT_EQ(budget.used(), 0u);
  }
}

TEST(SendQueue, TheBoundForNoticesFollowsWhatTheQueueLastDropped) {
  BufferBudget budget(kNoCeiling);
  SendQueue queue(budget);
  std::size_t kept = 0;
  while (queue.push(frame_of(60000), true) == PushOutcome::Queued) ++kept;
  for (std::size_t i = 0; i < kSendQueueSlack; ++i) {
    ASSERT_EQ(queue.push(frame_of(9), false), PushOutcome::Queued) << i;
  }
  ASSERT_EQ(queue.push(frame_of(9), false), PushOutcome::Overflow);

  // Each frame written, the client's reading, makes room for one notice.
  queue.start_write(kOneFrame);
  EXPECT_EQ(queue.push(frame_of(9), false), PushOutcome::Overflow);
  queue.finish_write();
  EXPECT_EQ(queue.push(frame_of(9), false), PushOutcome::Queued);
  EXPECT_EQ(queue.push(frame_of(9), false), PushOutcome::Overflow);

  // Once the queue takes a datagram again, it is no longer at its bound.
  for (int i = 0; i < 3; ++i) {
    queue.start_write(kOneFrame);
    queue.finish_write();
  }
  ASSERT_EQ(queue.push(frame_of(60000), true), PushOutcome::Queued);
  while (queue.frames() <= kSendQueueCapacity + kSendQueueSlack &&
         queue.push(frame_of(9), false) == PushOutcome::Queued) {
  }
  EXPECT_EQ(queue.frames(), kSendQueueCapacity + kSendQueueSlack);
  EXPECT_GT(queue.frames(), kept + kSendQueueSlack);
}

}  // namespace
}  // namespace varn::relay_server
