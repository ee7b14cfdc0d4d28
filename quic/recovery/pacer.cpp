/*
 * Implements the token-bucket pacer with no timer of its own. tokens() works out the current fill
 * from the stored fill, the last update time and the rate. set_rate() and on_packet_sent() fold
 * that elapsed credit into tokens_ before changing anything.
 */
#include "quic/recovery/pacer.hpp"

#include <algorithm>
#include <cmath>

namespace varn::quic {

Pacer::Pacer(std::size_t max_datagram_size, PacerConfig config)
    : config_(config),
      max_datagram_size_(max_datagram_size),
      tokens_(static_cast<double>(capacity())) {}

std::uint64_t Pacer::capacity() const {
  return std::uint64_t{config_.max_burst_packets} * max_datagram_size_;
}

double Pacer::tokens(Instant now) const {
  const double cap = static_cast<double>(capacity());
  // With no rate the bucket counts as full, so unpaced sending is never held back.
  if (!bytes_per_ns_) return cap;
  // A `now` at or before the last update earns no credit.
  if (!updated_ || now <= *updated_) return tokens_;
  const double elapsed = static_cast<double>((now - *updated_).count_nanoseconds());
  // Example: at 0.0015 bytes/ns, 1,000,000 ns elapsed adds 1500 bytes, capped at capacity (12000
  // for ten 1200-byte datagrams).
  return std::min(cap, tokens_ + elapsed * *bytes_per_ns_);
}

void Pacer::set_rate(std::uint64_t congestion_window, Duration smoothed_rtt, Instant now) {
  // Credit the time elapsed at the old rate before switching.
  tokens_ = tokens(now);
  updated_ = now;
  if (smoothed_rtt <= Duration::zero()) {
    bytes_per_ns_.reset();
    return;
  }
  // Example: cwnd 12000 and srtt 10 ms give 12000 * 5 / 4 / 1e7 = 0.0015 bytes/ns.
  bytes_per_ns_ = static_cast<double>(congestion_window) * config_.rate_numerator /
                  config_.rate_denominator / static_cast<double>(smoothed_rtt.count_nanoseconds());
}

void Pacer::set_max_datagram_size(std::size_t size) {
  max_datagram_size_ = size;
  // A smaller datagram size lowers capacity, so the fill is clamped to keep tokens <= capacity.
  tokens_ = std::min(tokens_, static_cast<double>(capacity()));
}

void Pacer::reset() {
  bytes_per_ns_.reset();
  updated_.reset();
  tokens_ = static_cast<double>(capacity());
}

Instant Pacer::next_send_time(Instant now, std::uint64_t bytes) const {
  const double available = tokens(now);
  // Capped at capacity, so a packet larger than the bucket can leave once the bucket is full.
  const double needed = static_cast<double>(std::min(bytes, capacity()));
  // Within a thousandth of a byte counts as enough: the wait computed below
  // must not fall short by a rounding error and wake the caller twice.
  if (!bytes_per_ns_ || available + 1e-3 >= needed) return now;
  // Whole nanoseconds, rounding up unless only floating-point noise lies
  // above a whole number.
  const double exact = (needed - available) / *bytes_per_ns_;
  const double nearest = std::round(exact);
  // Example: exact 2.0000001 gives 2 ns, while 2.4 gives 3 ns.
  const double wait = std::fabs(exact - nearest) < 1e-3 ? nearest : std::ceil(exact);
  return now + Duration::nanoseconds(static_cast<std::int64_t>(wait));
}

std::size_t Pacer::burst_allowance(Instant now) const {
  // The tolerance lets a fill of 11999.9999 count as ten 1200-byte datagrams.
  const double packets = std::floor((tokens(now) + 1e-3) / static_cast<double>(max_datagram_size_));
  return std::min(config_.max_burst_packets, static_cast<std::size_t>(packets));
}

void Pacer::on_packet_sent(std::uint64_t bytes, Instant now) {
  // Clamped at zero, so sending more than the bucket holds leaves no debt.
  tokens_ = std::max(0.0, tokens(now) - static_cast<double>(bytes));
  if (!updated_ || now > *updated_) updated_ = now;
}

std::optional<double> Pacer::rate_bytes_per_second() const {
  if (!bytes_per_ns_) return std::nullopt;
  return *bytes_per_ns_ * 1e9;
}

}  // namespace varn::quic
