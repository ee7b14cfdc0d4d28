// The packet number ranges an ACK frame acknowledges.
//
// On the wire an ACK frame gives its largest acknowledged number, the length
// of the first range below it, then (gap, length) pairs that step further
// down. `AckRanges` presents either source the same way, as inclusive
// [smallest, largest] intervals in descending order:
//   - a decoded frame's ranges are read lazily from the packet bytes, so
//     receiving an ACK copies and allocates nothing;
//   - ranges to send are a span of intervals the caller owns (typically its
//     received-packet tracker).
// Either way the view refers to memory it does not own.
//
// Invariants of a valid set (the decoder guarantees them; the encoder checks
// them): at least one range; each range has smallest <= largest; each range
// lies below the previous one with at least one unacknowledged number between
// them (next.largest + 2 <= previous.smallest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "quic/wire_buffer.hpp"

namespace varn::quic {

struct AckRange {
  std::uint64_t smallest = 0;
  std::uint64_t largest = 0;

  friend bool operator==(const AckRange&, const AckRange&) = default;
};

class AckRanges {
 public:
  // No ranges (not a valid set on its own).
  AckRanges() = default;

  // Ranges in descending order, as they will be encoded. The span must
  // outlive the view.
  static AckRanges from_intervals(std::span<const AckRange> ranges);

  // Ranges as decoded: the Largest Acknowledged and First ACK Range fields,
  // then `pair_count` (gap, length) varint pairs starting at `pairs`.
  // Precondition: the fields describe a valid set (see is_valid_wire).
  static AckRanges from_wire(std::uint64_t largest, std::uint64_t first_range, ByteSpan pairs,
                             std::uint64_t pair_count);

  // Whether wire fields describe a valid set: every pair present and no range
  // reaching below packet number 0. `pairs_size` receives the bytes the pairs
  // take (so the decoder can step over them).
  static bool is_valid_wire(std::uint64_t largest, std::uint64_t first_range, ByteSpan pairs,
                            std::uint64_t pair_count, std::size_t& pairs_size);

  // Whether a set of intervals is valid to encode.
  static bool is_valid_intervals(std::span<const AckRange> ranges);

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = AckRange;
    using difference_type = std::ptrdiff_t;
    using pointer = const AckRange*;
    using reference = const AckRange&;

    Iterator() = default;
    const AckRange& operator*() const { return current_; }
    const AckRange* operator->() const { return &current_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator copy = *this;
      ++*this;
      return copy;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) {
      return a.remaining_ == b.remaining_;
    }

   private:
    friend class AckRanges;
    AckRange current_;
    // Ranges left including the current one; 0 at the end.
    std::uint64_t remaining_ = 0;
    const AckRange* intervals_ = nullptr;  // interval source
    ByteSpan pairs_;                       // wire source: unread pairs
  };

  Iterator begin() const;
  Iterator end() const { return Iterator(); }

  // The number of ranges.
  std::uint64_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The largest acknowledged packet number. Precondition: !empty().
  std::uint64_t largest() const;

  // The same intervals, whatever their source.
  friend bool operator==(const AckRanges& a, const AckRanges& b);

 private:
  std::uint64_t count_ = 0;
  std::span<const AckRange> intervals_{};
  bool wire_ = false;
  std::uint64_t wire_largest_ = 0;
  std::uint64_t wire_first_range_ = 0;
  ByteSpan wire_pairs_{};
};

}  // namespace varn::quic
