// AsyncEndpoint: QUIC connections over a datagram socket, for tasks.
//
// The sans-I/O Endpoint and its connections live in one shared state behind
// a mutex. Two tasks drive it: a receiver that feeds every datagram the
// socket yields into the endpoint, and a sender that drains what the
// endpoint has to send, handles its deadlines and hands out its events. Any
// task may call into a connection or stream: the call runs on the state
// machine under the mutex, wakes the sender when it produced something to
// send, and waits (without holding the mutex) when it has to — for stream
// data, for room in the send window, for the peer to allow another stream.
//
// Handles are cheap to copy and share the state:
//   - an AsyncConnection (and every stream of it) keeps the connection and
//     the endpoint's tasks alive; when the last handle of a connection goes,
//     the connection is closed with application code 0;
//   - an AsyncEndpoint keeps the tasks alive; `close` closes every
//     connection and `wait_idle` waits until their closing periods ended;
//   - a SendStream dropped without `finish` or `reset` is finished; a
//     RecvStream dropped before its end is stopped with code 0.
//
// Every wait ends when the connection ends, with DriverError
// ConnectionClosed carrying the CloseReason, and honours task cancellation.
// The state machine never sees time go backwards: every call reads the
// clock under the mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/connection/connection.hpp"
#include "quic/driver/driver_error.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/io/datagram_socket.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn::quic {

namespace driver {
struct Shared;
struct ConnectionSlot;
struct ConnectionRef;
struct EndpointCore;
}  // namespace driver

class AsyncConnection;
class WeakAsyncConnection;

struct ClientParams {
  tls::ClientConfig tls;
  std::string server_name;
  SocketAddr remote;
  TransportConfig transport;
  // An address-validation token from this server's earlier NEW_TOKEN.
  std::vector<std::uint8_t> token;
};

class SendStream {
 public:
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  std::uint64_t id() const { return id_; }
  // Writes some of `data`, waiting until the send window has room for at
  // least one byte; yields how much was taken.
  boost::asio::awaitable<Result<std::size_t, DriverError>> write(std::span<const std::uint8_t> data);
  // Writes all of `data`, waiting as often as needed.
  boost::asio::awaitable<Result<void, DriverError>> write_all(std::span<const std::uint8_t> data);
  // Marks the end of the stream; the peer reads to its end.
  Result<void, DriverError> finish();
  // Abandons the stream with an application error code.
  Result<void, DriverError> reset(std::uint64_t error_code);
  // Waits until the peer acknowledged everything, FIN included.
  boost::asio::awaitable<Result<void, DriverError>> finished();

 private:
  friend class AsyncConnection;
  SendStream(std::shared_ptr<driver::ConnectionRef> connection, std::uint64_t id)
      : connection_(std::move(connection)), id_(id) {}
  std::shared_ptr<driver::ConnectionRef> connection_;
  std::uint64_t id_ = 0;
  bool done_ = false;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  std::uint64_t id() const { return id_; }
  // Reads what is there into `out`, waiting until something is; `fin` once
  // the last byte was read (`bytes` may then be 0).
  boost::asio::awaitable<Result<StreamRead, DriverError>> read(std::span<std::uint8_t> out);
  // Reads to the end of the stream; fails with StreamClosed past `limit`.
  boost::asio::awaitable<Result<std::vector<std::uint8_t>, DriverError>> read_to_end(std::size_t limit);
  // Asks the peer to stop sending, with an application error code.
  Result<void, DriverError> stop(std::uint64_t error_code);

 private:
  friend class AsyncConnection;
  RecvStream(std::shared_ptr<driver::ConnectionRef> connection, std::uint64_t id)
      : connection_(std::move(connection)), id_(id) {}
  std::shared_ptr<driver::ConnectionRef> connection_;
  std::uint64_t id_ = 0;
  bool done_ = false;
};

class AsyncConnection {
 public:
  // Waits until the peer allows another stream of the kind.
  boost::asio::awaitable<Result<std::pair<SendStream, RecvStream>, DriverError>> open_bi();
  boost::asio::awaitable<Result<SendStream, DriverError>> open_uni();
  // The next stream the peer opened, in the order it opened them.
  boost::asio::awaitable<Result<std::pair<SendStream, RecvStream>, DriverError>> accept_bi();
  boost::asio::awaitable<Result<RecvStream, DriverError>> accept_uni();

  // Queues one unreliable datagram (a full queue drops its oldest).
  Result<void, DriverError> send_datagram(std::span<const std::uint8_t> data);
  boost::asio::awaitable<Result<std::vector<std::uint8_t>, DriverError>> read_datagram();
  // The largest datagram the peer takes now; 0 when it takes none.
  std::size_t max_datagram_size() const;

  // Closes with an application error code and reason; streams fail from
  // then on with ConnectionClosed.
  void close(std::uint64_t error_code, std::string_view reason);
  // Waits until the connection has ended and yields why.
  boost::asio::awaitable<CloseReason> closed();
  // Set once the connection is closing, draining or gone.
  std::optional<CloseReason> close_reason() const;

  Role side() const;
  // The same for the whole life of the connection, unique in the process.
  std::uint64_t stable_id() const;
  std::optional<std::string> alpn() const;
  // What the peer proved: its raw public key (SubjectPublicKeyInfo DER) or
  // its certificate chain (DER), leaf first.
  std::vector<std::vector<std::uint8_t>> peer_certificates() const;
  std::optional<tls::CertificateType> peer_certificate_type() const;
  std::optional<SocketAddr> remote_address() const;
  std::optional<tls::CipherSuite> cipher_suite() const;
  ConnectionStats stats() const;
  // The most recent address-validation token the server gave us.
  std::optional<std::vector<std::uint8_t>> new_token() const;

  // A handle that does not keep the connection open.
  WeakAsyncConnection downgrade() const;

 private:
  friend class AsyncEndpoint;
  friend class PendingConnection;
  friend class WeakAsyncConnection;
  explicit AsyncConnection(std::shared_ptr<driver::ConnectionRef> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<driver::ConnectionRef> connection_;
};

// Watches a connection without keeping it open: once every AsyncConnection
// of it is gone, the connection closes (code 0) as if this did not exist.
class WeakAsyncConnection {
 public:
  WeakAsyncConnection() = default;
  // A strong handle while some AsyncConnection still holds the connection.
  std::optional<AsyncConnection> upgrade() const;
  // Waits until the connection has ended and yields why (an empty reason
  // when it was dropped without one). At once for a default-made handle.
  boost::asio::awaitable<CloseReason> closed() const;
  std::uint64_t stable_id() const;

 private:
  friend class AsyncConnection;
  std::weak_ptr<driver::ConnectionRef> ref_;
  std::shared_ptr<driver::Shared> shared_;
  std::shared_ptr<driver::ConnectionSlot> slot_;
};

// A connection whose handshake is under way. Dropping it abandons the
// attempt (the connection closes with code 0).
class PendingConnection {
 public:
  // Waits until the handshake completed, or fails as `AsyncEndpoint::connect`.
  boost::asio::awaitable<Result<AsyncConnection, DriverError>> wait() &&;

 private:
  friend class AsyncEndpoint;
  explicit PendingConnection(std::shared_ptr<driver::ConnectionRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<driver::ConnectionRef> ref_;
};

struct AsyncEndpointConfig {
  EndpointConfig endpoint;
  std::unique_ptr<io::DatagramSocket> socket;
};

class AsyncEndpoint {
 public:
  // Starts the endpoint's tasks on `executor`.
  static AsyncEndpoint start(const boost::asio::any_io_executor& executor, AsyncEndpointConfig config);

  // Starts a connection and waits until its handshake completed (or failed:
  // ConnectionClosed with the reason, e.g. a TLS alert or the idle timeout).
  boost::asio::awaitable<Result<AsyncConnection, DriverError>> connect(ClientParams params);
  // The first half of `connect`: starts the handshake, failing at once with
  // EndpointClosed or InvalidConfig (the core refused the parameters).
  Result<PendingConnection, DriverError> start_connect(ClientParams params);
  // The next connection a client made to this (listening) endpoint, once its
  // handshake completed. Fails with EndpointClosed once the endpoint closed.
  boost::asio::awaitable<Result<AsyncConnection, DriverError>> accept();

  // Closes every connection and refuses new ones.
  void close(std::uint64_t error_code, std::string_view reason);
  // Waits until no connection is left (each one's closing period is over).
  boost::asio::awaitable<void> wait_idle();

  SocketAddr local_addr() const;
  EndpointStats stats() const;
  std::size_t connection_count() const;

 private:
  explicit AsyncEndpoint(std::shared_ptr<driver::EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<driver::EndpointCore> core_;
};

}  // namespace varn::quic
