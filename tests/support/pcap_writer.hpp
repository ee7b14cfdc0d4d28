// PcapWriter: builds, in memory, a classic pcap capture of UDP datagrams so
// that tools such as tshark can read back what a test put "on the wire"
// without any socket being opened.
//
// The capture uses microsecond timestamps and LINKTYPE_RAW: each record is a
// synthetic IPv4 packet (20-byte header, no options, correct header checksum)
// carrying a UDP header with correct lengths and checksum 0, which IPv4
// allows to mean "none". Records keep the order they were added in, and
// every record is captured whole (captured length = original length).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace varn::test {

struct UdpEndpoint {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
};

class PcapWriter {
 public:
  static constexpr std::uint32_t kLinkTypeRaw = 101;
  static constexpr std::size_t kIpv4HeaderSize = 20;
  static constexpr std::size_t kUdpHeaderSize = 8;
  // The most a UDP payload can carry inside one IPv4 packet.
  static constexpr std::size_t kMaxUdpPayload = 65535 - kIpv4HeaderSize - kUdpHeaderSize;

  PcapWriter() {
    put32(0xa1b2c3d4);  // magic: microsecond timestamps, in our byte order
    put16(2);           // version 2.4
    put16(4);
    put32(0);           // thiszone
    put32(0);           // sigfigs
    put32(65535);       // snaplen
    put32(kLinkTypeRaw);
  }

  // Appends one datagram sent at `time_ns` (nanoseconds since the epoch;
  // the capture keeps microseconds). False, with nothing appended, when the
  // payload does not fit in one IPv4 packet.
  [[nodiscard]] bool add_udp(std::uint64_t time_ns, const UdpEndpoint& from, const UdpEndpoint& to,
                             std::span<const std::uint8_t> payload) {
    if (payload.size() > kMaxUdpPayload) return false;
    const std::size_t udp_length = kUdpHeaderSize + payload.size();
    const std::size_t ip_length = kIpv4HeaderSize + udp_length;

    put32(static_cast<std::uint32_t>(time_ns / 1'000'000'000));
    put32(static_cast<std::uint32_t>(time_ns % 1'000'000'000 / 1'000));
    put32(static_cast<std::uint32_t>(ip_length));
    put32(static_cast<std::uint32_t>(ip_length));

    std::array<std::uint8_t, kIpv4HeaderSize> ip{};
    ip[0] = 0x45;  // version 4, five 32-bit words
    ip[2] = static_cast<std::uint8_t>(ip_length >> 8);
    ip[3] = static_cast<std::uint8_t>(ip_length);
    ip[4] = static_cast<std::uint8_t>(next_id_ >> 8);
    ip[5] = static_cast<std::uint8_t>(next_id_);
    ++next_id_;
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;    // TTL
    ip[9] = 17;    // UDP
    for (std::size_t i = 0; i < 4; ++i) {
      ip[12 + i] = from.ip[i];
      ip[16 + i] = to.ip[i];
    }
    const std::uint16_t checksum = ipv4_checksum(ip);
    ip[10] = static_cast<std::uint8_t>(checksum >> 8);
    ip[11] = static_cast<std::uint8_t>(checksum);
    bytes_.insert(bytes_.end(), ip.begin(), ip.end());

    const std::array<std::uint8_t, kUdpHeaderSize> udp{
        static_cast<std::uint8_t>(from.port >> 8), static_cast<std::uint8_t>(from.port),
        static_cast<std::uint8_t>(to.port >> 8),   static_cast<std::uint8_t>(to.port),
        static_cast<std::uint8_t>(udp_length >> 8), static_cast<std::uint8_t>(udp_length),
        0,                                          0};
    bytes_.insert(bytes_.end(), udp.begin(), udp.end());
    bytes_.insert(bytes_.end(), payload.begin(), payload.end());
    ++records_;
    return true;
  }

  // The whole capture so far, ready to be written to a file.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  std::size_t records() const { return records_; }

  // The one's-complement sum of the header's 16-bit words, taken with its
  // checksum field zero.
  static std::uint16_t ipv4_checksum(std::span<const std::uint8_t, kIpv4HeaderSize> header) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < header.size(); i += 2) {
      if (i == 10) continue;
      sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    }
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

 private:
  // Pcap's own fields are in the writer's byte order; the magic tells
  // readers which one that is.
  void put16(std::uint16_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof v);
  }
  void put32(std::uint32_t v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof v);
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t records_ = 0;
  std::uint16_t next_id_ = 1;
};

}  // namespace varn::test
