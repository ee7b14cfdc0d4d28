// The relay transport: QUIC datagrams to and from other endpoints through
// relay servers, the socket layer's second transport beside UDP.
//
// One relay actor owns every relay connection. For each relay URL that
// datagrams go to, and for the home relay (where others reach this
// endpoint), it runs one active relay actor that dials the relay, keeps the
// connection alive with pings, sends queued datagrams in batches, hands
// received ones to the socket layer and redials with backoff when the
// connection fails. A relay other than the home relay that has neither
// delivered nor received a datagram for `kRelayInactiveCleanupTime` is
// closed, whether connected or still dialling (datagrams waiting for it are
// dropped and counted); the home relay is redialled forever.
//
// Queues, bounded: datagrams to send (socket layer -> relay actor,
// `kRelaySendQueueCapacity`; a full queue makes `send` wait), the relay
// actor's inbox, received datagrams (active actors -> socket layer,
// `kRelayRecvQueueCapacity`; a full queue drops with a warning), and per
// active actor a datagram queue, a priority inbox (route queries) and an
// inbox. Datagrams are never retried here: QUIC's loss recovery covers the
// ones dropped while a relay is unreachable (flushed every
// `kUndeliverableDatagramTimeout`) or when a queue is full.
//
// Receiving splits a batch of equal segments across the receive buffers as
// whole segments; a datagram larger than its buffer is dropped with a
// warning. Sources are `Relay` transport addresses (relay URL and sender).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/io/datagram_socket.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"
#include "runtime/watch.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn/src/socket/transports/addr.hpp"

namespace varn {
class DnsResolver;
struct TlsClientConfig;
}  // namespace varn

namespace varn::transports {

inline constexpr std::size_t kRelaySendQueueCapacity = 256;
inline constexpr std::size_t kRelayInboxCapacity = 256;
inline constexpr std::size_t kRelayRecvQueueCapacity = 512;
inline constexpr std::size_t kPerRelayDatagramQueueCapacity = 64;
inline constexpr std::size_t kPerRelayPriorityInboxCapacity = 32;
inline constexpr std::size_t kPerRelayInboxCapacity = 64;
// Datagram queue items one write sends.
inline constexpr std::size_t kRelaySendBatch = 20;

inline constexpr Duration kRelayInactiveCleanupTime = std::chrono::seconds(60);
inline constexpr Duration kUndeliverableDatagramTimeout = std::chrono::seconds(3);
inline constexpr Duration kRelayConnectTimeout = std::chrono::seconds(10);
inline constexpr Duration kRelayPingInterval = std::chrono::seconds(15);
inline constexpr Duration kRelaySendTimeout = std::chrono::seconds(15);
inline constexpr Duration kRelayShutdownTimeout = std::chrono::seconds(3);
inline constexpr Duration kRelayBackoffFirst = std::chrono::milliseconds(10);
inline constexpr Duration kRelayBackoffMax = std::chrono::seconds(16);

enum class RelayConnState : std::uint8_t { Connecting, Connected, Disconnected };
std::string_view relay_conn_state_name(RelayConnState state);

struct HomeRelay {
  RelayUrl url;
  RelayConnState state = RelayConnState::Connecting;

  friend bool operator==(const HomeRelay&, const HomeRelay&) = default;
};

struct RelayTransportConfig {
  SecretKey secret_key;
  std::shared_ptr<DnsResolver> resolver;
  // Trust roots for relays over TLS; none: the system's.
  std::shared_ptr<TlsClientConfig> tls;
  std::optional<std::string> proxy_url;
  // Whether to prefer IPv6 addresses of a relay (asked on every dial).
  std::function<bool()> prefer_ipv6;
  // The endpoint's stop signal.
  CancellationToken shutdown;
  // The home relay to start with (dialled at once); network reports may
  // choose another later.
  std::optional<RelayUrl> home;
  // How long a relay other than the home relay lives without delivering or
  // receiving a datagram.
  Duration idle_timeout = kRelayInactiveCleanupTime;
};

class RelayTransport {
 public:
  // Starts the relay actor on `executor`.
  static std::shared_ptr<RelayTransport> start(const boost::asio::any_io_executor& executor,
                                               RelayTransportConfig config);
  ~RelayTransport();
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  // Queues a transmit for `dst`, waiting while the send queue is full. The
  // relay actor gone: ConnectionReset "channel to actor is closed".
  boost::asio::awaitable<Result<void, IoError>> send(const RelayPath& dst, const quic::io::Transmit& transmit);
  // The same without waiting: false when the queue is full.
  Result<bool, IoError> try_send(const RelayPath& dst, const quic::io::Transmit& transmit);

  // Fills the buffers with received datagrams, without waiting; 0 when none
  // is there. The received queue closed: NotConnected "connection closed".
  Result<std::size_t, IoError> try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<quic::io::RecvMeta> metas, std::span<std::optional<Addr>> sources);
  // Completes when `try_recv` has something (a datagram is held for it).
  boost::asio::awaitable<void> readable();

  // A network report's preferred relay: it becomes the home relay. None
  // keeps the current one.
  void set_preferred_relay(std::optional<RelayUrl> url);
  // The network changed: every connection checks that its local IP is still
  // one of `local_ips`. After a rebind the same.
  void network_changed(std::vector<IpAddr> local_ips);

  // Waits until the relay actor ended (after the stop signal it closes every
  // relay connection, waiting for them at most `kRelayShutdownTimeout`).
  // One caller at a time.
  boost::asio::awaitable<void> stopped();

  // The home relay and the state of its connection.
  watch::Receiver<std::optional<HomeRelay>> home_relay() const;
  // The URLs with an active relay actor now, in order.
  std::vector<RelayUrl> active_relays() const;
  // Datagrams dropped because their relay was not connected.
  std::uint64_t undeliverable_dropped() const;

  struct Impl;

 private:
  explicit RelayTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace varn::transports
