// SessionTicketStore: where a client keeps the TLS 1.3 tickets that servers
// send, to resume later sessions with them (and send 0-RTT data).
//
// A stored value is opaque: it bundles GnuTLS's resumption data with what the
// QUIC layer must remember for 0-RTT (the server's transport parameters). The
// session puts a value when a ticket arrives and takes one when it connects to
// the same server name. A taken ticket is gone: TLS 1.3 tickets are meant for
// one use, and reusing one for 0-RTT would let the server spot a replay.
//
// Sessions on any thread call the store: implementations lock internally.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace varn::quic::tls {

class SessionTicketStore {
 public:
  virtual ~SessionTicketStore() = default;
  virtual void put(std::string_view server_name, std::vector<std::uint8_t> ticket) = 0;
  // The most recently stored ticket for the name, removed from the store.
  virtual std::optional<std::vector<std::uint8_t>> take(std::string_view server_name) = 0;
};

}  // namespace varn::quic::tls
