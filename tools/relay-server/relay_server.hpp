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
// client has a send queue bounded in frames and bytes, and all queues share
// one ceiling (send_queue.hpp): datagrams beyond them are dropped and
// counted, and a client that falls further behind on notices is disconnected;
// an address holds at most the configured number of connections, and the
// ones beyond are closed at once; a frame that does not decode closes that
// client only. Everything runs on one thread, the one that calls `run`.
//
// When `run` returns, one line on stderr gives the totals:
//   relay-server info: stats: dropped_queue_full=N dropped_ceiling=N
//     refused_per_address=N slow_disconnects=N peak_buffered_bytes=N
// (on one line), the datagram frames dropped for a full client queue and for
// the ceiling, the connections refused over the per-address limit, the
// clients cut off as too slow, and the most bytes all queues held at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "tools/relay-server/send_queue.hpp"
#include "tools/relay-server/server_options.hpp"

namespace varn::relay_server {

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
