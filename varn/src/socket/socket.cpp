/*
 * Binds the socket layer and runs it. `Socket::bind` assembles the transports, the shared metrics,
 * the mapped-address tables, the heard cells and the remote map; the relay transport and the
 * net-report client are added only when a relay map, a secret key and a resolver are given.
 * `start` then spawns the actor and, when lookup services exist, the publisher. QuicSocket is the
 * QUIC driver's view: send sorts each transmit by destination kind, batching plain IP runs and
 * sending endpoint-id destinations along the route the remote's actor published, while recv reads
 * every transport and rewrites relay and custom sources to mapped addresses. The actor handles
 * everything else in one place: it forwards resolve and connection requests to remote actors,
 * reaps ended ones, and runs at most one network report at a time, recomputing direct addresses
 * after each.
 */
#include "varn/src/socket/socket.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <utility>

#include "runtime/select.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"
#include "varn/src/net_report/net_report.hpp"

namespace varn::socket {

namespace {

// Log targets; the direct-addresses event target receives one line each time the address set
// changes.
constexpr std::string_view kSocketTarget = "varn::socket";
constexpr std::string_view kActorTarget = "varn::socket::actor";
constexpr std::string_view kDirectAddrsEvent = "varn::_events::direct_addrs";

// Most datagrams one receive call of the QUIC driver asks for.
constexpr std::size_t kMaxRecvBatch = 64;

// Picks a uniformly random period of 20000 to 25999 ms, so the periodic report does not keep a
// fixed rhythm; the generator is per thread and seeded once from random_device.
Duration periodic_report_period() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> ms(20'000, 25'999);
  return std::chrono::milliseconds(ms(rng));
}

// The QUIC driver's view of the socket.
class QuicSocket final : public quic::io::DatagramSocket {
 public:
  // Holds shared pointers to the socket's state, so it stays usable however long the driver keeps
  // it. max_transmit_segments is read once here, while GRO segments and fragmenting are asked of
  // the transports on each call. sources_ gets one slot per datagram, which caps a receive batch
  // at kMaxRecvBatch.
  QuicSocket(std::shared_ptr<transports::Transports> transports, std::shared_ptr<RemoteMap> remotes,
             std::shared_ptr<ShutdownState> shutdown, std::shared_ptr<SocketMetrics> metrics,
             std::shared_ptr<MappedAddrs> mapped, std::shared_ptr<HeardAddrs> heard)
      : transports_(std::move(transports)),
        remotes_(std::move(remotes)),
        shutdown_(std::move(shutdown)),
        metrics_(std::move(metrics)),
        mapped_(std::move(mapped)),
        heard_(std::move(heard)),
        max_transmit_segments_(transports_->max_transmit_segments()),
        sources_(kMaxRecvBatch) {}

  // Unless the socket is closed, this returns the full count of given transmits, dropped ones
  // included: drops are only logged and left to QUIC's loss recovery. IP transmits go out in runs,
  // so consecutive datagrams through one socket share one send call; every other kind is sent one
  // at a time.
  boost::asio::awaitable<Result<std::size_t, IoError>> send(std::span<const quic::io::Transmit> given) override {
    // After finish_close no datagram leaves, and the driver sees NotConnected.
    if (shutdown_->is_closed()) co_return IoError(IoErrorKind::NotConnected, "connection closed");
    // The driver names the address it was shown as the source of everything
    // it sends; beneath it are several sockets, so that says nothing.
    scratch_.assign(given.begin(), given.end());
    if (auto shown = transports_->quic_local_addr()) {
      for (quic::io::Transmit& t : scratch_) {
        if (t.source == shown->ip()) t.source.reset();
      }
    }
    std::span<const quic::io::Transmit> transmits(scratch_);
    std::size_t i = 0;
    while (i < transmits.size()) {
      const quic::io::Transmit& t = transmits[i];
      const ClassifiedAddr dst = classify(t.destination);
      switch (dst.kind()) {
        case ClassifiedAddr::Kind::Ip:
          // send_ip_run always consumes at least one transmit, so the loop advances; `continue`
          // skips the ++i below because the run's count is already added.
          i += co_await send_ip_run(transmits.subspan(i));
          continue;
        case ClassifiedAddr::Kind::Mixed:
          co_await send_to_remote(*dst.mixed(), t);
          break;
        case ClassifiedAddr::Kind::Relay: {
          // A relay-mapped address is one post_process registered for a relay path on receive; one
          // missing from the table is dropped.
          auto path = mapped_->relay_addrs.lookup(*dst.relay());
          if (!path) {
            VARN_WARN(kSocketTarget, "unknown RelayMappedAddr, dropped transmit", {"dst", t.destination.to_string()});
            break;
          }
          co_await send_relay(transports::Addr::relay(*path), t);
          break;
        }
        case ClassifiedAddr::Kind::Custom: {
          auto custom = mapped_->custom_addrs.lookup(*dst.custom());
          if (!custom) {
            VARN_WARN(kSocketTarget, "unknown CustomMappedAddr, dropped transmit", {"dst", t.destination.to_string()});
            break;
          }
          // Custom transports are sent to without waiting, so a transport that cannot take the
          // datagram now drops it.
          send_other(transports::Addr::custom(*custom), t);
          break;
        }
      }
      ++i;
    }
    co_return transmits.size();
  }

  // Waits until at least one datagram has arrived, then returns how many entries of metas are
  // filled.
  boost::asio::awaitable<Result<std::size_t, IoError>> recv(std::span<const std::span<std::uint8_t>> buffers,
                                                            std::span<quic::io::RecvMeta> metas) override {
    // The batch is cut to the smallest of the three lengths, so sources_[i] lines up with
    // metas[i]; e.g. 128 buffers with 64 source slots read at most 64 datagrams.
    const std::size_t n = std::min({buffers.size(), metas.size(), sources_.size()});
    buffers = buffers.first(n);
    metas = metas.first(n);
    for (;;) {
      if (shutdown_->is_closing()) {
        // Closing: nothing more is read. The driver is stopped with the socket.
        co_await shutdown_->at_endpoint_closed.cancelled();
        // Once closing, recv never returns: after the endpoint has closed it keeps sleeping until
        // the driver task is stopped.
        co_await sleep(std::chrono::hours(24));
        continue;
      }
      // try_recv fills the buffers, the metas and each datagram's transport source without
      // blocking; zero means nothing was queued.
      auto got = transports_->try_recv(buffers, metas, sources_);
      if (!got) co_return std::move(got).error();
      if (*got > 0) {
        post_process(metas.first(*got));
        co_return *got;
      }
      // Readiness is only a hint: the next try_recv may still find nothing, which loops back here.
      auto ready = co_await transports_->readable();
      if (!ready) co_return std::move(ready).error();
    }
  }

  Result<SocketAddr, IoError> local_addr() const override { return transports_->quic_local_addr(); }
  std::size_t max_transmit_segments() const override { return max_transmit_segments_; }
  std::size_t max_gro_segments() const override { return transports_->max_receive_segments(); }
  bool may_fragment() const override { return transports_->may_fragment(); }

 private:
  // Sends the run of IP transmits at the front of `transmits` that leave
  // through one socket, in one batch; yields how many were dealt with (sent,
  // or dropped on a failure, which QUIC's loss recovery sees to).
  boost::asio::awaitable<std::size_t> send_ip_run(std::span<const quic::io::Transmit> transmits) {
    const quic::io::Transmit& first = transmits.front();
    // The socket is chosen by destination and source; when no transport fits, only the first
    // transmit is dropped, and the rest are considered on the next pass of the caller's loop.
    std::shared_ptr<quic::io::UdpSocket> socket = transports_->ip().sender_for(first.destination, first.source);
    if (!socket) co_return 1;  // logged: no valid transport available
    std::size_t run = 1;
    // The run ends at the first non-IP destination, at a switch of address family, or at a
    // transmit that would leave through another socket, so each batch stays on one socket.
    while (run < transmits.size()) {
      const quic::io::Transmit& t = transmits[run];
      if (classify(t.destination).kind() != ClassifiedAddr::Kind::Ip) break;
      if (t.destination.is_v4() != first.destination.is_v4() ||
          transports_->ip().sender_for(t.destination, t.source) != socket) {
        break;
      }
      ++run;
    }
    // The socket may send fewer than `run`; the count returned makes the caller resume at the
    // first unsent transmit. Example: a run of 5 with 3 sent moves i by 3, and the remaining 2
    // start a new run.
    auto sent = co_await socket->send(transmits.first(run));
    if (!sent) {
      VARN_DEBUG(kSocketTarget, "failed to send, dropped transmit", {"dst", first.destination.to_string()},
                 {"error", sent.error().to_string()});
      // On failure only the first transmit is given up; the others are tried again as a new run.
      co_return 1;
    }
    std::uint64_t bytes = 0;
    // Bytes are counted only for the transmits actually sent.
    for (std::size_t k = 0; k < *sent; ++k) bytes += transmits[k].contents.size();
    SocketMetrics::add(first.destination.is_v4() ? metrics_->send_ipv4 : metrics_->send_ipv6, bytes);
    co_return *sent;
  }

  // Sends one datagram dialed by an endpoint-id mapped address along the route the remote's actor
  // published, reading that route on this task instead of going through the actor.
  boost::asio::awaitable<void> send_to_remote(const EndpointIdMappedAddr& mapped, const quic::io::Transmit& t) {
    // A mapped address missing from the table has no remote to send to, so the datagram is
    // dropped.
    auto id = mapped_->endpoint_addrs.lookup(mapped);
    if (!id) {
      VARN_WARN(kSocketTarget, "unknown NodeIdMappedAddr, dropped transmit", {"dst", t.destination.to_string()});
      co_return;
    }
    if (t.source) {
      VARN_WARN(kSocketTarget, "oops, voda didn't think this would happen", {"src", t.source->to_string()},
                {"dst", t.destination.to_string()});
    }
    // find never creates an actor: the send path only uses actors that already run.
    auto handle = remotes_->find(*id);
    std::shared_ptr<const SendRoute> route = handle ? handle->route->get() : nullptr;
    if (!route || route->empty()) {
      if (!handle) {
        VARN_WARN(kSocketTarget, "RemoteStateActor inbox dropped message", {"remote", id->fmt_short()});
        co_return;
      }
      // With no route published, the datagram goes to the actor's inbox as an owned copy, because
      // the transmit's buffer belongs to the driver. try_send never blocks the driver, so a full
      // inbox drops the datagram.
      OwnedTransmit copy{t.destination, t.source, t.ecn, t.segment_size,
                         std::vector<std::uint8_t>(t.contents.begin(), t.contents.end())};
      if (!handle->inbox.try_send(RemoteActorMessage{RemoteActorMessage::SendDatagram{std::move(copy)}})) {
        VARN_WARN(kSocketTarget, "RemoteStateActor inbox dropped message", {"remote", id->fmt_short()});
      }
      co_return;
    }
    // Sends to a recently heard IP address alone when there is one; otherwise to every entry, so
    // one datagram can go out several times.
    for (std::size_t index : route_targets(*route, Clock::now())) {
      const transports::Addr& dst = (*route)[index].addr;
      if (const SocketAddr* ip = dst.as_ip()) {
        // Each IP target gets its own copy with that address as destination and no source, leaving
        // the transports to pick the socket.
        quic::io::Transmit copy = t;
        copy.destination = *ip;
        copy.source.reset();
        auto sent = co_await transports_->send(dst, copy);
        if (!sent) {
          VARN_DEBUG(kSocketTarget, "failed to send datagram: ", {"dst", dst.to_string()},
                     {"error", sent.error().to_string()});
        } else {
          // The payload is counted once for each address it was sent to.
          SocketMetrics::add(ip->is_v4() ? metrics_->send_ipv4 : metrics_->send_ipv6, t.contents.size());
        }
        continue;
      }
      if (dst.kind() == transports::Addr::Kind::Relay) {
        co_await send_relay(dst, t);
      } else {
        send_other(dst, t);
      }
    }
  }

  // Relay sends wait while the relay transport's queue is full.
  boost::asio::awaitable<void> send_relay(const transports::Addr& dst, const quic::io::Transmit& t) {
    // Relay bytes are counted only after the send succeeded.
    auto sent = co_await transports_->send(dst, t);
    if (!sent) {
      VARN_DEBUG(kSocketTarget, "failed to send, dropped transmit", {"dst", dst.to_string()},
                 {"error", sent.error().to_string()});
      co_return;
    }
    SocketMetrics::add(metrics_->send_relay, t.contents.size());
  }

  // try_send yields an error, false for a transport that cannot take the datagram now, or true;
  // either failure drops the transmit. Only relay sends add to metrics here.
  void send_other(const transports::Addr& dst, const quic::io::Transmit& t) {
    auto sent = transports_->try_send(dst, t);
    if (!sent) {
      VARN_DEBUG(kSocketTarget, "failed to send, dropped transmit", {"dst", dst.to_string()},
                 {"error", sent.error().to_string()});
    } else if (!*sent) {
      VARN_DEBUG(kSocketTarget, "transport pending, dropped transmit", {"dst", dst.to_string()});
    } else if (dst.kind() == transports::Addr::Kind::Relay) {
      SocketMetrics::add(metrics_->send_relay, t.contents.size());
    }
  }

  // For each received meta: counts datagrams, marks IP sources as heard for route selection, and
  // replaces relay and custom sources with mapped socket addresses, so QUIC sees one SocketAddr
  // per path.
  void post_process(std::span<quic::io::RecvMeta> metas) {
    std::optional<SocketAddr> last_marked;
    const Instant now = Clock::now();
    for (std::size_t i = 0; i < metas.size(); ++i) {
      quic::io::RecvMeta& m = metas[i];
      std::size_t count = 1;
      if (m.stride != 0) {
        // A GRO buffer holds ceil(len / stride) datagrams; e.g. len 3000 with stride 1200 gives 3,
        // two of 1200 bytes and one of 600.
        count = (m.len + m.stride - 1) / m.stride;
      } else if (m.len != 0) {
        VARN_WARN(kSocketTarget, "received datagram with stride=0 but len>0", {"src", m.source.to_string()});
        // Data with a zero stride cannot be split, so it is discarded by setting len to 0; the
        // meta still counts as one datagram.
        m.len = 0;
      }
      SocketMetrics::add(metrics_->recv_datagrams, count);
      // Counted once per coalesced buffer, not once per datagram inside it.
      if (m.stride != 0 && m.stride < m.len) SocketMetrics::add(metrics_->recv_gro_datagrams);
      const std::optional<transports::Addr>& src = sources_[i];
      // Without a recorded source, only the datagram counter above applies.
      if (!src) continue;
      switch (src->kind()) {
        case transports::Addr::Kind::Ip: {
          const SocketAddr& ip = *src->as_ip();
          SocketMetrics::add(ip.is_v4() ? metrics_->recv_data_ipv4 : metrics_->recv_data_ipv6, m.len);
          // Consecutive datagrams from one address mark its heard cell only once, which spares
          // repeated lookups in HeardAddrs within a batch.
          if (last_marked != ip) {
            heard_->mark(ip, now);
            last_marked = ip;
          }
          break;
        }
        case transports::Addr::Kind::Relay:
          SocketMetrics::add(metrics_->recv_data_relay, m.len);
          // get_or_register gives a relay path its mapped address; QUIC replies to that address,
          // and send resolves it back in its Relay branch.
          m.source = mapped_->relay_addrs.get_or_register(*src->as_relay()).socket_addr();
          break;
        case transports::Addr::Kind::Custom:
          SocketMetrics::add(metrics_->recv_data_custom, m.len);
          m.source = mapped_->custom_addrs.get_or_register(*src->as_custom()).socket_addr();
          break;
      }
    }
  }

  std::shared_ptr<transports::Transports> transports_;
  std::shared_ptr<RemoteMap> remotes_;
  std::shared_ptr<ShutdownState> shutdown_;
  std::shared_ptr<SocketMetrics> metrics_;
  std::shared_ptr<MappedAddrs> mapped_;
  std::shared_ptr<HeardAddrs> heard_;
  std::size_t max_transmit_segments_;
  // One transport source per receive slot, filled by try_recv and read by post_process at the same
  // index.
  std::vector<std::optional<transports::Addr>> sources_;
  // Reused across send calls, so a batch does not allocate a fresh vector each time.
  std::vector<quic::io::Transmit> scratch_;
};

}  // namespace

// Any value outside the enum falls back to "None".
std::string_view update_reason_name(UpdateReason reason) {
  switch (reason) {
    case UpdateReason::None: return "None";
    case UpdateReason::Periodic: return "Periodic";
    case UpdateReason::PortmapUpdated: return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor: return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor: return "LinkChangeMinor";
    case UpdateReason::RelayMapChange: return "RelayMapChange";
  }
  return "None";
}

// Only major link changes and relay map changes count as major; the flag is passed on to
// get_report.
bool is_major(UpdateReason reason) {
  return reason == UpdateReason::LinkChangeMajor || reason == UpdateReason::RelayMapChange;
}

// Keeps only what direct-address computation uses: the global IPv4 and IPv6 addresses and whether
// the mapping varies by destination.
ReportAddrs report_addrs(const net_report::Report& report) {
  return ReportAddrs{report.global_v4, report.global_v6, report.mapping_varies_by_dest()};
}

// One network report: the client taken from its slot, and what it gave.
struct Socket::ReportRun {
  // The client travels with the run and goes back into net_report_client_ when the actor joins the
  // run.
  std::shared_ptr<net_report::NetReportClient> client;
  std::optional<net_report::Report> report;
  UpdateReason reason = UpdateReason::None;
};

namespace {

// Returns the client whatever happens, so the actor can put it back. A report is kept only if it
// arrived within kNetReportTimeout and shutdown was not requested; shutdown is checked first, so a
// cancelled run is logged as cancelled, not timed out.
boost::asio::awaitable<Socket::ReportRun> run_report(std::shared_ptr<net_report::NetReportClient> client,
                                                     net_report::IfStateDetails if_state, UpdateReason reason,
                                                     CancellationToken shutdown) {
  Socket::ReportRun run{client, std::nullopt, reason};
  // The client gets a child token, so cancelling at_close_start also stops the report.
  auto report = co_await timeout(kNetReportTimeout, client->get_report(if_state, is_major(reason), shutdown.child()));
  if (shutdown.is_cancelled()) {
    VARN_DEBUG(kActorTarget, "net_report cancelled");
  } else if (!report) {
    VARN_WARN(kActorTarget, "net_report report timed out");
  } else {
    run.report = std::move(*report);
  }
  VARN_DEBUG(kActorTarget, "direct addr update done (" + std::string(update_reason_name(reason)) + ")");
  co_return run;
}

}  // namespace

// Builds the socket; besides the relay transport no task runs until start is called.
Result<std::shared_ptr<Socket>, BindError> Socket::bind(const boost::asio::any_io_executor& executor,
                                                        SocketOptions options) {
  auto shutdown = std::make_shared<ShutdownState>();
  auto ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<transports::RelayTransport> relay;
  std::shared_ptr<net_report::NetReportClient> net_report;
  // The relay transport and the net_report client exist only with a non-empty relay map, a secret
  // key and a resolver; without them request_update skips reports.
  if (!options.relay_map.is_empty() && options.secret_key && options.resolver) {
    // No home relay until the first network report chooses one.
    auto prefer_ipv6 = [ipv6_reported] { return ipv6_reported->load(std::memory_order_relaxed); };
    transports::RelayTransportConfig relay_config{*options.secret_key, options.resolver, options.relay_tls,
                                                  std::nullopt, prefer_ipv6, shutdown->at_close_start,
                                                  std::nullopt};
    relay = transports::RelayTransport::start(executor, std::move(relay_config));
    net_report::NetReportClient::Options report_options;
    report_options.relay_map = options.relay_map;
    report_options.resolver = options.resolver;
    report_options.tls = options.relay_tls;
    net_report = std::make_shared<net_report::NetReportClient>(executor, std::move(report_options));
  }
  auto bound =
      transports::Transports::bind(executor, options.ip_configs, std::move(options.custom_transports), relay);
  if (!bound) {
    // Cancelling at_close_start stops the relay transport already started with that token.
    shutdown->at_close_start.cancel();
    return BindError(BindErrorKind::Sockets).caused_by(AnyError(std::move(bound).error()));
  }

  // Fields are filled in dependency order: update_direct_addrs reads transports_, interfaces_,
  // configured_addrs_ and metrics_, and the remote map subscribes to direct_addrs_ only after its
  // first value is set.
  std::shared_ptr<Socket> socket(new Socket(options.public_key));
  socket->shutdown_ = std::move(shutdown);
  socket->metrics_ = std::make_shared<SocketMetrics>();
  socket->mapped_ = std::make_shared<MappedAddrs>();
  socket->heard_ = std::make_shared<HeardAddrs>();
  socket->transports_ = std::make_shared<transports::Transports>(std::move(*bound));
  socket->configured_addrs_ = std::move(options.configured_addrs);
  socket->interfaces_source_ = std::move(options.interfaces);
  socket->interfaces_ = socket->interfaces_source_();
  socket->local_addrs_.send(socket->transports_->local_addrs());
  // The receiver waits in inbox_rx_ until run_actor takes it; before that, senders can queue up to
  // kSocketInboxCapacity messages.
  auto [tx, rx] = mpsc::channel<ActorMessage>(kSocketInboxCapacity);
  socket->inbox_.emplace(std::move(tx));
  socket->inbox_rx_.emplace(std::move(rx));
  // With no report yet, the first direct addresses come from the bound sockets, the interfaces and
  // the configured addresses.
  socket->update_direct_addrs(false);
  socket->lookup_ = options.lookup;
  socket->relay_map_ = options.relay_map;
  socket->net_report_client_ = std::move(net_report);
  socket->ipv6_reported_ = std::move(ipv6_reported);
  socket->remotes_ = std::make_shared<RemoteMap>(RemoteContext{socket->metrics_, socket->mapped_, socket->heard_,
                                                               socket->direct_addrs_.subscribe(),
                                                               socket->shutdown_->at_close_start, options.lookup});
  return socket;
}

// Destroying the socket closes it at once unless the close already finished.
Socket::~Socket() { abort(); }

// Each call makes a new QuicSocket sharing the same state.
std::unique_ptr<quic::io::DatagramSocket> Socket::quic_socket() {
  return std::make_unique<QuicSocket>(transports_, remotes_, shutdown_, metrics_, mapped_, heard_);
}

std::vector<SocketAddr> Socket::local_addrs() const { return local_addrs_.value(); }

// Without a relay transport, it hands out a receiver of a static sender that always holds no home
// relay.
watch::Receiver<std::optional<transports::HomeRelay>> Socket::home_relay() const {
  if (transports_->relay()) return transports_->relay()->home_relay();
  static const watch::Sender<std::optional<transports::HomeRelay>> none =
      watch::channel<std::optional<transports::HomeRelay>>(std::nullopt).first;
  return none.subscribe();
}

boost::asio::awaitable<void> Socket::relays_stopped() {
  if (transports_->relay()) co_await transports_->relay()->stopped();
}

// A second call does nothing, and so does one made after run_actor took inbox_rx_. The publisher
// runs only with at least one lookup service.
void Socket::start(const boost::asio::any_io_executor& executor) {
  std::lock_guard lock(actor_mutex_);
  if (actor_ || !inbox_rx_) return;
  actor_.emplace(spawn(executor, run_actor()));
  if (lookup_ && !lookup_->empty()) publisher_.emplace(spawn(executor, run_publisher()));
}

// Recomputes the direct address set from the bound sockets, the interfaces, the configured
// addresses and, when with_report, the last report's addresses; watchers are notified and
// updated_at stamped only when the set differs.
void Socket::update_direct_addrs(bool with_report) {
  DirectAddrSources sources;
  if (with_report) {
    if (const auto& report = net_report_.value().report) sources.report = report_addrs(*report);
  }
  sources.bound = transports_->local_addrs();
  sources.interfaces = interfaces_;
  sources.configured = configured_addrs_;
  std::set<DirectAddr> addrs = compute_direct_addrs(sources);
  const bool changed = direct_addrs_.modify_if([&](DiscoveredDirectAddrs& current) {
    if (current.addrs == addrs) return false;
    current.addrs = addrs;
    current.updated_at = Clock::now();
    return true;
  });
  if (changed) {
    SocketMetrics::add(metrics_->update_direct_addrs);
    VARN_DEBUG(kDirectAddrsEvent, "direct addresses", {"addrs", direct_addrs_.value().to_string()});
  }
}

// Keeps at most one report run. While one runs, the request is stored in `pending`, and a later
// request overwrites an earlier one, so only the latest reason runs once the current run is
// joined.
void Socket::request_update(UpdateReason reason, std::optional<UpdateReason>& pending, TaskSet<ReportRun>& runs) {
  if (!runs.empty()) {
    pending = reason;
    return;
  }
  VARN_DEBUG(kActorTarget, "starting direct addr update (" + std::string(update_reason_name(reason)) + ")");
  if (is_closing()) {
    VARN_DEBUG(kActorTarget, "skipping net_report, socket is shutting down");
    return;
  }
  // Without a relay map, or while the client slot is empty, a state with no report is published,
  // so handle_report still recomputes the direct addresses.
  if (relay_map_.is_empty() || !net_report_client_) {
    VARN_DEBUG(kActorTarget, "skipping net_report, empty RelayMap");
    net_report_.send(NetReportState{std::nullopt, reason});
    return;
  }
  VARN_DEBUG(kActorTarget, "requesting net_report report");
  net_report::IfStateDetails if_state{interfaces_.have_v4, interfaces_.have_v6};
  // With no interface seen (a sandbox without a network list), IPv4 is
  // assumed: the relays are asked anyway.
  if (!if_state.have_v4 && !if_state.have_v6) if_state.have_v4 = true;
  // The client moves into the run, leaving the slot empty until case 6 of run_actor returns it.
  runs.spawn(run_report(std::move(net_report_client_), if_state, reason, shutdown_->at_close_start));
}

// Runs when net_report_ changes: stores the report's IPv6 result for the relay transport, sets the
// preferred relay, and recomputes direct addresses including the report's ones.
void Socket::handle_report() {
  const NetReportState state = net_report_.value();
  if (state.report) {
    net_report::Report report = *state.report;
    ipv6_reported_->store(report.udp_v6, std::memory_order_relaxed);
    if (auto relay = transports_->relay()) {
      // A report that found no relay keeps the home relay there is.
      if (!report.preferred_relay) {
        if (auto home = relay->home_relay().value()) report.preferred_relay = home->url;
      }
      relay->set_preferred_relay(report.preferred_relay);
    }
  }
  update_direct_addrs(true);
}

// Event loop of the socket actor; it ends on shutdown, on a closed inbox, or when the socket is
// gone.
boost::asio::awaitable<void> Socket::run_actor() {
  // The actor holds the socket only weakly: the endpoint's release must be
  // able to drop it. Its state lives in this frame.
  std::weak_ptr<Socket> weak = weak_from_this();
  // Taking the receiver turns later start calls into no-ops.
  mpsc::Receiver<ActorMessage> inbox = std::move(*inbox_rx_);
  inbox_rx_.reset();
  CancellationToken shutdown = shutdown_->at_close_start;
  std::shared_ptr<RemoteMap> remotes = remotes_;
  watch::Receiver<NetReportState> reports = net_report_.subscribe();
  watch::Receiver<std::vector<SocketAddr>> local_addrs = local_addrs_.subscribe();
  RemoteTasks remote_tasks;
  TaskSet<ReportRun> report_runs;
  std::optional<UpdateReason> pending_update;
  Duration period = periodic_report_period();
  VARN_DEBUG(kActorTarget, "scheduling periodic_stun to run immediately and in ", {"period", period});
  // The first tick is due at once, so a report runs as soon as the actor starts.
  Interval periodic(Clock::now(), period);

  for (;;) {
    // select_biased checks its sources in the order given, so shutdown wins over queued messages
    // and messages win over timers; event.index() is that position.
    auto event = co_await select_biased(on::cancelled(shutdown), on::recv(inbox), on::tick(periodic),
                                        on::changed(local_addrs), on::changed(reports), on::join_next(remote_tasks),
                                        on::join_next(report_runs));
    // The socket is locked once per event and released before the next wait, so a waiting actor
    // does not keep it alive.
    auto self = weak.lock();
    if (!self) co_return;
    SocketMetrics& metrics = *self->metrics_;
    switch (event.index()) {
      case 0:
        VARN_DEBUG(kActorTarget, "tick: shutting down");
        co_return;
      case 1: {
        auto& message = std::get<1>(event);
        if (!message) {
          SocketMetrics::add(metrics.actor_tick_other);
          VARN_DEBUG(kActorTarget, "tick: socket receiver closed");
          co_return;
        }
        SocketMetrics::add(metrics.actor_tick_msg);
        VARN_TRACE(kActorTarget, "tick: msg");
        if (auto* m = std::get_if<ActorMessage::ResolveRemote>(&message->value)) {
          RemoteHandle h = remotes->get_or_create(m->addr.id(), remote_tasks);
          RemoteActorMessage forward{RemoteActorMessage::ResolveRemote{std::move(m->addr), std::move(m->reply)}};
          // The await applies backpressure: a full remote inbox stalls this actor until there is
          // room.
          auto sent = co_await h.inbox.send(std::move(forward));
          (void)sent;  // a stopped actor drops the reply: the caller sees ActorStopped
        } else if (auto* a = std::get_if<ActorMessage::AddConnection>(&message->value)) {
          RemoteHandle h = remotes->get_or_create(a->remote, remote_tasks);
          RemoteActorMessage forward{RemoteActorMessage::AddConnection{std::move(a->connection), std::move(a->reply)}};
          auto sent = co_await h.inbox.send(std::move(forward));
          (void)sent;
        } else if (std::holds_alternative<ActorMessage::NetworkChange>(message->value)) {
          // No network monitor follows changes yet: look at the interfaces
          // again, as after a minor change.
          VARN_DEBUG(kActorTarget, "link change detected", {"is_major", false});
          self->interfaces_ = self->interfaces_source_();
          self->update_direct_addrs(true);
          self->request_update(UpdateReason::LinkChangeMinor, pending_update, report_runs);
          // Remote actors are told the change is minor, matching the reason requested above.
          remotes->network_change(false);
        } else if (std::holds_alternative<ActorMessage::RelayMapChange>(message->value)) {
          self->request_update(UpdateReason::RelayMapChange, pending_update, report_runs);
        } else {
          // DirectAddrRefresh, and any other message, only recomputes direct addresses.
          self->update_direct_addrs(true);
        }
        break;
      }
      case 2:
        SocketMetrics::add(metrics.actor_tick_re_stun);
        VARN_TRACE(kActorTarget, "tick: re_stun ");
        self->request_update(UpdateReason::Periodic, pending_update, report_runs);
        break;
      case 3:
        // A closed watcher is only logged, and the loop goes on.
        if (!std::get<3>(event)) {
          VARN_DEBUG(kActorTarget, "local addr watcher stopped");
          break;
        }
        VARN_DEBUG(kActorTarget, "local addrs");
        self->update_direct_addrs(true);
        break;
      case 4:
        if (!std::get<4>(event)) {
          VARN_DEBUG(kActorTarget, "net report watcher stopped");
          break;
        }
        self->handle_report();
        // A finished report restarts the periodic timer with a fresh random period, so the next
        // periodic report comes one period after this report rather than after the earlier tick.
        period = periodic_report_period();
        VARN_DEBUG(kActorTarget, "scheduling periodic_stun to run in ", {"period", period});
        periodic = Interval(Clock::now() + period, period);
        break;
      case 5: {
        auto& joined = std::get<5>(event);
        if (!joined) {
          VARN_ERROR(kActorTarget, "RemoteStateActor panicked.");
          break;
        }
        auto [id, leftover] = std::move(*joined);
        // on_actor_ended starts the actor again when messages are left in its inbox; the log line
        // appears only when the actor was forgotten.
        if (remotes->on_actor_ended(id, std::move(leftover), remote_tasks)) {
          VARN_DEBUG(kActorTarget, "cleaned up RemoteStateActor", {"remote_id", id.fmt_short()});
        }
        break;
      }
      case 6: {
        auto& joined = std::get<6>(event);
        if (!joined) {
          // The run's task failed: a report client is lost with it.
          VARN_ERROR(kActorTarget, "net_report task failed");
          break;
        }
        ReportRun run = std::move(*joined);
        // The client goes back to its slot before any pending request runs, since that request
        // needs it.
        self->net_report_client_ = std::move(run.client);
        // A run without a report publishes nothing, so the direct addresses keep their current
        // value.
        if (run.report) self->net_report_.send(NetReportState{std::move(run.report), run.reason});
        if (pending_update) {
          const UpdateReason next = *pending_update;
          pending_update.reset();
          // The joined run was the only one, so runs is empty and the latest pending reason starts
          // at once, unless the socket is closing.
          self->request_update(next, pending_update, report_runs);
        }
        break;
      }
    }
  }
}

// Publishes where this endpoint can be reached (its home relay and its direct
// addresses) whenever that changes; nothing while it has neither.
boost::asio::awaitable<void> Socket::run_publisher() {
  // Current values are read on every pass before waiting, so the first pass publishes whatever is
  // known at start.
  std::weak_ptr<Socket> weak = weak_from_this();
  CancellationToken shutdown = shutdown_->at_close_start;
  auto lookup = lookup_;
  watch::Receiver<DiscoveredDirectAddrs> direct = direct_addrs_.subscribe();
  watch::Receiver<std::optional<transports::HomeRelay>> home = home_relay();
  std::optional<EndpointData> last;
  for (;;) {
    EndpointData data;
    if (auto h = home.value()) data.addrs.insert(TransportAddr(h->url));
    for (const DirectAddr& d : direct.value().addrs) data.addrs.insert(TransportAddr(d.addr));
    // An empty set publishes nothing, and neither does data equal to the last published, e.g. a
    // home relay update that leaves the address set unchanged.
    if (!data.addrs.empty() && data != last) {
      VARN_DEBUG(kActorTarget, "publishing endpoint addresses", {"addrs", data.addrs.size()});
      lookup->publish(data);
      last = data;
    }
    auto event = co_await select_biased(on::cancelled(shutdown), on::changed(home), on::changed(direct));
    if (event.index() == 0) co_return;
    // The publisher ends if either watch closes.
    if ((event.index() == 1 && !std::get<1>(event)) || (event.index() == 2 && !std::get<2>(event))) co_return;
  }
}

// Asks the socket actor, which forwards the request to the remote's actor (creating it if needed),
// then waits for the lookup result. A failed send and a dropped reply both mean the actor is gone.
boost::asio::awaitable<Result<EndpointIdMappedAddr, ResolveRemoteError>> Socket::resolve_remote(EndpointAddr addr) {
  const EndpointId id = addr.id();
  auto [tx, rx] = oneshot::channel<Result<void, AddressLookupError>>();
  // Messages are built before the await: g++ 12 destroys temporaries made
  // inside a co_await expression twice.
  ActorMessage message{ActorMessage::ResolveRemote{std::move(addr), std::move(tx)}};
  auto sent = co_await inbox_->send(std::move(message));
  if (!sent) {
    co_return ResolveRemoteError(ResolveRemoteErrorKind::ActorStopped);
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return ResolveRemoteError(ResolveRemoteErrorKind::ActorStopped);
  if (!*reply) {
    co_return ResolveRemoteError(ResolveRemoteErrorKind::AddressLookup).caused_by(AnyError(std::move(*reply).error()));
  }
  // The mapped address is registered only after a successful lookup; QUIC dials it, and
  // send_to_remote maps it back to this id.
  co_return mapped_->endpoint_addrs.get_or_register(id);
}

// Only whether a reply came counts here; its bool value is not looked at.
boost::asio::awaitable<Result<void, ResolveRemoteError>> Socket::add_connection(const EndpointId& remote,
                                                                               quic::WeakAsyncConnection connection) {
  auto [tx, rx] = oneshot::channel<bool>();
  ActorMessage message{ActorMessage::AddConnection{remote, std::move(connection), std::move(tx)}};
  auto sent = co_await inbox_->send(std::move(message));
  if (!sent) {
    co_return ResolveRemoteError(ResolveRemoteErrorKind::ActorStopped);
  }
  auto reply = co_await rx.recv();
  if (!reply) co_return ResolveRemoteError(ResolveRemoteErrorKind::ActorStopped);
  co_return Result<void, ResolveRemoteError>();
}

// Asks a running actor for what it knows and never starts one; the result is nullopt when no actor
// runs or when it stops before answering.
boost::asio::awaitable<std::optional<RemoteInfo>> Socket::remote_info(const EndpointId& remote) {
  auto handle = remotes_->find(remote);
  if (!handle) co_return std::nullopt;
  auto [tx, rx] = oneshot::channel<RemoteInfo>();
  RemoteActorMessage message{RemoteActorMessage::Info{std::move(tx)}};
  auto sent = co_await handle->inbox.send(std::move(message));
  if (!sent) co_return std::nullopt;
  auto reply = co_await rx.recv();
  if (!reply) co_return std::nullopt;
  co_return std::move(*reply);
}

// Local addresses are republished even when rebind fails, so the actor's watcher recomputes direct
// addresses from whatever is bound.
Result<void, IoError> Socket::rebind() {
  auto rebound = transports_->rebind();
  if (!rebound) VARN_WARN(kSocketTarget, "failed to rebind transports: " + rebound.error().to_string());
  local_addrs_.send(transports_->local_addrs());
  return rebound;
}

// try_send never waits: with a full inbox the request is dropped.
void Socket::network_change() { (void)inbox_->try_send(ActorMessage{ActorMessage::NetworkChange{}}); }
void Socket::direct_addr_refresh() { (void)inbox_->try_send(ActorMessage{ActorMessage::DirectAddrRefresh{}}); }

// Stops the actor, the publisher, the remote actors and the relay transport through
// at_close_start; sends continue until finish_close.
void Socket::begin_close() { shutdown_->at_close_start.cancel(); }

// Order: at_endpoint_closed fires first, then the release store of `closed` makes send refuse,
// then the tasks are aborted under actor_mutex_, so a concurrent start cannot interleave.
void Socket::finish_close() {
  shutdown_->at_endpoint_closed.cancel();
  shutdown_->closed.store(true, std::memory_order_release);
  std::lock_guard lock(actor_mutex_);
  if (actor_) actor_->abort();
  if (publisher_) publisher_->abort();
}

// Three cases: with no shutdown state, or once closed, it does nothing; while closing but not yet
// closed, it only finishes the close; when open, it runs both steps at once.
void Socket::abort() {
  if (!shutdown_ || shutdown_->is_closing() || shutdown_->is_closed()) {
    if (shutdown_ && !shutdown_->is_closed()) finish_close();
    return;
  }
  VARN_DEBUG(kSocketTarget, "aborting socket...", {"me", public_key_.fmt_short()});
  shutdown_->at_close_start.cancel();
  finish_close();
  VARN_DEBUG(kSocketTarget, "socket closed");
}

}  // namespace varn::socket
