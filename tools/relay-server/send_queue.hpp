// SendQueue: the frames waiting to be written to one client; BufferBudget:
// the bytes that every client's queue holds together.
//
// A queue is bounded in frames (kSendQueueCapacity) and in bytes
// (kSendQueueBytes), and all queues of a server share one budget with a
// ceiling, so that neither one client that reads nothing nor many of them can
// make the server hold memory without bound. Frames leave in batches: one
// write takes every frame waiting, up to a byte limit, in the order pushed,
// so that a busy client costs one system call per batch and not per frame. A
// frame counts, in frames, bytes and the budget, from `push` until the write
// of its batch has finished: the frames in the socket's hands are held too.
//
// Datagram frames are droppable: one that would take its queue past either
// bound, or the budget past its ceiling, is dropped (the caller counts it);
// QUIC recovers lost datagrams. Notices (pongs, endpoint-gone, status) are
// small and never dropped, but a queue takes only kSendQueueSlack frames
// beyond its bound: the frames it held when it last dropped a datagram for
// being full, or kSendQueueCapacity when it has not, or has taken a datagram
// since. The next notice overflows it, and the caller cuts the client off.
// Notices are charged to the budget but not refused by its ceiling, so the
// budget passes its ceiling by at most the notices waiting.
//
// Invariants: bytes() is the sum of the sizes of the frames waiting and the
// one being written; the budget's used() is the sum of bytes() over the
// queues that share it, and goes back to 0 once they are cleared or gone.
// Single-threaded: the server's one thread owns every queue and the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace varn::relay_server {

// One relay-to-client frame as it goes on the wire (the server's WebSocket
// framing included); shared when many clients get the same.
using Frame = std::shared_ptr<const std::vector<std::uint8_t>>;

// Frames held for one client before its datagrams are dropped.
inline constexpr std::size_t kSendQueueCapacity = 512;
// Bytes held for one client before its datagrams are dropped: a few hundred
// full-size QUIC datagrams, or 16 frames of the largest size.
inline constexpr std::size_t kSendQueueBytes = std::size_t{1} << 20;
// Notices that a full queue still takes; the one after it overflows.
inline constexpr std::size_t kSendQueueSlack = 64;

class BufferBudget {
 public:
  explicit BufferBudget(std::size_t ceiling) : ceiling_(ceiling) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  std::size_t ceiling() const { return ceiling_; }
  std::size_t used() const { return used_; }
  // The most used at any time.
  std::size_t peak() const { return peak_; }

 private:
  friend class SendQueue;
  void take(std::size_t bytes);
  void give_back(std::size_t bytes) { used_ -= bytes; }

  std::size_t ceiling_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

enum class PushOutcome {
  Queued,
  // A datagram frame beyond the queue's frames or bytes.
  DroppedQueueFull,
  // A datagram frame beyond the budget's ceiling.
  DroppedCeiling,
  // A notice beyond the slack: not queued, and the client is too slow to keep.
  Overflow,
};

class SendQueue {
 public:
  // `budget` must outlive the queue.
  explicit SendQueue(BufferBudget& budget) : budget_(budget) {}
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;
  ~SendQueue();

  PushOutcome push(Frame frame, bool droppable);

  // Whether a frame waits to be written (the ones being written aside).
  bool has_waiting() const { return !waiting_.empty(); }
  bool writing() const { return !writing_.empty(); }
  // The next batch, oldest first: the first waiting frame, and those after it
  // while the batch stays within `max_bytes`. Precondition: has_waiting() and
  // not writing(). The frames keep counting until `finish_write`; the span
  // stays valid until then.
  std::span<const Frame> start_write(std::size_t max_bytes);
  // After the write of the batch from `start_write` ended, however it ended.
  void finish_write();
  // Gives up every waiting frame; a batch being written counts until
  // `finish_write`.
  void clear();

  std::size_t frames() const { return waiting_.size() + writing_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:

  // Whether a datagram frame of `next_bytes` would go past a bound.
  bool full(std::size_t next_bytes) const;
  void release(const Frame& frame);

  BufferBudget& budget_;
  std::deque<Frame> waiting_;
  std::vector<Frame> writing_;
  std::size_t bytes_ = 0;
  // The frames past which only kSendQueueSlack notices fit.
  std::size_t bound_frames_ = kSendQueueCapacity;
};

}  // namespace varn::relay_server
