// PacketStore: what a pkarr relay keeps, and the answers it gives from it,
// without any I/O.
//
// Publishing: `put` takes the request path and body of a PUT. The path's
// last segment names the key (z-base-32); anything before it is the relay's
// path prefix and not checked. The body is a signed packet without its key.
// The store keeps, per key, the packet with the highest timestamp: an older
// one, or a different packet with the same timestamp, is refused; the same
// packet again is accepted and changes nothing.
//
// Serving: `answer_dns` answers one DNS query from the stored packets. Names
// "_varn.<z-base-32 key>.<origin>" (any letter case) get the TXT records of
// that key's packet, renamed under the origin and with their own TTLs; other
// names under the origin do not exist; names outside it are refused. Over
// UDP an answer longer than the client can take (512 bytes, or its EDNS
// size) is cut to its question with the truncation bit set, so the client
// asks again over TCP.
//
// Not thread-safe: one owner calls it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn/src/address_lookup/dns_wire.hpp"
#include "varn/src/address_lookup/signed_packet.hpp"

namespace varn::pkarr_relay {

struct HttpAnswer {
  unsigned status = 200;
  // A short text for people; empty for a packet.
  std::string text;
  // GET: the stored packet without its key.
  std::vector<std::uint8_t> body;
};

enum class Transport { Udp, Tcp };

class PacketStore {
 public:
  static constexpr std::size_t kMinBody = address_lookup::SignedPacket::kHeaderLength - 32;
  static constexpr std::size_t kMaxBody = address_lookup::SignedPacket::kMaxLength - 32;

  explicit PacketStore(std::string origin);

  HttpAnswer put(std::string_view path, std::span<const std::uint8_t> body);
  HttpAnswer get(std::string_view path) const;

  // Nullopt when `query` is not a DNS query at all (it is then dropped).
  std::optional<std::vector<std::uint8_t>> answer_dns(std::span<const std::uint8_t> query,
                                                      Transport transport) const;

  std::size_t size() const { return packets_.size(); }

 private:
  address_lookup::dns_wire::Name origin_;
  std::map<std::string, address_lookup::SignedPacket> packets_;  // by z-base-32 key
};

}  // namespace varn::pkarr_relay
