#include "quic/connection_id.hpp"

#include <cstring>
#include <string_view>

namespace varn::quic {

std::optional<ConnectionId> ConnectionId::from(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxSize) return std::nullopt;
  ConnectionId id;
  id.size_ = static_cast<std::uint8_t>(bytes.size());
  if (!bytes.empty()) std::memcpy(id.data_.data(), bytes.data(), bytes.size());
  return id;
}

std::string ConnectionId::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size_ * 2);
  for (std::size_t i = 0; i < size_; ++i) {
    out += kDigits[data_[i] >> 4];
    out += kDigits[data_[i] & 0x0f];
  }
  return out;
}

}  // namespace varn::quic

std::size_t std::hash<varn::quic::ConnectionId>::operator()(
    const varn::quic::ConnectionId& id) const noexcept {
  // Connection IDs we route on are random or keyed, so the standard string
  // hash over the bytes spreads them well enough.
  const auto bytes = id.bytes();
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
