// Connection IDs: the opaque labels that route QUIC packets to a connection.
//
// A `ConnectionId` holds 0 to 20 bytes inline (the QUIC version 1 limit), so
// it is cheap to copy, compare and hash and never allocates. Packets of other
// versions may carry longer IDs; those are only ever seen as byte spans (see
// `parse_invariant_header`), never as a `ConnectionId`.
//
// Invariant: size() <= kMaxSize, and bytes past size() are zero, so the
// defaulted comparisons order by length first and then by content.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace varn::quic {

class ConnectionId {
 public:
  static constexpr std::size_t kMaxSize = 20;

  // The zero-length connection ID.
  constexpr ConnectionId() = default;

  // nullopt when `bytes` is longer than kMaxSize.
  static std::optional<ConnectionId> from(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return {data_.data(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Lowercase hex, for logs.
  std::string to_hex() const;

  friend bool operator==(const ConnectionId&, const ConnectionId&) = default;
  friend auto operator<=>(const ConnectionId&, const ConnectionId&) = default;

 private:
  std::uint8_t size_ = 0;
  std::array<std::uint8_t, kMaxSize> data_{};
};

}  // namespace varn::quic

template <>
struct std::hash<varn::quic::ConnectionId> {
  std::size_t operator()(const varn::quic::ConnectionId& id) const noexcept;
};
