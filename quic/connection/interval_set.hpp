// IntervalSet: a set of 64-bit integers kept as disjoint half-open intervals
// [start, end), merged on insertion. The connection uses it for the byte
// ranges of CRYPTO and stream data still to send or already acknowledged.
//
// Invariants: intervals are non-empty, ordered and neither overlap nor touch
// (adjacent intervals are merged).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace varn::quic::detail {

class IntervalSet {
 public:
  using Map = std::map<std::uint64_t, std::uint64_t>;  // start -> end

  bool empty() const { return ranges_.empty(); }
  std::size_t interval_count() const { return ranges_.size(); }
  const Map& intervals() const { return ranges_; }

  void insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        if (prev->second >= end) return;
        start = prev->first;
        it = prev;
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      if (it->second > end) end = it->second;
      it = ranges_.erase(it);
    }
    ranges_.emplace(start, end);
  }

  void erase(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    while (it != ranges_.end() && it->first < end) {
      const std::uint64_t s = it->first;
      const std::uint64_t e = it->second;
      if (e <= start) {
        ++it;
        continue;
      }
      it = ranges_.erase(it);
      if (s < start) ranges_.emplace(s, start);
      if (e > end) {
        ranges_.emplace(end, e);
        break;
      }
    }
  }

  // Adds [start, end) and returns how many of its values were new.
  std::uint64_t insert_counting(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return 0;
    std::uint64_t covered = 0;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
      const std::uint64_t s = std::max(start, it->first);
      const std::uint64_t e = std::min(end, it->second);
      if (e > s) covered += e - s;
    }
    insert(start, end);
    return (end - start) - covered;
  }

  bool contains(std::uint64_t value) const {
    auto it = ranges_.upper_bound(value);
    if (it == ranges_.begin()) return false;
    return std::prev(it)->second > value;
  }

  std::optional<std::pair<std::uint64_t, std::uint64_t>> first() const {
    if (ranges_.empty()) return std::nullopt;
    return *ranges_.begin();
  }
  std::optional<std::uint64_t> max() const {
    if (ranges_.empty()) return std::nullopt;
    return std::prev(ranges_.end())->second - 1;
  }
  std::optional<std::uint64_t> min() const {
    if (ranges_.empty()) return std::nullopt;
    return ranges_.begin()->first;
  }

  // Drops the lowest intervals until at most `count` remain.
  void keep_highest(std::size_t count) {
    while (ranges_.size() > count) ranges_.erase(ranges_.begin());
  }

  void clear() { ranges_.clear(); }

 private:
  Map ranges_;
};

}  // namespace varn::quic::detail
