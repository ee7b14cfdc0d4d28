// ConnectionLimit: how many connections each remote address holds, so that
// one address cannot take every descriptor of the server and lock the others
// out.
//
// A connection counts from its accept, before TLS and HTTP, until its socket
// is given up, which the Ticket that `admit` hands out marks by going away.
// IPv4 addresses count one by one, IPv4-mapped IPv6 addresses as the IPv4
// address they carry, and other IPv6 addresses by their /64 prefix, the block
// one subscriber usually holds whole. A limit of 0 admits everyone.
//
// Invariant: count(a) is the number of live tickets for a's key, and a key
// with no tickets has no entry. Single-threaded; tickets must not outlive the
// limit that issued them.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace varn::relay_server {

class ConnectionLimit {
 public:
  // IPv4 keys fill the first four bytes and are told apart from IPv6
  // prefixes by `v4`.
  struct Key {
    std::array<std::uint8_t, 8> bytes{};
    bool v4 = false;
    friend bool operator==(const Key&, const Key&) = default;
  };

  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class ConnectionLimit;
    Ticket(ConnectionLimit& limit, Key key) : limit_(&limit), key_(key) {}
    ConnectionLimit* limit_;
    Key key_;
  };

  explicit ConnectionLimit(std::size_t per_address) : per_address_(per_address) {}
  ConnectionLimit(const ConnectionLimit&) = delete;
  ConnectionLimit& operator=(const ConnectionLimit&) = delete;

  // A ticket when `address` holds fewer connections than the limit, else
  // nothing.
  std::optional<Ticket> admit(const boost::asio::ip::address& address);
  std::size_t count(const boost::asio::ip::address& address) const;
  std::size_t per_address() const { return per_address_; }

  static Key key_of(const boost::asio::ip::address& address);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  void release(const Key& key);

  std::size_t per_address_;
  std::unordered_map<Key, std::size_t, KeyHash> counts_;
};

}  // namespace varn::relay_server
