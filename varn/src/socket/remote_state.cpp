/*
 * Runs one actor per remote endpoint that gathers the endpoint's candidate addresses (from the
 * application, address lookup and its own connections), tracks its QUIC connections, picks a send
 * path and publishes the result into a shared RouteCell that senders read without messaging the
 * actor. RemoteMap owns the handles (inbox sender plus route cell) by endpoint id, starts actors
 * on demand and restarts one whose inbox still held messages when it stopped. HeardAddrs keeps
 * per-address timestamps set by mark, which route_targets uses to prefer the most recently heard
 * route entry. An actor ends on shutdown, when its inbox closes, when the direct address watcher
 * disconnects, or after an idle timeout with no connections and an empty inbox.
 */
#include "varn/src/socket/remote_state.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "runtime/kind_table.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"

namespace varn::socket {

namespace {

constexpr std::string_view kRemoteTarget = "varn::socket::remote_state";
// Separate target so connection-closed events can be filtered apart from the actor's own logs.
constexpr std::string_view kConnEventsClosed = "varn::_events::conn::closed";

// Nanoseconds since the clock's epoch, the unit stored in HeardCell::at; route_targets treats 0 as
// never heard.
std::int64_t clock_ns(Instant at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

std::string_view ResolveRemoteError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::AddressLookup: return "AddressLookup";
    case Kind::ActorStopped: return "ActorStopped";
  }
  return "Unknown";
}

// ActorStopped gets its fixed text even if a cause is set; otherwise the cause's text, then a
// generic fallback.
std::optional<std::string> ResolveRemoteError::message() const {
  if (kind() == Kind::ActorStopped) return std::string("endpoint state actor stopped");
  if (const AnyError* c = cause()) return c->to_string();
  return std::string("address lookup failed");
}

// Shared lock for the common hit; on a miss the exclusive lock is taken and the null check covers
// another thread inserting the cell between the two locks, so every caller for one address gets
// the same cell.
std::shared_ptr<HeardCell> HeardAddrs::cell(const SocketAddr& addr) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = cells_.find(addr); it != cells_.end()) return it->second;
  }
  std::unique_lock lock(mutex_);
  auto& slot = cells_[addr];
  if (!slot) slot = std::make_shared<HeardCell>();
  return slot;
}

// Only cells already created by cell() are updated, so addresses no route asked about are not
// recorded; the shared lock is enough because the store itself is atomic.
void HeardAddrs::mark(const SocketAddr& addr, Instant now) {
  std::shared_lock lock(mutex_);
  if (cells_.empty()) return;
  if (auto it = cells_.find(addr); it != cells_.end()) it->second->at.store(clock_ns(now), std::memory_order_relaxed);
}

// Picks the entry heard most recently within kHeardWindow before now; strict > keeps the earlier
// index on a tie. Example: entry 0 heard 1 s ago and entry 2 heard 0.2 s ago, both inside the
// window, gives {2}; with none heard a three-entry route gives {0, 1, 2}, and an empty route gives
// an empty list.
std::vector<std::size_t> route_targets(const SendRoute& route, Instant now) {
  std::optional<std::size_t> heard;
  std::int64_t heard_at = 0;
  const std::int64_t since = clock_ns(now - kHeardWindow);
  for (std::size_t i = 0; i < route.size(); ++i) {
    if (!route[i].heard) continue;
    const std::int64_t at = route[i].heard->at.load(std::memory_order_relaxed);
    // Zero means never heard; entries without a cell were skipped above.
    if (at != 0 && at >= since && at > heard_at) {
      heard = i;
      heard_at = at;
    }
  }
  if (heard) return {*heard};
  std::vector<std::size_t> all(route.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

namespace {

// Where an address came from; each source keeps the last time it reported the address.
enum class Source : std::uint8_t { App, Connection, Lookup };
// NeverUsed until a connection uses the address (Open); closing turns Open or Inactive into
// Inactive and NeverUsed or Unusable into Unusable; publish_route skips only Unusable.
enum class AddrState : std::uint8_t { NeverUsed, Open, Inactive, Unusable };

struct KnownAddr {
  std::map<Source, Instant> sources;
  AddrState state = AddrState::NeverUsed;
  Instant inactive_since{};
};

// paths is keyed by path id; has_ip_path makes num_conns_direct count each connection at most
// once.
struct ConnEntry {
  quic::WeakAsyncConnection connection;
  std::map<std::uint64_t, transports::Addr> paths;
  bool has_ip_path = false;
};

using Waiting = std::vector<oneshot::Sender<Result<void, AddressLookupError>>>;
using ClosedSet = TaskSet<std::pair<std::uint64_t, quic::CloseReason>>;

// All state is owned by the single coroutine running run, so nothing here is locked; only the
// published route and the heard cells are shared with other threads.
class RemoteActor {
 public:
  RemoteActor(RemoteContext context, EndpointId id, std::shared_ptr<RouteCell> route)
      : ctx_(std::move(context)), id_(id), route_(std::move(route)), direct_(ctx_.direct_addrs) {}

  // initial holds messages replayed from a previous run's inbox, handled before the first wait.
  boost::asio::awaitable<void> run(mpsc::Receiver<RemoteActorMessage>& inbox,
                                   std::vector<RemoteActorMessage> initial) {
    VARN_DEBUG(kRemoteTarget, "actor started", {"remote", id_.fmt_short()});
    for (auto& m : initial) handle(std::move(m));
    Instant idle_deadline = Clock::now() + kRemoteIdleTimeout;
    for (;;) {
      // The deadline moves forward on every pass while messages are queued or connections exist,
      // so the timeout counts from when the actor last became idle.
      if (inbox.size() > 0 || !connections_.empty()) idle_deadline = Clock::now() + kRemoteIdleTimeout;
      if (lookup_) {
        // A lookup runs: its items come after everything else.
        auto event = co_await select_biased(on::cancelled(ctx_.shutdown), on::recv(inbox), on::join_next(closes_),
                                            on::changed(direct_), on::next(*lookup_),
                                            on::deadline(idle_deadline));
        if (event.index() == 4) {
          on_lookup(std::move(std::get<4>(event)));
          continue;
        }
        // While a lookup runs, an expired deadline only rearms; the actor is never ended
        // mid-lookup.
        if (event.index() == 5) {
          idle_deadline = Clock::now() + kRemoteIdleTimeout;
          continue;
        }
        if (event.index() == 0) co_return;
        if (event.index() == 1) {
          auto& message = std::get<1>(event);
          if (!message) co_return;
          handle(std::move(*message));
        } else if (event.index() == 2) {
          auto& joined = std::get<2>(event);
          // An empty join result is ignored.
          if (joined) on_connection_closed(joined->first, joined->second);
        } else if (!std::get<3>(event)) {
          co_return;
        } else {
          publish_route();
        }
        continue;
      }
      auto event = co_await select_biased(on::cancelled(ctx_.shutdown), on::recv(inbox), on::join_next(closes_),
                                          on::changed(direct_), on::deadline(idle_deadline));
      switch (event.index()) {
        case 0:
          VARN_DEBUG(kRemoteTarget, "actor cancelled", {"remote", id_.fmt_short()});
          co_return;
        case 1: {
          auto& message = std::get<1>(event);
          if (!message) co_return;  // every sender gone: the map forgot us
          handle(std::move(*message));
          break;
        }
        case 2: {
          auto& joined = std::get<2>(event);
          if (joined) on_connection_closed(joined->first, joined->second);
          break;
        }
        case 3:
          // The own-address set changed, and publish_route filters known addresses against it.
          if (!std::get<3>(event)) {
            VARN_DEBUG(kRemoteTarget, "direct address watcher disconnected, shutting down");
            co_return;
          }
          publish_route();
          break;
        case 4:
          // Ends only if still idle at expiry; otherwise the deadline is rearmed.
          if (connections_.empty() && inbox.size() == 0) {
            VARN_DEBUG(kRemoteTarget, "idle timeout expired and still idle: terminate actor",
                       {"remote", id_.fmt_short()});
            co_return;
          }
          idle_deadline = Clock::now() + kRemoteIdleTimeout;
          break;
      }
    }
  }

 private:
  void handle(RemoteActorMessage message) {
    // Dispatches on the message's variant alternative to the matching on_message overload.
    std::visit([&](auto& m) { on_message(m); }, message.value);
  }

  void on_message(RemoteActorMessage::SendDatagram&) {
    // The sender takes the published route itself; a datagram comes here only
    // when that route was empty.
    if (known_.empty()) {
      VARN_DEBUG(kRemoteTarget, "Cannot send datagrams: No paths to remote endpoint known",
                 {"remote", id_.fmt_short()});
    } else {
      VARN_TRACE(kRemoteTarget, "datagram raced the route, dropped", {"remote", id_.fmt_short()});
    }
  }

  void on_message(RemoteActorMessage::AddConnection& m) {
    // The reply is true even when the connection was already gone and nothing was added.
    add_connection(m.connection);
    (void)m.reply.send(true);
  }

  // IPs are canonicalised, relay URLs paired with this endpoint's id and custom addresses taken as
  // they are; the App time is refreshed for every address, but only new ones count as added.
  void on_message(RemoteActorMessage::ResolveRemote& m) {
    std::size_t added = 0;
    const Instant now = Clock::now();
    for (const TransportAddr& a : m.addr.addrs()) {
      std::optional<transports::Addr> addr;
      if (const SocketAddr* ip = a.ip()) addr = transports::Addr::ip(canonical_addr(*ip));
      if (const RelayUrl* url = a.relay()) addr = transports::Addr::relay(*url, id_);
      if (const CustomAddr* custom = a.custom()) addr = transports::Addr::custom(*custom);
      if (!addr) continue;
      auto [it, fresh] = known_.try_emplace(*addr);
      it->second.sources[Source::App] = now;
      if (fresh) ++added;
    }
    // The route is republished and waiters answered only when something new arrived.
    if (added > 0) {
      VARN_DEBUG(kRemoteTarget, "added addressing information", {"remote", id_.fmt_short()}, {"added", added});
      publish_route();
      answer_waiting();
    }
    // The caller is answered at once if anything is known; otherwise the reply is parked until a
    // lookup or connection supplies an address.
    if (!known_.empty()) {
      (void)m.reply.send(Result<void, AddressLookupError>());
    } else {
      waiting_.push_back(std::move(m.reply));
    }
    // A lookup starts only when no path is selected and none is running. If none could start and
    // nothing is known, every parked reply, this one included, fails with no_results.
    if (!selected_ && !lookup_) start_lookup();
    // Nothing to look it up with: no address, and there will be none.
    if (!lookup_ && known_.empty()) {
      for (auto& reply : waiting_) (void)reply.send(Result<void, AddressLookupError>(AddressLookupError::no_results({})));
      waiting_.clear();
    }
  }

  void start_lookup() {
    // Without a configured, non-empty lookup service lookup_ stays unset, which the caller reads
    // as nothing to wait for.
    if (!ctx_.lookup || ctx_.lookup->empty()) return;
    VARN_DEBUG(kRemoteTarget, "starting address lookup", {"remote", id_.fmt_short()});
    lookup_.emplace(ctx_.lookup->resolve(id_));
  }

  void on_lookup(std::optional<address_lookup::ResolveResult> item) {
    // The stream ended: lookup_ is cleared so run goes back to the plain select, and each waiter
    // gets success if any address is known, else no_results.
    if (!item) {
      // The lookup ended: whoever still waits gets its answer.
      lookup_.reset();
      for (auto& reply : waiting_) {
        if (known_.empty()) {
          (void)reply.send(Result<void, AddressLookupError>(AddressLookupError::no_results({})));
        } else {
          (void)reply.send(Result<void, AddressLookupError>());
        }
      }
      waiting_.clear();
      return;
    }
    // A failed item is logged and skipped; the stream keeps running.
    if (!*item) {
      VARN_DEBUG(kRemoteTarget, "Address Lookup failed: ", {"err", item->error().to_string()});
      return;
    }
    const address_lookup::Item& found = item->value();
    if (found.endpoint_id() != id_) {
      VARN_WARN(kRemoteTarget, "Address Lookup emitted item for wrong remote endpoint",
                {"remote", id_.fmt_short()}, {"item", found.endpoint_id().fmt_short()});
      return;
    }
    std::size_t added = 0;
    const Instant now = Clock::now();
    // Only IP and relay addresses are taken from a lookup; custom ones are ignored.
    for (const TransportAddr& a : found.endpoint_info.data.addrs) {
      std::optional<transports::Addr> addr;
      if (const SocketAddr* ip = a.ip()) addr = transports::Addr::ip(canonical_addr(*ip));
      if (const RelayUrl* url = a.relay()) addr = transports::Addr::relay(*url, id_);
      if (!addr) continue;
      auto [it, fresh] = known_.try_emplace(*addr);
      it->second.sources[Source::Lookup] = now;
      if (fresh) ++added;
    }
    VARN_DEBUG(kRemoteTarget, "added addressing information from lookup", {"remote", id_.fmt_short()},
               {"provenance", found.provenance}, {"added", added});
    if (added > 0) publish_route();
    // Runs even with nothing new, but answers only if some address is known.
    answer_waiting();
  }

  void on_message(RemoteActorMessage::Info& m) {
    RemoteInfo info{id_, {}};
    // Each known address with whether a connection currently has it open.
    for (const auto& [addr, k] : known_) info.addrs.push_back({addr, k.state == AddrState::Open});
    (void)m.reply.send(std::move(info));
  }

  void on_message(RemoteActorMessage::NetworkChange&) {
    // Pinging paths and hole punching after a change need multipath; with one
    // path per connection QUIC's own keep-alive covers it.
  }

  void add_connection(const quic::WeakAsyncConnection& weak) {
    auto connection = weak.upgrade();
    // A connection already dropped is neither recorded nor counted.
    if (!connection) return;
    SocketMetrics::add(ctx_.metrics->num_conns_opened);
    // Keyed by stable id, which the close watcher returns so on_connection_closed finds the entry.
    const std::uint64_t conn_id = connection->stable_id();
    ConnEntry& entry = connections_[conn_id];
    entry.connection = weak;
    // The watcher holds only the weak handle and yields the id with the close reason when the
    // connection closes.
    closes_.spawn([](quic::WeakAsyncConnection c) -> boost::asio::awaitable<std::pair<std::uint64_t, quic::CloseReason>> {
      auto reason = co_await c.closed();
      co_return std::pair(c.stable_id(), std::move(reason));
    }(weak));

    auto remote = connection->remote_address();
    // Without a remote address the connection stays counted and watched but adds no path.
    if (!remote) return;
    auto addr = to_transport_addr(canonical_addr(*remote), ctx_.mapped->relay_addrs, ctx_.mapped->custom_addrs);
    if (!addr) return;  // dialled by endpoint id: the path is the remote, not an address
    VARN_DEBUG(kRemoteTarget, "added new connection", {"remote", id_.fmt_short()}, {"conn_id", conn_id},
               {"path_remote", addr->to_string()});
    // Path id 0 is the connection's initial path, the only one select_path reads.
    record_path(entry, 0, *addr);
    mark_open(*addr);
    select_path();
  }

  void record_path(ConnEntry& entry, std::uint64_t path_id, const transports::Addr& addr) {
    // paths_direct counts every IP path recorded; num_conns_direct only the first per connection.
    switch (addr.kind()) {
      case transports::Addr::Kind::Ip:
        SocketMetrics::add(ctx_.metrics->paths_direct);
        if (!entry.has_ip_path) {
          entry.has_ip_path = true;
          SocketMetrics::add(ctx_.metrics->num_conns_direct);
        }
        break;
      case transports::Addr::Kind::Relay: SocketMetrics::add(ctx_.metrics->paths_relay); break;
      case transports::Addr::Kind::Custom: SocketMetrics::add(ctx_.metrics->paths_custom); break;
    }
    entry.paths.insert_or_assign(path_id, addr);
  }

  void mark_open(const transports::Addr& addr) {
    switch (addr.kind()) {
      case transports::Addr::Kind::Ip: SocketMetrics::add(ctx_.metrics->transport_ip_paths_added); break;
      case transports::Addr::Kind::Relay: SocketMetrics::add(ctx_.metrics->transport_relay_paths_added); break;
      case transports::Addr::Kind::Custom: SocketMetrics::add(ctx_.metrics->transport_custom_paths_added); break;
    }
    // operator[] creates the entry when the app and lookup never reported this address; the
    // Connection stamp and Open state follow, and waiters are answered since an address is now
    // known.
    KnownAddr& k = known_[addr];
    k.state = AddrState::Open;
    k.sources[Source::Connection] = Clock::now();
    answer_waiting();
  }

  // The lowest (relay-class, biased RTT) among the recorded paths; the
  // current choice stays unless the best beats it by 5 ms or is of another
  // class.
  void select_path() {
    // Per address, the lowest smoothed RTT among live connections whose path 0 it is, read from
    // the first path in the stats.
    std::map<transports::Addr, Duration> rtts;
    for (auto& [id, entry] : connections_) {
      auto connection = entry.connection.upgrade();
      if (!connection) continue;
      const quic::ConnectionStats stats = connection->stats();
      if (stats.paths.empty()) continue;
      const auto path = entry.paths.find(0);
      if (path == entry.paths.end()) continue;
      const Duration rtt = stats.paths.front().smoothed_rtt.to_chrono();
      auto [it, fresh] = rtts.try_emplace(path->second, rtt);
      if (!fresh) it->second = std::min(it->second, rtt);
    }
    std::optional<PathChoice> best;
    for (const auto& [addr, rtt] : rtts) {
      PathChoice c = biased(addr, rtt);
      // PathChoice orders non-relay before relay, then by biased RTT.
      if (!best || c < *best) best = c;
    }
    if (!best) return;
    // Example: current IPv4 at 20 ms, best IPv6 at 22 ms biased to 19 ms; 20 < 24 in the same
    // class, so the current path stays. A current path missing from rtts gives no such protection.
    if (selected_) {
      auto current = rtts.find(*selected_);
      if (current != rtts.end()) {
        PathChoice now = biased(current->first, current->second);
        if (now.relay_class == best->relay_class && now.rtt < best->rtt + std::chrono::milliseconds(5)) return;
      }
    }
    // The best is already selected, so nothing to publish.
    if (selected_ == best->addr) return;
    VARN_DEBUG("varn::_events::path::selected", "path selected", {"remote", id_.fmt_short()},
               {"path_remote", best->addr.to_string()},
               {"prev_remote", selected_ ? selected_->to_string() : std::string("none")});
    selected_ = best->addr;
    publish_route();
  }

  struct PathChoice {
    bool relay_class = false;
    Duration rtt{};
    transports::Addr addr;
    bool operator<(const PathChoice& o) const {
      if (relay_class != o.relay_class) return !relay_class;
      return rtt < o.rtt;
    }
  };
  // IPv6 gets 3 ms off, so IPv6 at 21 ms (18) beats IPv4 at 20 ms; relay marks the relay class and
  // keeps its RTT.
  static PathChoice biased(const transports::Addr& addr, Duration rtt) {
    if (addr.kind() == transports::Addr::Kind::Relay) return {true, rtt, addr};
    if (const SocketAddr* ip = addr.as_ip(); ip != nullptr && ip->is_v6()) {
      return {false, rtt - std::chrono::milliseconds(3), addr};
    }
    return {false, rtt, addr};
  }

  // An unknown id only logs; otherwise every path of the connection is marked closed. The selected
  // path is cleared only once no connections remain.
  void on_connection_closed(std::uint64_t conn_id, const quic::CloseReason& reason) {
    VARN_INFO(kConnEventsClosed, "connection closed", {"conn_id", conn_id}, {"remote_id", id_.fmt_short()},
              {"reason", reason.to_string()});
    auto it = connections_.find(conn_id);
    if (it == connections_.end()) return;
    for (const auto& [path_id, addr] : it->second.paths) mark_closed(addr);
    connections_.erase(it);
    SocketMetrics::add(ctx_.metrics->num_conns_closed);
    if (connections_.empty() && selected_) {
      VARN_DEBUG(kRemoteTarget, "last connection closed - clearing selected_path", {"remote", id_.fmt_short()});
      selected_.reset();
      publish_route();
    }
  }

  // Addresses not in known_ are ignored; the removed counters count only a path that was Open.
  void mark_closed(const transports::Addr& addr) {
    auto it = known_.find(addr);
    if (it == known_.end()) return;
    KnownAddr& k = it->second;
    if (k.state == AddrState::Open) {
      switch (addr.kind()) {
        case transports::Addr::Kind::Ip: SocketMetrics::add(ctx_.metrics->transport_ip_paths_removed); break;
        case transports::Addr::Kind::Relay: SocketMetrics::add(ctx_.metrics->transport_relay_paths_removed); break;
        case transports::Addr::Kind::Custom: SocketMetrics::add(ctx_.metrics->transport_custom_paths_removed); break;
      }
    }
    if (k.state == AddrState::Open || k.state == AddrState::Inactive) {
      k.state = AddrState::Inactive;
      k.inactive_since = Clock::now();
    } else {
      k.state = AddrState::Unusable;
    }
  }

  void answer_waiting() {
    // Waiters stay parked until at least one address is known, then all get success.
    if (known_.empty()) return;
    for (auto& reply : waiting_) (void)reply.send(Result<void, AddressLookupError>());
    waiting_.clear();
  }

  // The selected path alone, or every known address but our own.
  void publish_route() {
    // A new route each time, swapped whole into the cell, so a reader holding the previous route
    // keeps it intact.
    auto route = std::make_shared<SendRoute>();
    const auto entry_for = [&](const transports::Addr& addr) {
      RouteEntry e{addr, nullptr};
      // Only IP entries get heard cells; relay and custom entries keep null, which route_targets
      // skips.
      if (const SocketAddr* ip = addr.as_ip()) e.heard = ctx_.heard->cell(*ip);
      return e;
    };
    if (selected_) {
      route->push_back(entry_for(*selected_));
    } else {
      // Snapshot of this endpoint's own direct addresses, so the remote is never sent to one of
      // ours.
      const DiscoveredDirectAddrs own = direct_.value();
      for (const auto& [addr, k] : known_) {
        if (k.state == AddrState::Unusable) continue;
        if (const SocketAddr* ip = addr.as_ip()) {
          const bool ours = std::any_of(own.addrs.begin(), own.addrs.end(),
                                        [&](const DirectAddr& d) { return d.addr == *ip; });
          if (ours) {
            VARN_DEBUG(kRemoteTarget, "not sending datagram to our own address", {"addr", ip->to_string()});
            continue;
          }
        }
        route->push_back(entry_for(addr));
      }
    }
    route_->set(std::move(route));
  }

  RemoteContext ctx_;
  EndpointId id_;
  std::shared_ptr<RouteCell> route_;
  watch::Receiver<DiscoveredDirectAddrs> direct_;
  std::map<transports::Addr, KnownAddr> known_;
  std::map<std::uint64_t, ConnEntry> connections_;
  std::optional<transports::Addr> selected_;
  Waiting waiting_;
  ClosedSet closes_;
  // Present only while a lookup stream is running.
  std::optional<address_lookup::ResolveStream> lookup_;
};

boost::asio::awaitable<std::pair<EndpointId, mpsc::Receiver<RemoteActorMessage>>> run_remote_actor(
    RemoteContext context, EndpointId id, std::shared_ptr<RouteCell> route, mpsc::Receiver<RemoteActorMessage> inbox,
    std::vector<RemoteActorMessage> initial) {
  {
    // The block destroys the actor, with its connections, close watchers and lookup, before the id
    // and inbox are handed back, the pair on_actor_ended takes.
    RemoteActor actor(std::move(context), id, std::move(route));
    co_await actor.run(inbox, std::move(initial));
  }
  VARN_DEBUG(kRemoteTarget, "actor terminating", {"remote", id.fmt_short()});
  co_return std::pair(id, std::move(inbox));
}

}  // namespace

// Fast path under the shared lock; on a miss start rechecks under the exclusive lock, so
// concurrent callers never start two actors for one id.
RemoteHandle RemoteMap::get_or_create(const EndpointId& id, RemoteTasks& tasks) {
  {
    std::shared_lock lock(mutex_);
    if (auto it = actors_.find(id); it != actors_.end()) return it->second;
  }
  return start(id, {}, std::nullopt, tasks);
}

std::optional<RemoteHandle> RemoteMap::find(const EndpointId& id) const {
  std::shared_lock lock(mutex_);
  if (auto it = actors_.find(id); it != actors_.end()) return it->second;
  return std::nullopt;
}

// With leftover this restarts the actor for an id whose entry must still be in actors_ (at throws
// otherwise), keeping its handle so senders' inbox and route cell stay valid; without it an
// existing actor wins.
RemoteHandle RemoteMap::start(const EndpointId& id, std::vector<RemoteActorMessage> initial,
                              std::optional<mpsc::Receiver<RemoteActorMessage>> leftover, RemoteTasks& tasks) {
  std::unique_lock lock(mutex_);
  if (!leftover) {
    if (auto it = actors_.find(id); it != actors_.end()) return it->second;
  }
  (void)context_.mapped->endpoint_addrs.get_or_register(id);
  std::optional<RemoteHandle> handle;
  mpsc::Receiver<RemoteActorMessage> inbox = [&] {
    if (leftover) {
      handle.emplace(actors_.at(id));
      return std::move(*leftover);
    }
    auto [tx, rx] = mpsc::channel<RemoteActorMessage>(kRemoteInboxCapacity);
    handle.emplace(RemoteHandle{std::move(tx), std::make_shared<RouteCell>()});
    return std::move(rx);
  }();
  actors_.insert_or_assign(id, *handle);
  // Spawned while the lock is held, so the map entry exists before the actor can end.
  tasks.spawn(run_remote_actor(context_, id, handle->route, std::move(inbox), std::move(initial)));
  return *handle;
}

// True when the entry is forgotten (empty inbox or shutdown), false when the actor is restarted
// with its queued messages replayed first on the same receiver.
bool RemoteMap::on_actor_ended(const EndpointId& id, mpsc::Receiver<RemoteActorMessage> leftover, RemoteTasks& tasks) {
  if (leftover.size() == 0 || context_.shutdown.is_cancelled()) {
    std::unique_lock lock(mutex_);
    actors_.erase(id);
    return true;
  }
  VARN_INFO(kRemoteTarget, "restarting terminated remote state actor: messages received during shutdown",
            {"eid", id.fmt_short()});
  std::vector<RemoteActorMessage> initial;
  while (auto m = leftover.try_recv()) initial.push_back(std::move(*m));
  start(id, std::move(initial), std::move(leftover), tasks);
  return false;
}

void RemoteMap::network_change(bool is_major) const {
  std::shared_lock lock(mutex_);
  for (const auto& [id, handle] : actors_) {
    (void)handle.inbox.try_send(RemoteActorMessage{RemoteActorMessage::NetworkChange{is_major}});
  }
}

std::size_t RemoteMap::size() const {
  std::shared_lock lock(mutex_);
  return actors_.size();
}

}  // namespace varn::socket
