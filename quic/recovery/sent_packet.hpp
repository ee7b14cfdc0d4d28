// SentPacket: the record a packet number space keeps of one packet it sent,
// until the packet is acknowledged, declared lost or discarded with its keys.
//
// A record holds what loss detection and congestion control need (number,
// send time, size, whether it elicits an acknowledgment and counts in flight,
// its ECN marking) and the list of `SentFrame`s the connection acts on later.
// The first kInlineFrames frames live in the record itself; longer lists
// continue in fixed-size chunks taken from a `SentFramePool` the tracker owns
// and hands back when the packet is done, so a connection in steady state
// records packets without allocating.
//
// Invariants: frames() yields exactly the frames recorded, in the order given;
// a chunk belongs to at most one packet; the pool outlives every record that
// refers to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <span>
#include <vector>

#include "quic/recovery/ecn_codepoint.hpp"
#include "quic/recovery/sent_frame.hpp"
#include "quic/time.hpp"

namespace varn::quic {

// What the sender says about a packet as it sends it.
struct SentPacketInfo {
  std::uint64_t packet_number = 0;
  Instant time_sent{};
  // The whole QUIC packet with header and AEAD tag, without UDP or IP headers.
  std::uint32_t size = 0;
  // Carries a frame other than ACK, PADDING and CONNECTION_CLOSE.
  bool ack_eliciting = false;
  // Counts toward bytes in flight: ack-eliciting or padded.
  bool in_flight = false;
  // A path MTU probe: its loss says nothing about congestion.
  bool mtu_probe = false;
  EcnCodepoint ecn = EcnCodepoint::NotEct;
};

// Overflow storage for frame lists longer than a packet's inline room.
class SentFramePool {
 public:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t kChunkFrames = 8;

  struct Chunk {
    std::array<SentFrame, kChunkFrames> frames{};
    std::uint32_t next = kNone;
  };

  // A free chunk; the pool grows only when none is free.
  std::uint32_t acquire();
  // Returns a chain of chunks linked through `next`, starting at `head`.
  void release_chain(std::uint32_t head);

  Chunk& chunk(std::uint32_t index) { return chunks_[index]; }
  const Chunk& chunk(std::uint32_t index) const { return chunks_[index]; }
  std::size_t chunks_in_use() const { return in_use_; }

 private:
  std::vector<Chunk> chunks_;
  std::uint32_t free_ = kNone;
  std::size_t in_use_ = 0;
};

class SentPacket;

// The frames of one packet, in the order they were recorded.
class SentFrames {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SentFrame;
    using difference_type = std::ptrdiff_t;
    using pointer = const SentFrame*;
    using reference = const SentFrame&;

    Iterator() = default;
    const SentFrame& operator*() const;
    const SentFrame* operator->() const { return &**this; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator copy = *this;
      ++*this;
      return copy;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    friend class SentFrames;
    const SentPacket* packet_ = nullptr;
    std::uint32_t index_ = 0;
    std::uint32_t chunk_ = SentFramePool::kNone;
  };

  explicit SentFrames(const SentPacket& packet) : packet_(&packet) {}
  Iterator begin() const;
  Iterator end() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  const SentPacket* packet_;
};

class SentPacket {
 public:
  static constexpr std::size_t kInlineFrames = 4;

  const SentPacketInfo& info() const { return info_; }
  std::uint64_t packet_number() const { return info_.packet_number; }
  Instant time_sent() const { return info_.time_sent; }
  std::uint32_t size() const { return info_.size; }
  bool ack_eliciting() const { return info_.ack_eliciting; }
  bool in_flight() const { return info_.in_flight; }
  SentFrames frames() const { return SentFrames(*this); }

 private:
  friend class SentFrames;
  friend class SentPacketTracker;

  enum class State : std::uint8_t {
    Outstanding,  // sent, neither acknowledged nor lost
    Acked,
    Lost,     // kept a while so a late acknowledgment shows the loss was spurious
    Skipped,  // a packet number deliberately left unused
  };

  // Stores `frames`, taking chunks from `pool` past the inline room.
  void assign(const SentPacketInfo& info, std::span<const SentFrame> frames, SentFramePool& pool);
  // Gives the overflow chunks back; frames() is empty afterwards.
  void release_frames(SentFramePool& pool);

  SentPacketInfo info_{};
  std::array<SentFrame, kInlineFrames> inline_frames_{};
  std::uint32_t frame_count_ = 0;
  std::uint32_t overflow_ = SentFramePool::kNone;
  const SentFramePool* pool_ = nullptr;
  State state_ = State::Skipped;
  Instant lost_time_{};
};

}  // namespace varn::quic
