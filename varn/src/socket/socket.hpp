// Socket: the endpoint's multi-transport datagram socket.
//
// QUIC sees one UDP-like socket (`quic_socket()`): it sends every datagram
// through it and receives every datagram from it. Beneath, the socket owns the
// transports, the tables of synthetic addresses that stand for remote
// endpoints (and later relay paths), and one remote-state actor per remote.
// Beside the datagram path one socket actor keeps the endpoint's view of the
// network current: its direct addresses (from the interfaces and the bound
// sockets, re-checked on a randomised 20-26 s period), requests to resolve
// remotes and to register connections, network changes.
//
// What QUIC sees: real addresses for direct IP paths, synthetic ones for
// remotes dialled by id (and relay and custom paths). IPv4 addresses are
// plain, never ::ffff:a.b.c.d.
//
// Lifecycle: open -> closing (`at_close_start`: the actors stop, receiving
// stops) -> QUIC endpoint closed (`at_endpoint_closed`) -> closed (sending
// refused with "connection closed"). `abort` runs all of it at once.
//
// Concurrency: the QUIC driver's tasks call the datagram socket; they touch
// only the transports, the address tables, the routes the remote actors
// publish and the counters. Everything else crosses tasks through the inbox
// (capacity `kSocketInboxCapacity`) and observable values.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/driver/async_endpoint.hpp"
#include "quic/io/datagram_socket.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/watch.hpp"
#include "varn-base/src/endpoint_addr.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/relay_map.hpp"
#include "varn/src/endpoint/bind_error.hpp"
#include "varn/src/net_report/report.hpp"
#include "varn/src/socket/direct_addrs.hpp"
#include "varn/src/socket/interfaces.hpp"
#include "varn/src/socket/mapped_addrs.hpp"
#include "varn/src/socket/metrics.hpp"
#include "varn/src/socket/remote_state.hpp"
#include "varn/src/socket/shutdown_state.hpp"
#include "varn/src/socket/transports/transports.hpp"

namespace varn::net_report {
class NetReportClient;
}

namespace varn::socket {

inline constexpr std::size_t kSocketInboxCapacity = 256;
// The longest one network report may take.
inline constexpr Duration kNetReportTimeout = std::chrono::seconds(10);

// Why the last direct-address update ran.
enum class UpdateReason : std::uint8_t {
  None,
  Periodic,
  PortmapUpdated,
  LinkChangeMajor,
  LinkChangeMinor,
  RelayMapChange
};
std::string_view update_reason_name(UpdateReason reason);

// Whether a report for this reason measures afresh (a full report).
bool is_major(UpdateReason reason);

struct NetReportState {
  std::optional<net_report::Report> report;
  UpdateReason reason = UpdateReason::None;
};

// The addresses a report gives the direct addresses.
ReportAddrs report_addrs(const net_report::Report& report);

struct SocketOptions {
  explicit SocketOptions(EndpointId id) : public_key(id) {}

  EndpointId public_key;
  std::vector<transports::IpConfig> ip_configs;
  std::vector<std::shared_ptr<transports::CustomTransport>> custom_transports;
  std::vector<SocketAddr> configured_addrs;
  // Relays: none, no relay transport and no network reports. Network
  // reports measure them and choose the home relay.
  RelayMap relay_map;
  std::optional<SecretKey> secret_key;
  std::shared_ptr<DnsResolver> resolver;
  std::shared_ptr<TlsClientConfig> relay_tls;
  // The address-lookup services: what finds remotes and publishes this
  // endpoint; null or empty: none.
  std::shared_ptr<address_lookup::AddressLookupServices> lookup;
  // Where the interfaces come from (the machine's by default).
  std::function<NetInterfaces()> interfaces = &NetInterfaces::snapshot;
};

struct ActorMessage {
  struct NetworkChange {};
  struct RelayMapChange {};
  struct ResolveRemote {
    EndpointAddr addr;
    oneshot::Sender<Result<void, AddressLookupError>> reply;
  };
  struct AddConnection {
    EndpointId remote;
    quic::WeakAsyncConnection connection;
    oneshot::Sender<bool> reply;
  };
  struct DirectAddrRefresh {};
  std::variant<NetworkChange, RelayMapChange, ResolveRemote, AddConnection, DirectAddrRefresh> value;
};

class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // Binds the transports (failure: `Sockets`, with the cause) and computes
  // the first direct addresses. The actor starts with `start`.
  static Result<std::shared_ptr<Socket>, BindError> bind(const boost::asio::any_io_executor& executor,
                                                         SocketOptions options);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Starts the socket actor on `executor`.
  void start(const boost::asio::any_io_executor& executor);
  // The datagram socket for the QUIC driver. Made once.
  std::unique_ptr<quic::io::DatagramSocket> quic_socket();

  // The endpoint-id mapped address QUIC dials for `addr`'s remote, once the
  // remote's actor has its addresses. AddressLookup when it has none;
  // ActorStopped when the actor does not answer.
  boost::asio::awaitable<Result<EndpointIdMappedAddr, ResolveRemoteError>> resolve_remote(EndpointAddr addr);
  // Hands a new connection to its remote's actor. ActorStopped when the
  // actor does not answer.
  boost::asio::awaitable<Result<void, ResolveRemoteError>> add_connection(const EndpointId& remote,
                                                                          quic::WeakAsyncConnection connection);
  // Binds the IP transports again (a new port where the configuration says
  // 0); the new local addresses reach the actor, which recomputes the direct
  // addresses. Failures are logged and the last one returned.
  Result<void, IoError> rebind();
  // Asks for the interfaces to be looked at again.
  void network_change();
  void direct_addr_refresh();

  watch::Receiver<DiscoveredDirectAddrs> direct_addrs() const { return direct_addrs_.subscribe(); }
  watch::Receiver<NetReportState> net_report() const { return net_report_.subscribe(); }
  std::vector<SocketAddr> local_addrs() const;
  // The home relay and its connection state; none without relays.
  watch::Receiver<std::optional<transports::HomeRelay>> home_relay() const;
  const RelayMap& relay_map() const { return relay_map_; }
  // Waits for the relay transport to close its connections (at once without
  // one). For the graceful close, after `begin_close`.
  boost::asio::awaitable<void> relays_stopped();
  boost::asio::awaitable<std::optional<RemoteInfo>> remote_info(const EndpointId& remote);

  const EndpointId& public_key() const { return public_key_; }
  ShutdownState& shutdown() { return *shutdown_; }
  bool is_closing() const { return shutdown_->is_closing(); }
  bool is_closed() const { return shutdown_->is_closed(); }
  const SocketMetrics& metrics() const { return *metrics_; }
  const MappedAddrs& mapped_addrs() const { return *mapped_; }

  // Stops the actors and receiving (`at_close_start`).
  void begin_close();
  // The QUIC endpoint finished closing: marks the socket closed.
  void finish_close();
  // The ungraceful stop: does nothing when already closing or closed.
  void abort();

  struct Shared;
  struct ReportRun;

 private:
  explicit Socket(EndpointId public_key) : public_key_(public_key) {}
  boost::asio::awaitable<void> run_actor();
  boost::asio::awaitable<void> run_publisher();
  void update_direct_addrs(bool with_report);
  // Starts a network report for `reason`, or leaves it pending while one
  // runs (a later request replaces an earlier pending one).
  void request_update(UpdateReason reason, std::optional<UpdateReason>& pending, TaskSet<ReportRun>& runs);
  // A new report: the home relay and the direct addresses follow it.
  void handle_report();

  EndpointId public_key_;
  std::shared_ptr<ShutdownState> shutdown_;
  std::shared_ptr<SocketMetrics> metrics_;
  std::shared_ptr<MappedAddrs> mapped_;
  std::shared_ptr<HeardAddrs> heard_;
  std::shared_ptr<transports::Transports> transports_;
  std::shared_ptr<RemoteMap> remotes_;
  watch::Sender<DiscoveredDirectAddrs> direct_addrs_{watch::channel(DiscoveredDirectAddrs{}).first};
  watch::Sender<NetReportState> net_report_{watch::channel(NetReportState{}).first};
  watch::Sender<std::vector<SocketAddr>> local_addrs_{watch::channel(std::vector<SocketAddr>{}).first};
  std::vector<SocketAddr> configured_addrs_;
  std::function<NetInterfaces()> interfaces_source_;
  NetInterfaces interfaces_;
  std::optional<mpsc::Sender<ActorMessage>> inbox_;
  std::optional<mpsc::Receiver<ActorMessage>> inbox_rx_;
  std::mutex actor_mutex_;
  std::optional<JoinHandle<void>> actor_;
  std::optional<JoinHandle<void>> publisher_;
  std::shared_ptr<address_lookup::AddressLookupServices> lookup_;
  RelayMap relay_map_;
  // Held here while no report runs; a run takes it.
  std::shared_ptr<net_report::NetReportClient> net_report_client_;
  // Whether the last report reached a relay over IPv6: relays are dialled
  // over IPv6 first then.
  std::shared_ptr<std::atomic<bool>> ipv6_reported_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace varn::socket
