/*
 * Keeps RangeSet's sorted, disjoint ranges with binary searches over one vector. insert merges
 * whatever it overlaps or touches, erase trims, drops or splits ranges, and contains and touches
 * only read.
 */
#include "quic/streams/range_set.hpp"

#include <algorithm>

namespace varn::quic {

void RangeSet::insert(std::uint64_t start, std::uint64_t end) {
  if (start >= end) return;
  // The common case: appending at or after the last range.
  if (ranges_.empty() || start > ranges_.back().end) {
    ranges_.push_back({start, end});
    return;
  }
  // First range that touches or follows [start, end).
  auto first = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                                [](const ByteRange& r, std::uint64_t s) { return r.end < s; });
  // The search (r.end < start) finds the first range ending at or after start, so a range ending
  // exactly at start counts as touching. When that range begins after end, nothing merges and a
  // new range goes in before it.
  if (first == ranges_.end() || first->start > end) {
    ranges_.insert(first, {start, end});
    return;
  }
  // Merge every range that touches [start, end) into *first.
  auto last = first;
  while (last != ranges_.end() && last->start <= end) ++last;
  // last stops at the first range starting past end, so adjacent ranges merge too: holding [0,5)
  // and [10,15), insert(5,10) leaves one range [0,15).
  first->start = std::min(first->start, start);
  first->end = std::max((last - 1)->end, end);
  ranges_.erase(first + 1, last);
}

void RangeSet::erase(std::uint64_t start, std::uint64_t end) {
  if (start >= end || ranges_.empty()) return;
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                             [](const ByteRange& r, std::uint64_t s) { return r.end <= s; });
  // Here the search uses r.end <= start, so a range ending exactly at start is skipped: nothing in
  // it is removed.
  while (it != ranges_.end() && it->start < end) {
    if (it->start < start && it->end > end) {
      // Split: keep both sides.
      const ByteRange right{end, it->end};
      it->end = start;
      ranges_.insert(it + 1, right);
      return;
    }
    // A range sticking out on the left is trimmed and the scan continues. One sticking out on the
    // right is trimmed from the front and ends the scan, since later ranges start past end.
    if (it->start < start) {
      it->end = start;
      ++it;
    } else if (it->end > end) {
      it->start = end;
      return;
    } else {
      it = ranges_.erase(it);
    }
  }
}

bool RangeSet::contains(std::uint64_t start, std::uint64_t end) const {
  if (start >= end) return true;
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                             [](const ByteRange& r, std::uint64_t s) { return r.end <= s; });
  // Ranges are merged and disjoint, so [start, end) is held only if the one range that covers
  // start also reaches end.
  return it != ranges_.end() && it->start <= start && it->end >= end;
}

bool RangeSet::touches(std::uint64_t start, std::uint64_t end) const {
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), start,
                             [](const ByteRange& r, std::uint64_t s) { return r.end < s; });
  // Uses the same search as insert, so it reports a merge where insert would extend an existing
  // range rather than add one.
  return it != ranges_.end() && it->start <= end;
}

}  // namespace varn::quic
