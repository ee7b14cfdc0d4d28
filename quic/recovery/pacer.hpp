// Pacer: spreads a path's packets over the round trip instead of sending a
// whole window at once.
//
// A token bucket in bytes. It fills at N * congestion_window / smoothed_rtt
// (N = 5/4, so small errors in the RTT do not leave the window unused) up to
// a capacity of max_burst_packets full-size datagrams (10 by default: one GSO
// batch, and the initial window). Sending takes tokens; a packet may leave
// once the bucket holds its size. The bucket starts full, so the first flight
// and the first batch after an idle period leave at once.
//
// Only packets that count in flight are paced; send ACK-only packets without
// asking. The pacer reads no clock: every call takes the caller's `now`.
//
// Invariants: 0 <= tokens <= capacity(); the rate changes only through
// set_rate(), which first credits the time elapsed at the old rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/time.hpp"

namespace varn::quic {

struct PacerConfig {
  std::uint32_t rate_numerator = 5;
  std::uint32_t rate_denominator = 4;
  std::size_t max_burst_packets = 10;
};

class Pacer {
 public:
  explicit Pacer(std::size_t max_datagram_size = 1200, PacerConfig config = {});

  // The window or the RTT changed. A zero RTT leaves sending unpaced.
  void set_rate(std::uint64_t congestion_window, Duration smoothed_rtt, Instant now);
  void set_max_datagram_size(std::size_t size);
  // A full bucket and no rate: as constructed.
  void reset();

  // When a packet of `bytes` may leave: `now` if the bucket holds enough.
  Instant next_send_time(Instant now, std::uint64_t bytes) const;
  // How many full-size datagrams may leave back to back at `now`, at most
  // max_burst_packets: the largest GSO batch the pacer allows.
  std::size_t burst_allowance(Instant now) const;
  void on_packet_sent(std::uint64_t bytes, Instant now);

  // Bytes per second; nullopt while unpaced.
  std::optional<double> rate_bytes_per_second() const;
  std::uint64_t capacity() const;
  double tokens(Instant now) const;

 private:
  PacerConfig config_;
  std::size_t max_datagram_size_;
  std::optional<double> bytes_per_ns_;  // unset: unpaced
  double tokens_;
  std::optional<Instant> updated_;
};

}  // namespace varn::quic
