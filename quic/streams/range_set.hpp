// A set of byte offsets kept as sorted, disjoint half-open ranges.
//
// Stream buffers use it for what has arrived out of order, what the peer has
// acknowledged and what must be sent again. Inserting merges overlapping and
// touching ranges, so the set is always in its shortest form; erasing may
// split a range in two.
//
// Invariants: for consecutive ranges a, b: a.start < a.end < b.start. Storage
// is one vector that keeps its capacity, so the common cases (extending the
// last range, trimming the first) allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varn::quic {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // one past the last offset

  std::uint64_t length() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class RangeSet {
 public:
  bool empty() const { return ranges_.empty(); }
  std::size_t size() const { return ranges_.size(); }
  const ByteRange& operator[](std::size_t i) const { return ranges_[i]; }
  // Preconditions: !empty().
  const ByteRange& front() const { return ranges_.front(); }
  const ByteRange& back() const { return ranges_.back(); }
  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }

  // Adds [start, end); an empty range changes nothing.
  void insert(std::uint64_t start, std::uint64_t end);
  // Removes [start, end).
  void erase(std::uint64_t start, std::uint64_t end);
  // Whether every offset of [start, end) is in the set (true for empty ranges).
  bool contains(std::uint64_t start, std::uint64_t end) const;
  // Whether inserting [start, end) would merge with a range already held
  // (overlapping or adjacent), rather than add one.
  bool touches(std::uint64_t start, std::uint64_t end) const;
  void clear() { ranges_.clear(); }

 private:
  std::vector<ByteRange> ranges_;
};

}  // namespace varn::quic
