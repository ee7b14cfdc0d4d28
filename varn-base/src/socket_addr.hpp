// IP addresses and UDP socket addresses as plain values.
//
// `IpAddr` is an IPv4 or IPv6 address; `SocketAddr` adds a port (and, for
// IPv6, the flow label and scope id the operating system reports). Both are
// trivially copyable, allocate nothing, and order IPv4 before IPv6, then by
// address bytes, then by port, so they can key ordered maps.
//
// Text forms: "192.0.2.1", "2001:db8::1" (RFC 5952 compression); socket
// addresses "192.0.2.1:7842" and "[2001:db8::1]:7842". Parsing accepts exactly
// these forms and fails with "invalid IP address syntax" or
// "invalid socket address syntax".
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn {

enum class AddrParseErrorKind { Ip, Socket };

class AddrParseError : public ErrorRecord<AddrParseError, AddrParseErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "AddrParseError";
  static std::string_view kind_name(AddrParseErrorKind kind);
  std::optional<std::string> message() const;
};

class IpAddr {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // The unspecified IPv4 address 0.0.0.0.
  constexpr IpAddr() = default;
  static constexpr IpAddr v4(std::array<std::uint8_t, 4> octets) {
    IpAddr a;
    a.family_ = Family::V4;
    for (std::size_t i = 0; i < 4; ++i) a.bytes_[i] = octets[i];
    return a;
  }
  static constexpr IpAddr v6(std::array<std::uint8_t, 16> octets) {
    IpAddr a;
    a.family_ = Family::V6;
    a.bytes_ = octets;
    return a;
  }
  static Result<IpAddr, AddrParseError> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // Four bytes for IPv4 (the rest zero), sixteen for IPv6.
  const std::array<std::uint8_t, 16>& raw() const { return bytes_; }
  std::array<std::uint8_t, 4> v4_octets() const { return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]}; }
  bool is_unspecified() const;
  bool is_loopback() const;
  // An IPv6 address of the form ::ffff:a.b.c.d, as its IPv4 address.
  std::optional<IpAddr> to_v4_mapped() const;

  std::string to_string() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b) {
    if (auto c = a.family_ <=> b.family_; c != 0) return c;
    return a.bytes_ <=> b.bytes_;
  }

 private:
  Family family_ = Family::V4;
  std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddr {
 public:
  constexpr SocketAddr() = default;
  constexpr SocketAddr(IpAddr ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                       std::uint32_t scope_id = 0)
      : ip_(ip), port_(port), flowinfo_(flowinfo), scope_id_(scope_id) {}
  static Result<SocketAddr, AddrParseError> parse(std::string_view text);

  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::uint32_t flowinfo() const { return flowinfo_; }
  std::uint32_t scope_id() const { return scope_id_; }
  bool is_v4() const { return ip_.is_v4(); }
  bool is_v6() const { return ip_.is_v6(); }

  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
  std::uint32_t flowinfo_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace varn

template <>
struct std::hash<varn::IpAddr> {
  std::size_t operator()(const varn::IpAddr& a) const noexcept;
};
template <>
struct std::hash<varn::SocketAddr> {
  std::size_t operator()(const varn::SocketAddr& a) const noexcept;
};
