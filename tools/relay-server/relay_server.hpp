// RelayServer: a relay that endpoints reach over HTTP(S) and WebSocket, and
// that forwards datagrams between them by endpoint id.
//
// Paths: "/relay" upgrades to WebSocket, negotiating the newest relay
// protocol version among the client's subprotocols; "/ping" answers 200; and
// "/generate_204" answers 204 with "X-Varn-Response: response <challenge>"
// for a request carrying "X-Varn-Challenge: <challenge>", the captive-portal
// check. After the upgrade a client proves its key (key-export proof from the
// request header over TLS, or the challenge) before any data frame is read.
//
// Invariants: at most one authenticated connection per endpoint id receives
// datagrams (a newer one takes over and the older one is told so); every
// client has a bounded send queue, where datagrams beyond kSendQueueCapacity
// are dropped and a client that still falls kSendQueueSlack frames further
// behind is disconnected; a frame that does not decode closes that client
// only. Everything runs on one thread, the one that calls `run`.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "tools/relay-server/server_options.hpp"

namespace varn::relay_server {

// Frames waiting for one client before its datagrams are dropped.
inline constexpr std::size_t kSendQueueCapacity = 512;
// Frames that are never dropped (pongs, endpoint-gone notices) may exceed the
// capacity by this much; beyond it the client is disconnected as too slow.
inline constexpr std::size_t kSendQueueSlack = 64;
// From the WebSocket upgrade to the confirmation or denial.
inline constexpr std::chrono::seconds kAuthTimeout{10};
// For a TLS handshake and for each HTTP request before the upgrade.
inline constexpr std::chrono::seconds kHttpTimeout{30};
inline constexpr std::size_t kMaxHttpHeaderBytes = 8192;
// What SIGINT and SIGTERM announce to every connected client before the
// server stops: come back after kRestartReconnectIn and keep trying for
// kRestartTryFor. The server waits at most kRestartGrace for the notices to
// be written.
inline constexpr std::chrono::milliseconds kRestartReconnectIn{1000};
inline constexpr std::chrono::milliseconds kRestartTryFor{60000};
inline constexpr std::chrono::milliseconds kRestartGrace{1000};

enum class RelayServerErrorKind { InvalidAddress, Bind, Tls };

class RelayServerError : public ErrorRecord<RelayServerError, RelayServerErrorKind> {
 public:
  RelayServerError(RelayServerErrorKind kind, std::string detail,
                   std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), detail_(std::move(detail)) {}
  static constexpr std::string_view kTypeName = "RelayServerError";
  static std::string_view kind_name(RelayServerErrorKind kind);
  std::optional<std::string> message() const;

 private:
  std::string detail_;
};

class RelayServer {
 public:
  // Loads the certificate and key when given and binds the listening socket.
  // Errors: InvalidAddress, Bind (cannot bind or listen), Tls (cannot load
  // the certificate or the key).
  static Result<RelayServer, RelayServerError> bind(const RelayServerOptions& options);

  RelayServer(RelayServer&&) noexcept;
  RelayServer& operator=(RelayServer&&) noexcept;
  ~RelayServer();

  // The bound address as "ADDR:PORT" ("[ADDR]:PORT" for IPv6), with the real
  // port when port 0 was asked for.
  std::string local_address() const;

  // Serves until `stop`, SIGINT or SIGTERM; a signal first announces a
  // restart to every client (see kRestartReconnectIn).
  void run();
  // Safe from any thread.
  void stop();

 private:
  struct Impl;
  explicit RelayServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varn::relay_server
