/*
 * Keeps one client's outgoing frames and charges their bytes to a shared budget: `push` admits or
 * refuses a frame, `start_write` moves a batch from the waiting deque to the writing vector, and
 * `finish_write` or `clear` gives bytes back. A frame therefore counts from `push` until its batch
 * finishes or it is cleared, which is why the destructor calls both.
 */
#include "tools/relay-server/send_queue.hpp"

#include <algorithm>
#include <utility>

namespace varn::relay_server {

namespace {
// Frames whose room a queue keeps between batches.
constexpr std::size_t kKeptBatchFrames = 16;
}  // namespace

void BufferBudget::take(std::size_t bytes) {
  used_ += bytes;
  peak_ = std::max(peak_, used_);
}

SendQueue::~SendQueue() {
  clear();
  finish_write();
}

bool SendQueue::full(std::size_t next_bytes) const {
  return frames() >= kSendQueueCapacity || bytes_ + next_bytes > kSendQueueBytes;
}

// A refused frame is never counted, so `bytes_`, the budget and the deque change together only
// when a frame is queued.
PushOutcome SendQueue::push(Frame frame, bool droppable) {
  const std::size_t size = frame->size();
  if (droppable) {
    if (full(size)) {
      // A drop for bytes lowers the bound below capacity: with 100 large frames filling the
      // megabyte, a notice pushed at 164 frames overflows, not at 576.
      bound_frames_ = std::min(frames(), kSendQueueCapacity);
      return PushOutcome::DroppedQueueFull;
    }
    if (budget_.used() + size > budget_.ceiling()) return PushOutcome::DroppedCeiling;
    bound_frames_ = kSendQueueCapacity;
  } else if (frames() >= bound_frames_ + kSendQueueSlack) {
    return PushOutcome::Overflow;
  }
  bytes_ += size;
  budget_.take(size);
  waiting_.push_back(std::move(frame));
  return PushOutcome::Queued;
}

std::span<const Frame> SendQueue::start_write(std::size_t max_bytes) {
  std::size_t batch_bytes = 0;
  do {
    // The first frame is always taken, even one larger than `max_bytes`, so a batch is never
    // empty; with 600, 500 and 400 bytes waiting and 1000 allowed, 600 + 500 > 1000 stops after
    // one frame.
    batch_bytes += waiting_.front()->size();
    writing_.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  } while (!waiting_.empty() && batch_bytes + waiting_.front()->size() <= max_bytes);
  return writing_;
}

void SendQueue::finish_write() {
  for (const Frame& frame : writing_) release(frame);
  writing_.clear();
  // A burst's batch can be large; an idle client keeps no room for it.
  if (writing_.capacity() > kKeptBatchFrames) writing_ = {};
}

void SendQueue::clear() {
  for (const Frame& frame : waiting_) release(frame);
  waiting_.clear();
}

void SendQueue::release(const Frame& frame) {
  if (!frame) return;
  bytes_ -= frame->size();
  budget_.give_back(frame->size());
}

}  // namespace varn::relay_server
