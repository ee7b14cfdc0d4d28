/*
 * Implements the two sources behind an AckRanges view: a caller's span of intervals, or ACK frame
 * fields whose gap and length pairs are decoded one step at a time as the iterator advances. The
 * validators check the spacing rules the iterator depends on. Equality walks both iterators pair
 * by pair, so views from different sources can be compared.
 */
#include "quic/ack_ranges.hpp"

namespace varn::quic {

AckRanges AckRanges::from_intervals(std::span<const AckRange> ranges) {
  AckRanges out;
  out.count_ = ranges.size();
  out.intervals_ = ranges;
  return out;
}

AckRanges AckRanges::from_wire(std::uint64_t largest, std::uint64_t first_range, ByteSpan pairs,
                               std::uint64_t pair_count) {
  AckRanges out;
  // The first range comes from the First ACK Range field, so there is one range more than there
  // are pairs.
  out.count_ = pair_count + 1;
  out.wire_ = true;
  out.wire_largest_ = largest;
  out.wire_first_range_ = first_range;
  out.wire_pairs_ = pairs;
  return out;
}

bool AckRanges::is_valid_wire(std::uint64_t largest, std::uint64_t first_range, ByteSpan pairs,
                              std::uint64_t pair_count, std::size_t& pairs_size) {
  if (first_range > largest) return false;
  std::uint64_t smallest = largest - first_range;
  WireReader in(pairs);
  for (std::uint64_t i = 0; i < pair_count; ++i) {
    const auto gap = in.read_varint();
    const auto length = gap ? in.read_varint() : std::nullopt;
    if (!length) return false;
    // next largest = smallest - gap - 2, next smallest = next largest - length;
    // none of them may fall below zero.
    if (smallest < 2 || *gap > smallest - 2) return false;
    // Example: largest 10 and first_range 3 give smallest 7; a pair with gap 1 and length 2 gives
    // next largest 7-1-2=4 and next smallest 2.
    const std::uint64_t next_largest = smallest - *gap - 2;
    if (*length > next_largest) return false;
    smallest = next_largest - *length;
  }
  // Only reached once every pair has decoded, so pairs_size is left untouched on failure.
  pairs_size = in.position();
  return true;
}

bool AckRanges::is_valid_intervals(std::span<const AckRange> ranges) {
  if (ranges.empty()) return false;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].smallest > ranges[i].largest) return false;
    if (i > 0) {
      const std::uint64_t above = ranges[i - 1].smallest;
      // above - 2 is computed only when above >= 2, which avoids unsigned wraparound; a previous
      // smallest of 5 allows this largest up to 3.
      if (above < 2 || ranges[i].largest > above - 2) return false;
    }
  }
  return true;
}

AckRanges::Iterator AckRanges::begin() const {
  Iterator it;
  // An empty view yields an iterator equal to end().
  if (count_ == 0) return it;
  it.remaining_ = count_;
  if (wire_) {
    it.current_ = {wire_largest_ - wire_first_range_, wire_largest_};
    it.pairs_ = wire_pairs_;
  } else {
    it.intervals_ = intervals_.data();
    it.current_ = intervals_[0];
  }
  return it;
}

AckRanges::Iterator& AckRanges::Iterator::operator++() {
  if (remaining_ == 0) return *this;
  // Stepping onto the end leaves current_ as it was and reads no further pair.
  if (--remaining_ == 0) return *this;
  if (intervals_ != nullptr) {
    current_ = *++intervals_;
    return *this;
  }
  // Validated when the frame was decoded, so the pair is present and in range.
  WireReader in(pairs_);
  const std::uint64_t gap = in.read_varint().value_or(0);
  const std::uint64_t length = in.read_varint().value_or(0);
  pairs_ = in.rest();
  const std::uint64_t largest = current_.smallest - gap - 2;
  current_ = {largest - length, largest};
  return *this;
}

std::uint64_t AckRanges::largest() const { return wire_ ? wire_largest_ : intervals_[0].largest; }

bool operator==(const AckRanges& a, const AckRanges& b) {
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  // The sizes are equal, so j never passes b's end while i walks a.
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    if (*i != *j) return false;
  }
  return true;
}

}  // namespace varn::quic
