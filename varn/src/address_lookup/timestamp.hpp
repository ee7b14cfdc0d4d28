// Signed-packet timestamps: microseconds since the Unix epoch, strictly
// increasing within the process.
//
// A relay keeps only the packet with the highest timestamp for a key, so two
// packets signed in the same microsecond must still differ: each new
// timestamp is the larger of the clock and the previous timestamp plus one.
// The previous value is shared by every publisher of the process and updated
// without a lock. A system clock before 1970 is a fatal error.
#pragma once

#include <atomic>
#include <cstdint>

namespace varn::address_lookup {

// The next timestamp after `last` for a clock reading of `clock_micros`,
// committed to `last` (compare-and-swap, safe from any thread).
std::uint64_t next_timestamp(std::atomic<std::uint64_t>& last, std::uint64_t clock_micros);

// The system clock in microseconds since the Unix epoch.
std::uint64_t system_time_micros();

// The process-wide strictly increasing timestamp.
std::uint64_t timestamp_now();

}  // namespace varn::address_lookup
