// PkarrRelay: a pkarr relay for one machine: endpoints publish signed
// packets to it over HTTP (or HTTPS), and it serves their records over DNS
// under its origin, so that publishing and looking up can be tried end to
// end without the public service.
//
// HTTP: `PUT <any prefix>/<z-base-32 key>` with a signed packet without its
// key stores it (204), or is refused with a status and a short text: 400 for
// a bad key, a short body or a packet that does not verify or decode, 413
// for a body over the limit, 409 for a packet older than the stored one.
// `GET` of the same path gives the stored packet (200) or 404. Other methods
// get 405.
//
// DNS: UDP and TCP on one port, answered from the stored packets as
// `PacketStore` says.
//
// Connections (HTTP, HTTPS and DNS over TCP) are closed when a request takes
// longer than the idle timeout to arrive, counted from the end of the last
// answer (or the accept), or an answer takes longer to be taken. Buffers
// grow with the bytes that arrive, not with the sizes a peer announces. An
// accept that fails (out of descriptors) is tried again after a pause.
//
// Everything runs on one thread; the store has one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/result.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn::pkarr_relay {

inline constexpr std::chrono::milliseconds kDefaultIdleTimeout{30'000};

struct RelayOptions {
  SocketAddr listen;
  SocketAddr dns;
  std::string origin;
  // HTTPS when both are given.
  std::optional<std::string> cert_path;
  std::optional<std::string> key_path;
  // Above zero.
  std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
};

class PkarrRelay {
 public:
  // Binds every socket (port 0 takes a free one; the DNS UDP and TCP
  // sockets share one port). The error is a text for people.
  static Result<PkarrRelay, std::string> bind(const RelayOptions& options);

  PkarrRelay(PkarrRelay&&) noexcept;
  PkarrRelay& operator=(PkarrRelay&&) noexcept;
  ~PkarrRelay();

  // "http://127.0.0.1:8080" or "https://...".
  std::string http_url() const;
  // "127.0.0.1:5353".
  SocketAddr dns_addr() const;

  // Serves until the process ends.
  void run();

  struct Impl;

 private:
  explicit PkarrRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varn::pkarr_relay
