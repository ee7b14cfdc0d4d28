/*
 * Parses, prints and hashes the IP and socket address values. Both address readers copy the text
 * into a NUL-terminated stack buffer for inet_pton, so only forms that call accepts pass. Socket
 * parsing wraps them with bracket and port handling, and one strict decimal reader serves ports
 * and scope ids.
 */
#include "varn-base/src/socket_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace varn {

std::string_view AddrParseError::kind_name(AddrParseErrorKind kind) {
  return kind == AddrParseErrorKind::Ip ? "Ip" : "Socket";
}

std::optional<std::string> AddrParseError::message() const {
  return kind() == AddrParseErrorKind::Ip ? "invalid IP address syntax"
                                          : "invalid socket address syntax";
}

namespace {

std::optional<IpAddr> parse_v4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  char buf[16];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 4> out{};
  if (inet_pton(AF_INET, buf, out.data()) != 1) return std::nullopt;
  return IpAddr::v4(out);
}

std::optional<IpAddr> parse_v6(std::string_view text) {
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  std::array<std::uint8_t, 16> out{};
  if (inet_pton(AF_INET6, buf, out.data()) != 1) return std::nullopt;
  return IpAddr::v6(out);
}

// Decimal digits only, no sign, within [0, max].
std::optional<std::uint32_t> parse_decimal(std::string_view text, std::uint32_t max) {
  // Ten digits cover UINT32_MAX, and a 64-bit sum of ten digits cannot overflow, so the check
  // after the loop is exact; leading zeros pass, "007" gives 7.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

Result<IpAddr, AddrParseError> IpAddr::parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) return *v4;
  if (auto v6 = parse_v6(text)) return *v6;
  return fail(AddrParseError(AddrParseErrorKind::Ip));
}

bool IpAddr::is_unspecified() const {
  if (is_v4()) return bytes_[0] == 0 && bytes_[1] == 0 && bytes_[2] == 0 && bytes_[3] == 0;
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

bool IpAddr::is_loopback() const {
  if (is_v4()) return bytes_[0] == 127;
  for (std::size_t i = 0; i < 15; ++i)
    if (bytes_[i] != 0) return false;
  return bytes_[15] == 1;
}

std::optional<IpAddr> IpAddr::to_v4_mapped() const {
  if (!is_v6()) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i)
    if (bytes_[i] != 0) return std::nullopt;
  if (bytes_[10] != 0xff || bytes_[11] != 0xff) return std::nullopt;
  return IpAddr::v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  const int family = is_v4() ? AF_INET : AF_INET6;
  if (inet_ntop(family, bytes_.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

Result<SocketAddr, AddrParseError> SocketAddr::parse(std::string_view text) {
  const auto bad = [] { return fail(AddrParseError(AddrParseErrorKind::Socket)); };
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket must be followed directly by ':'; "[::1]" fails here, and "[::1]:" fails later
    // at the empty port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    auto inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    // The scope after '%' must be decimal, so "[fe80::1%3]:80" gives scope 3 and port 80, while
    // "%eth0" fails.
    if (auto pct = inside.find('%'); pct != std::string_view::npos) {
      auto parsed = parse_decimal(inside.substr(pct + 1), UINT32_MAX);
      if (!parsed) return bad();
      scope = *parsed;
      inside = inside.substr(0, pct);
    }
    auto ip = parse_v6(inside);
    auto port = parse_decimal(text.substr(close + 2), 65535);
    if (!ip || !port) return bad();
    return SocketAddr(*ip, static_cast<std::uint16_t>(*port), 0, scope);
  }
  // Without brackets only IPv4 is read; the last colon splits off the port, so bare IPv6 text
  // fails in parse_v4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  auto ip = parse_v4(text.substr(0, colon));
  auto port = parse_decimal(text.substr(colon + 1), 65535);
  if (!ip || !port) return bad();
  return SocketAddr(*ip, static_cast<std::uint16_t>(*port));
}

std::string SocketAddr::to_string() const {
  if (is_v4()) return ip_.to_string() + ":" + std::to_string(port_);
  std::string out = "[" + ip_.to_string();
  // A zero scope id is left out, the same text parse reads back to scope 0.
  if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
  out += "]:" + std::to_string(port_);
  return out;
}

}  // namespace varn

namespace {
std::size_t mix(std::size_t seed, std::size_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
}  // namespace

std::size_t std::hash<varn::IpAddr>::operator()(const varn::IpAddr& a) const noexcept {
  std::size_t h = static_cast<std::size_t>(a.family());
  std::uint64_t hi = 0, lo = 0;
  std::memcpy(&hi, a.raw().data(), 8);
  std::memcpy(&lo, a.raw().data() + 8, 8);
  return mix(mix(h, hi), lo);
}

std::size_t std::hash<varn::SocketAddr>::operator()(const varn::SocketAddr& a) const noexcept {
  // Flow info and scope id are not mixed in; values differing only there share a hash but still
  // compare unequal.
  return mix(std::hash<varn::IpAddr>{}(a.ip()), a.port());
}
