// The remote map and its remote-state actors: one actor per remote endpoint
// the socket talks to.
//
// An actor owns what this endpoint knows about one remote: its transport
// addresses and where each came from (the application, a connection's
// path), the connections to it with their paths, and the route its
// datagrams take. It is reached only through its inbox (capacity
// `kRemoteInboxCapacity`) and stops after `kRemoteIdleTimeout` without
// connections or messages, or when the socket shuts down. The map restarts
// an actor that stopped with messages still in its inbox.
//
// Sending to a remote. QUIC dials a remote by its endpoint-id mapped
// address; the socket's sender looks the remote up here and sends along the
// route the actor published (`RouteCell`), on the sender's own task, so bulk
// traffic takes neither a copy nor a hop through the inbox. The route is the
// selected path when there is one, otherwise every known address except the
// endpoint's own; among its IP addresses, one that a datagram arrived from
// within `kHeardWindow` is used alone (the one heard last), so a remote with
// many addresses does not get every packet many times once it answered.
// Datagrams reach the actor itself only while it knows no address; it drops
// them ("Cannot send datagrams: No paths to remote endpoint known").
//
// IPv4 addresses are plain everywhere (never ::ffff:a.b.c.d): addresses
// given by the application are made plain on the way in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/driver/async_endpoint.hpp"
#include "quic/io/datagram_socket.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_set.hpp"
#include "runtime/watch.hpp"
#include "varn-base/src/endpoint_addr.hpp"
#include "varn-base/src/key.hpp"
#include "varn/src/address_lookup/address_lookup_error.hpp"
#include "varn/src/address_lookup/address_lookup_services.hpp"
#include "varn/src/socket/direct_addrs.hpp"
#include "varn/src/socket/mapped_addrs.hpp"
#include "varn/src/socket/metrics.hpp"
#include "varn/src/socket/transports/addr.hpp"

namespace varn::socket {

using address_lookup::AddressLookupError;

inline constexpr std::size_t kRemoteInboxCapacity = 16;
inline constexpr Duration kRemoteIdleTimeout = std::chrono::seconds(60);
inline constexpr Duration kHeardWindow = std::chrono::seconds(3);

// When a datagram last arrived from one remote IP address (nanoseconds of
// the runtime clock; 0: never).
struct HeardCell {
  std::atomic<std::int64_t> at{0};
};

// The IP addresses remote-state actors know, for the receive path to mark
// as heard from. Cells are never removed: a remote's address may come back.
class HeardAddrs {
 public:
  std::shared_ptr<HeardCell> cell(const SocketAddr& addr);
  // Marks `addr` heard at `now` when some actor knows it.
  void mark(const SocketAddr& addr, Instant now);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<SocketAddr, std::shared_ptr<HeardCell>> cells_;
};

struct RouteEntry {
  transports::Addr addr;
  std::shared_ptr<HeardCell> heard;  // IP addresses only
};
using SendRoute = std::vector<RouteEntry>;

// The route an actor publishes and the socket's sender reads.
class RouteCell {
 public:
  std::shared_ptr<const SendRoute> get() const {
    std::lock_guard lock(mutex_);
    return route_;
  }
  void set(std::shared_ptr<const SendRoute> route) {
    std::lock_guard lock(mutex_);
    route_ = std::move(route);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const SendRoute> route_;
};

// Which entries of `route` a datagram goes to at `now` (indexes into it).
std::vector<std::size_t> route_targets(const SendRoute& route, Instant now);

// A copy of one transmit, for the inbox.
struct OwnedTransmit {
  SocketAddr destination;
  std::optional<IpAddr> source;
  quic::EcnCodepoint ecn = quic::EcnCodepoint::NotEct;
  std::size_t segment_size = 0;
  std::vector<std::uint8_t> contents;
};

// Why `resolve_remote` has no address for a remote.
enum class ResolveRemoteErrorKind { AddressLookup, ActorStopped };

class ResolveRemoteError : public ErrorRecord<ResolveRemoteError, ResolveRemoteErrorKind> {
 public:
  using Kind = ResolveRemoteErrorKind;
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "ResolveRemoteError";
  static std::string_view kind_name(Kind kind);
  // "endpoint state actor stopped" for ActorStopped; the lookup error's text
  // for AddressLookup.
  std::optional<std::string> message() const;
};

struct KnownAddrInfo {
  transports::Addr addr;
  bool open = false;
};
struct RemoteInfo {
  EndpointId id;
  std::vector<KnownAddrInfo> addrs;
};

struct RemoteActorMessage {
  struct SendDatagram {
    OwnedTransmit transmit;
  };
  struct AddConnection {
    quic::WeakAsyncConnection connection;
    oneshot::Sender<bool> reply;
  };
  struct ResolveRemote {
    EndpointAddr addr;
    oneshot::Sender<Result<void, AddressLookupError>> reply;
  };
  struct Info {
    oneshot::Sender<RemoteInfo> reply;
  };
  struct NetworkChange {
    bool is_major = false;
  };
  std::variant<SendDatagram, AddConnection, ResolveRemote, Info, NetworkChange> value;
};

// What every actor shares with the socket.
struct RemoteContext {
  std::shared_ptr<SocketMetrics> metrics;
  std::shared_ptr<MappedAddrs> mapped;
  std::shared_ptr<HeardAddrs> heard;
  watch::Receiver<DiscoveredDirectAddrs> direct_addrs;
  CancellationToken shutdown;
  // Looks remotes up when their addresses are not known; null or empty: a
  // remote without addresses has none.
  std::shared_ptr<address_lookup::AddressLookupServices> lookup;
};

struct RemoteHandle {
  mpsc::Sender<RemoteActorMessage> inbox;
  std::shared_ptr<RouteCell> route;
};

class RemoteMap {
 public:
  explicit RemoteMap(RemoteContext context) : context_(std::move(context)) {}

  // The actor of `id`, started (and the id registered as a mapped address)
  // when there is none; its task joins `tasks`.
  RemoteHandle get_or_create(const EndpointId& id, TaskSet<std::pair<EndpointId, mpsc::Receiver<RemoteActorMessage>>>& tasks);
  // The actor of `id` if one is running, for the send path.
  std::optional<RemoteHandle> find(const EndpointId& id) const;
  // Handles an actor's end: its inbox is empty: forget it (true); messages
  // left: start it again with them.
  bool on_actor_ended(const EndpointId& id, mpsc::Receiver<RemoteActorMessage> leftover,
                      TaskSet<std::pair<EndpointId, mpsc::Receiver<RemoteActorMessage>>>& tasks);
  // Tells every actor about a network change, without waiting.
  void network_change(bool is_major) const;
  std::size_t size() const;

  const RemoteContext& context() const { return context_; }

 private:
  RemoteHandle start(const EndpointId& id, std::vector<RemoteActorMessage> initial,
                     std::optional<mpsc::Receiver<RemoteActorMessage>> leftover,
                     TaskSet<std::pair<EndpointId, mpsc::Receiver<RemoteActorMessage>>>& tasks);

  RemoteContext context_;
  mutable std::shared_mutex mutex_;
  std::map<EndpointId, RemoteHandle> actors_;
};

using RemoteTasks = TaskSet<std::pair<EndpointId, mpsc::Receiver<RemoteActorMessage>>>;

}  // namespace varn::socket
