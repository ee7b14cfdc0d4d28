/*
 * Moves QUIC datagrams between the socket layer and relay servers through two levels of actors.
 * `RelayTransport::send` and `try_send` queue items for one `RelayActor`, which hands each one to
 * the `ActiveRelayActor` for its URL, or to one whose connection has heard from the destination,
 * starting an actor when none exists. Each active actor dials with backoff and then serves its
 * connection: it batches outgoing datagrams, pings, answers server pings and route queries. A
 * spawned reader pushes received datagrams straight onto the receive queue that `try_recv` and
 * `readable` drain. `Impl` holds the state they all share: the config, the home-relay watch, the
 * list of active URLs under a mutex and a dropped-datagram counter.
 */
#include "varn/src/socket/transports/relay.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/client.hpp"
#include "varn-relay/src/client/conn.hpp"
#include "varn-relay/src/ping_tracker.hpp"
#include "varn-relay/src/protos/relay.hpp"

namespace varn::transports {

namespace {

// Log targets: the relay actor logs under the first, each active relay actor under the second.
constexpr std::string_view kRelayTarget = "varn::socket::transports::relay";
constexpr std::string_view kActiveTarget = "varn::socket::transports::relay::active";

// One queued send; the URL picks the active relay actor and the destination is used for route
// queries.
struct RelaySendItem {
  EndpointId destination;
  RelayUrl url;
  relay::Datagrams datagrams;
};

// A received batch tagged with the relay it came through and its sender; `try_recv` turns these
// into each slot's source address.
struct RelayRecvDatagram {
  RelayUrl url;
  EndpointId source;
  relay::Datagrams datagrams;
};

// Messages to the relay actor.
struct ActorMessage {
  struct PreferredRelay {
    // An empty url is ignored by the relay actor: it never clears the home relay.
    std::optional<RelayUrl> url;
  };
  struct NetworkChanged {
    // Forwarded to every active actor as a connection check against these addresses.
    std::vector<IpAddr> local_ips;
  };
  std::variant<PreferredRelay, NetworkChanged> value;
};

// To an active relay actor: first the priority inbox, then the inbox.
struct RouteQuery {
  EndpointId endpoint;
  // Answered true only by a connected actor whose connection has received from `endpoint`; a
  // dialling actor always answers false.
  oneshot::Sender<bool> reply;
};
struct ActiveMessage {
  struct SetHomeRelay {
    // A home actor waits on a far-off deadline instead of its inactivity deadline.
    bool home = false;
  };
  struct CheckConnection {
    // A connected actor whose local IP is missing from this list, and is not loopback, drops its
    // connection; otherwise it sends a ping.
    std::vector<IpAddr> local_ips;
  };
  std::variant<SetHomeRelay, CheckConnection> value;
};

// A deadline that never comes, for branches that are off.
Instant never() { return Clock::now() + std::chrono::hours(24 * 365); }

// The segment size is kept only when it splits the contents into more than one segment. Example:
// 3000 bytes with segment 1200 keep 1200, while 1200 bytes with segment 1200 keep none. The ECN
// codepoint is carried by its numeric value, and NotEct becomes none.
relay::Datagrams to_datagrams(const quic::io::Transmit& t) {
  std::optional<std::uint16_t> segment;
  if (t.segment_size != 0 && t.segment_size < t.contents.size()) segment = static_cast<std::uint16_t>(t.segment_size);
  std::optional<relay::EcnCodepoint> ecn;
  if (t.ecn != quic::EcnCodepoint::NotEct) ecn = static_cast<relay::EcnCodepoint>(static_cast<std::uint8_t>(t.ecn));
  return relay::Datagrams(std::vector<std::uint8_t>(t.contents.begin(), t.contents.end()), segment, ecn);
}

// Exponential backoff with jitter: 10 ms, 20 ms, ... up to 16 s, each plus
// up to half of itself at random.
class Backoff {
 public:
  // Returns the current base plus jitter, then doubles the base up to the maximum. The jitter's
  // upper bound is at least 1 µs, and the generator is per thread.
  Duration next() {
    const Duration base = current_;
    current_ = std::min(current_ * 2, kRelayBackoffMax);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    const auto half = std::chrono::duration_cast<std::chrono::microseconds>(base).count() / 2;
    std::uniform_int_distribution<std::int64_t> jitter(0, std::max<std::int64_t>(half, 1));
    return base + std::chrono::microseconds(jitter(rng));
  }
  // Called after any attempt that had connected, so the next dial failure starts again from the
  // first delay.
  void reset() { current_ = kRelayBackoffFirst; }

 private:
  Duration current_ = kRelayBackoffFirst;
};

}  // namespace

// An out-of-range value falls back to "Connecting".
std::string_view relay_conn_state_name(RelayConnState state) {
  switch (state) {
    case RelayConnState::Connecting: return "Connecting";
    case RelayConnState::Connected: return "Connected";
    case RelayConnState::Disconnected: return "Disconnected";
  }
  return "Connecting";
}

// State shared by the public transport handle and every actor; each actor holds the shared_ptr,
// which keeps it alive while it runs.
struct RelayTransport::Impl : std::enable_shared_from_this<Impl> {
  Impl(RelayTransportConfig c, mpsc::Sender<RelaySendItem> send, mpsc::Sender<ActorMessage> inbox,
       mpsc::Receiver<RelayRecvDatagram> recv, watch::Sender<std::optional<HomeRelay>> home)
      : config(std::move(c)),
        send_tx(std::move(send)),
        inbox_tx(std::move(inbox)),
        recv_rx(std::move(recv)),
        home_relay(std::move(home)) {}

  RelayTransportConfig config;
  // Bounded queue to the relay actor: `send` waits when it is full, `try_send` reports false.
  mpsc::Sender<RelaySendItem> send_tx;
  // Control messages to the relay actor; `set_preferred_relay` and `network_changed` drop them
  // with a warning when the queue is full.
  mpsc::Sender<ActorMessage> inbox_tx;
  // Receiving: only the socket's receive task.
  mpsc::Receiver<RelayRecvDatagram> recv_rx;
  // A received batch only partly handed out by `try_recv`, or taken by `readable`;
  // `leftover_offset` counts the bytes already copied from it.
  std::optional<RelayRecvDatagram> leftover;
  std::size_t leftover_offset = 0;
  // Published home relay and its state; an active actor changes only the state, and only while its
  // URL is the home one.
  watch::Sender<std::optional<HomeRelay>> home_relay;
  mutable std::mutex active_mutex;
  // Snapshot that `log_active` rewrites after each change to the actor map; `active_relays`
  // returns a copy of it.
  std::vector<RelayUrl> active_urls;
  // Incremented by flushes of datagrams queued for relays that are not connected.
  std::atomic<std::uint64_t> undeliverable_dropped{0};
  // The relay actor's task; the destructor aborts or detaches it.
  std::optional<JoinHandle<void>> actor;
};

namespace {

using Impl = RelayTransport::Impl;

// One relay connection's actor and what the relay actor holds of it.
struct ActiveHandle {
  // The relay actor treats an active actor as ended once this channel reports closed.
  mpsc::Sender<RelaySendItem> datagrams;
  // Route queries, selected before the inbox in every wait; they are sent with try_send, so a full
  // queue skips that actor.
  mpsc::Sender<RouteQuery> priority;
  mpsc::Sender<ActiveMessage> inbox;
};

class ActiveRelayActor {
 public:
  ActiveRelayActor(std::shared_ptr<Impl> impl, RelayUrl url, mpsc::Sender<RelayRecvDatagram> recv_tx,
                   mpsc::Receiver<RelaySendItem> datagrams, mpsc::Receiver<RouteQuery> priority,
                   mpsc::Receiver<ActiveMessage> inbox)
      : impl_(std::move(impl)),
        url_(std::move(url)),
        recv_tx_(std::move(recv_tx)),
        datagrams_(std::move(datagrams)),
        priority_(std::move(priority)),
        inbox_(std::move(inbox)),
        builder_(url_, impl_->config.secret_key, *impl_->config.resolver) {
    // Optional settings are applied only when configured, leaving the builder's defaults
    // otherwise; `prefer_ipv6` is passed only when true.
    if (impl_->config.tls) builder_.tls_config(*impl_->config.tls);
    if (impl_->config.proxy_url) builder_.proxy_url(*impl_->config.proxy_url);
    if (impl_->config.prefer_ipv6) builder_.prefer_ipv6(impl_->config.prefer_ipv6);
  }

  // Each loop iteration is one connection attempt: the state is set to Connecting before the dial
  // and to Disconnected after any outcome except Exit. Only a failed dial waits with backoff; a
  // lost connection redials at once.
  boost::asio::awaitable<void> run() {
    Backoff backoff;
    for (;;) {
      set_state(RelayConnState::Connecting);
      auto outcome = co_await attempt();
      if (outcome == Outcome::Exit) {
        VARN_DEBUG(kActiveTarget, "exiting", {"url", url_.to_string()});
        // Queued datagrams are counted as dropped before the actor ends.
        flush_undeliverable();
        co_return;
      }
      set_state(RelayConnState::Disconnected);
      // Undeliverable datagrams are flushed every few seconds while the
      // relay is not connected, across quick failed attempts too.
      if (outcome == Outcome::Lost) next_flush_ = Clock::now() + kUndeliverableDatagramTimeout;
      if (outcome == Outcome::DialFailed) {
        const Duration delay = backoff.next();
        VARN_DEBUG(kActiveTarget, "retry in", {"url", url_.to_string()}, {"delay", delay});
        // Keep answering and flushing while waiting.
        if (co_await wait_dialling(Clock::now() + delay)) {
          flush_undeliverable();
          co_return;
        }
      } else {
        backoff.reset();
      }
    }
  }

 private:
  enum class Outcome { Exit, DialFailed, Lost };

  // Publishes only when this actor's URL is the home relay and the state actually differs;
  // otherwise the watch is left untouched.
  void set_state(RelayConnState state) {
    impl_->home_relay.modify_if([&](std::optional<HomeRelay>& home) {
      if (!home || home->url != url_ || home->state == state) return false;
      home->state = state;
      return true;
    });
  }

  // Only SetHomeRelay acts here; a CheckConnection matters only while connected, so it is ignored
  // outside `serve`.
  void apply(ActiveMessage& m) {
    if (auto* set = std::get_if<ActiveMessage::SetHomeRelay>(&m.value)) {
      if (set->home != home_) {
        home_ = set->home;
        VARN_DEBUG("varn::_events::relay::home_changed", "home relay changed", {"url", url_.to_string()},
                   {"home_relay", home_});
      }
    }
  }

  // Called for each outgoing batch; receiving is tracked separately through `Seen::last_recv_ns`.
  void restart_inactivity() { inactive_at_ = Clock::now() + impl_->config.idle_timeout; }

  // Serves everything but a connection until `until`: route queries (no),
  // inbox, the 3 s flushes, inactivity. True when the actor should end.
  boost::asio::awaitable<bool> wait_dialling(Instant until) {
    for (;;) {
      // The select is biased: shutdown first, then route queries, so neither waits behind inbox
      // traffic or timers.
      auto event = co_await select_biased(on::cancelled(impl_->config.shutdown), on::recv(priority_), on::recv(inbox_),
                                          on::deadline(next_flush_), on::deadline(home_ ? never() : inactive_at_),
                                          on::deadline(until));
      switch (event.index()) {
        case 0: co_return true;
        case 1: {
          auto& q = std::get<1>(event);
          // A closed channel means the relay actor has let go of this actor, so it ends.
          if (!q) co_return true;
          (void)q->reply.send(false);
          break;
        }
        case 2: {
          auto& m = std::get<2>(event);
          if (!m) co_return true;
          apply(*m);
          break;
        }
        case 3: flush_undeliverable(); break;
        case 4:
          VARN_DEBUG(kActiveTarget, "Inactive, exiting.", {"url", url_.to_string()});
          co_return true;
        // The backoff delay elapsed: return to redial.
        case 5: co_return false;
      }
    }
  }

  // Drops what waits for a relay that is not connected. It does not count
  // as activity: a relay nobody can reach and nobody hears from ends.
  void flush_undeliverable() {
    // Rescheduled first, so the next flush is a full timeout after this one, whichever branch
    // called it.
    next_flush_ = Clock::now() + kUndeliverableDatagramTimeout;
    std::uint64_t dropped = 0;
    while (datagrams_.try_recv()) ++dropped;
    if (dropped > 0) {
      impl_->undeliverable_dropped.fetch_add(dropped, std::memory_order_relaxed);
      VARN_WARN(kActiveTarget, "Dropping datagrams to send.", {"url", url_.to_string()}, {"count", dropped});
    }
  }

  // Dials in a separate task so the actor keeps serving its queues. Returns DialFailed for a
  // failed, timed-out or result-less dial and Exit for shutdown, closed queues or inactivity;
  // otherwise it returns the outcome of serving the connection.
  boost::asio::awaitable<Outcome> attempt() {
    VARN_TRACE(kActiveTarget, "Actor loop: connecting to relay.", {"url", url_.to_string()});
    // The dial owns its copy of the builder: it may outlive this frame for a
    // moment when it is abandoned.
    auto dial = spawn([](relay::RelayClientBuilder builder)
                          -> boost::asio::awaitable<Result<Result<relay::RelayClient, relay::ConnectError>, TimeoutError>> {
      // The timeout wraps the connect, so the result is nested: the outer level for the timeout,
      // the inner one for the connect error.
      co_return co_await timeout(kRelayConnectTimeout, relay::connect(builder));
    }(builder_));
    for (;;) {
      auto event = co_await select_biased(on::cancelled(impl_->config.shutdown), on::recv(priority_), on::joined(dial),
                                          on::recv(inbox_), on::deadline(next_flush_),
                                          on::deadline(home_ ? never() : inactive_at_));
      switch (event.index()) {
        case 0: co_return Outcome::Exit;
        case 1: {
          auto& q = std::get<1>(event);
          if (!q) co_return Outcome::Exit;
          (void)q->reply.send(false);
          break;
        }
        case 2: {
          auto& joined = std::get<2>(event);
          // A dial task that yields no result counts as a failed dial.
          if (!joined) co_return Outcome::DialFailed;
          auto& timed = joined.value();
          if (!timed) {
            VARN_WARN(kActiveTarget, "Failed to connect to relay server", {"url", url_.to_string()},
                      {"error", "timeout (>10s) trying to establish a connection"});
            co_return Outcome::DialFailed;
          }
          if (!*timed) {
            const bool handshake = timed->error().kind() == relay::ConnectErrorKind::Handshake;
            VARN_WARN(kActiveTarget,
                      handshake ? "Failed to handshake with relay server" : "Failed to connect to relay server",
                      {"url", url_.to_string()}, {"error", timed->error().alternate()});
            co_return Outcome::DialFailed;
          }
          // Serving starts only after a successful dial, and its outcome becomes this attempt's.
          co_return co_await serve(std::move(**timed));
        }
        case 3: {
          auto& m = std::get<3>(event);
          if (!m) co_return Outcome::Exit;
          apply(*m);
          break;
        }
        case 4: flush_undeliverable(); break;
        case 5:
          VARN_DEBUG(kActiveTarget, "Inactive, exiting.", {"url", url_.to_string()});
          co_return Outcome::Exit;
      }
    }
  }

  // What the connection's reader shares with the actor.
  struct Seen {
    // Guards `endpoints` and `last`: the reader writes them and the actor reads them to answer
    // route queries.
    std::mutex mutex;
    // Endpoints heard from on this connection, minus those the server reported gone.
    std::set<EndpointId> endpoints;
    std::optional<EndpointId> last;
    // When a datagram last arrived: receiving keeps the relay alive too.
    std::atomic<std::int64_t> last_recv_ns{0};
  };
  enum class ReadEnd { Closed, Failed };
  struct Control {
    // A server ping to answer, a pong for the ping tracker (only its PingData is read), or the
    // reason the reader ended.
    std::variant<relay::PingData /*ping*/, std::pair<int, relay::PingData> /*pong*/, ReadEnd> value;
  };

  // Reads the connection: datagrams straight to the socket layer, pings and
  // pongs to the actor, until the stream ends.
  static boost::asio::awaitable<void> read_loop(relay::RelayClientStream stream, RelayUrl url,
                                                mpsc::Sender<RelayRecvDatagram> recv_tx,
                                                std::shared_ptr<Seen> seen, mpsc::Sender<Control> control) {
    for (;;) {
      auto next = co_await stream.next();
      // End of stream reports Closed and a non-protocol receive error reports Failed; a protocol
      // error skips that message and keeps reading.
      if (!next) {
        Control end{ReadEnd::Closed};
        (void)co_await control.send(std::move(end));
        co_return;
      }
      if (!*next) {
        if (next->error().kind() == relay::RecvErrorKind::Protocol) continue;
        Control end{ReadEnd::Failed};
        (void)co_await control.send(std::move(end));
        co_return;
      }
      auto& message = next->value();
      if (auto* d = std::get_if<relay::RelayToClientMessage::Datagrams>(&message.value)) {
        // Stored as the clock's tick count in an atomic, so the actor's inactivity check reads it
        // without taking the lock.
        seen->last_recv_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        {
          std::lock_guard lock(seen->mutex);
          if (seen->last != d->remote_endpoint_id) {
            seen->last = d->remote_endpoint_id;
            seen->endpoints.insert(d->remote_endpoint_id);
          }
        }
        // try_send never blocks the reader; a full or closed receive queue drops the batch with a
        // warning.
        auto pushed = recv_tx.try_send(RelayRecvDatagram{url, d->remote_endpoint_id, std::move(d->datagrams)});
        if (!pushed) VARN_WARN(kActiveTarget, "Dropping received relay packet: ", {"error", pushed.error().to_string()});
      } else if (auto* gone = std::get_if<relay::RelayToClientMessage::EndpointGone>(&message.value)) {
        std::lock_guard lock(seen->mutex);
        seen->endpoints.erase(gone->endpoint_id);
      } else if (auto* ping = std::get_if<relay::RelayToClientMessage::Ping>(&message.value)) {
        Control c{ping->data};
        (void)co_await control.send(std::move(c));
      } else if (auto* pong = std::get_if<relay::RelayToClientMessage::Pong>(&message.value)) {
        // The 0 fills the pair's first member, which is never read.
        Control c{std::pair(0, pong->data)};
        (void)co_await control.send(std::move(c));
      } else if (auto* health = std::get_if<relay::RelayToClientMessage::Health>(&message.value)) {
        VARN_WARN(kActiveTarget, "Relay server reports problem: " + health->problem);
      } else if (auto* status = std::get_if<relay::RelayToClientMessage::Status>(&message.value)) {
        VARN_INFO(kActiveTarget, "Relay server reports: " + status->status.to_string());
      } else {
        VARN_TRACE(kActiveTarget, "Ignoring message");
      }
    }
  }

  // Splits the client into a reader task and this loop, which owns the sink. Each iteration first
  // sends any pending pong, then waits for one event and collects outgoing messages into `out`,
  // which are sent together. Every exit goes through `finish`.
  boost::asio::awaitable<Outcome> serve(relay::RelayClient client) {
    VARN_DEBUG(kActiveTarget, "Actor loop: connected to relay", {"url", url_.to_string()});
    VARN_DEBUG("varn::_events::relay::connected", "relay connected", {"url", url_.to_string()}, {"home_relay", home_});
    set_state(RelayConnState::Connected);
    const SocketAddr local = client.local_addr();
    auto halves = std::move(client).split();
    relay::RelayClientSink& sink = halves.second;
    auto seen = std::make_shared<Seen>();
    auto [control_tx, control_rx] = mpsc::channel<Control>(kPerRelayInboxCapacity);
    auto reader = spawn(read_loop(std::move(halves.first), url_, recv_tx_, seen, std::move(control_tx)));
    relay::PingTracker pings;
    // Due immediately, so the first iteration sends a ping right after connecting.
    Instant next_ping = Clock::now();
    std::optional<relay::PingData> pending_pong;
    std::vector<relay::ClientToRelayMessage> batch;

    // Queues each message on the sink, where a refused message is only logged, then flushes within
    // `kRelaySendTimeout`. A timeout or a write error means the connection is lost.
    const auto send_now = [&](std::vector<relay::ClientToRelayMessage> messages) -> boost::asio::awaitable<Outcome> {
      for (const auto& m : messages) {
        if (auto queued = sink.send(m); !queued) {
          VARN_WARN(kActiveTarget, "datagram not sent: ", {"error", queued.error().to_string()});
        }
      }
      auto flushed = co_await timeout(kRelaySendTimeout, sink.flush());
      if (!flushed) {
        VARN_WARN(kActiveTarget, "Lost connection to relay server", {"url", url_.to_string()}, {"error", "Send timeout"});
        co_return Outcome::Lost;
      }
      if (!*flushed) {
        VARN_WARN(kActiveTarget, "Lost connection to relay server", {"url", url_.to_string()},
                  {"error", "Client stream write failed"});
        co_return Outcome::Lost;
      }
      co_return Outcome::Exit;  // meaning: sent, go on
    };
    // Closing the connection ends the reader's wait for the next message;
    // aborting that wait instead races the read's completion inside Asio.
    // Only a reader that does not end within a second is aborted.
    const auto finish = [&](Outcome outcome) -> boost::asio::awaitable<Outcome> {
      // A failed close is only logged; the reader is still joined or aborted afterwards.
      if (auto closed = co_await sink.close(); !closed) {
        VARN_DEBUG(kActiveTarget, "Failed to close client sink gracefully");
      }
      auto ended = co_await select_biased(on::joined(reader), on::sleep(std::chrono::seconds(1)));
      if (ended.index() == 1) reader.abort();
      co_return outcome;
    };

    for (;;) {
      // A pong goes out on its own before the next wait, so answering a server ping never waits
      // behind another event.
      if (pending_pong) {
        std::vector<relay::ClientToRelayMessage> pong{relay::ClientToRelayMessage{relay::ClientToRelayMessage::Pong{*pending_pong}}};
        pending_pong.reset();
        if (co_await send_now(std::move(pong)) == Outcome::Lost) co_return co_await finish(Outcome::Lost);
        continue;
      }
      // No outstanding ping means no ping timeout.
      const Instant ping_deadline = pings.deadline().value_or(never());
      auto event = co_await select_biased(
          on::cancelled(impl_->config.shutdown), on::recv(priority_), on::deadline(ping_deadline), on::deadline(next_ping),
          on::recv(inbox_), on::recv(datagrams_), on::recv(control_rx), on::deadline(home_ ? never() : inactive_at_));
      std::vector<relay::ClientToRelayMessage> out;
      switch (event.index()) {
        case 0: co_return co_await finish(Outcome::Exit);
        case 1: {
          auto& q = std::get<1>(event);
          if (!q) co_return co_await finish(Outcome::Exit);
          // Answered from what the reader has recorded for this connection.
          bool known = false;
          {
            std::lock_guard lock(seen->mutex);
            known = seen->endpoints.contains(q->endpoint);
          }
          (void)q->reply.send(known);
          break;
        }
        case 2:
          VARN_WARN(kActiveTarget, "Lost connection to relay server", {"url", url_.to_string()}, {"error", "Ping timeout"});
          co_return co_await finish(Outcome::Lost);
        case 3:
          // Pings sent by this timer and by connection checks both go through the tracker, whose
          // deadline the loop waits on for the ping timeout.
          next_ping = Clock::now() + kRelayPingInterval;
          out.push_back(relay::ClientToRelayMessage{relay::ClientToRelayMessage::Ping{pings.new_ping()}});
          break;
        case 4: {
          auto& m = std::get<4>(event);
          if (!m) co_return co_await finish(Outcome::Exit);
          if (auto* check = std::get_if<ActiveMessage::CheckConnection>(&m->value)) {
            // A loopback local address keeps the connection even if it is absent from the list.
            if (std::find(check->local_ips.begin(), check->local_ips.end(), local.ip()) == check->local_ips.end() &&
                !local.ip().is_loopback()) {
              VARN_WARN(kActiveTarget, "Lost connection to relay server", {"url", url_.to_string()},
                        {"error", "Local IP no longer valid"});
              co_return co_await finish(Outcome::Lost);
            }
            out.push_back(relay::ClientToRelayMessage{relay::ClientToRelayMessage::Ping{pings.new_ping()}});
          } else {
            apply(*m);
          }
          break;
        }
        case 5: {
          auto& item = std::get<5>(event);
          if (!item) co_return co_await finish(Outcome::Exit);
          // Only sending restarts the inactivity deadline here; receiving is checked when that
          // deadline fires.
          restart_inactivity();
          out.push_back(relay::ClientToRelayMessage{
              relay::ClientToRelayMessage::Datagrams{item->destination, std::move(item->datagrams)}});
          // Drains items already queued into the same flush, up to `kRelaySendBatch` messages.
          while (out.size() < kRelaySendBatch) {
            auto more = datagrams_.try_recv();
            if (!more) break;
            out.push_back(relay::ClientToRelayMessage{
                relay::ClientToRelayMessage::Datagrams{more->destination, std::move(more->datagrams)}});
          }
          break;
        }
        case 6: {
          auto& c = std::get<6>(event);
          // A closed control channel is treated like a failed read.
          if (!c || std::holds_alternative<ReadEnd>(c->value)) {
            const bool closed = c && std::get<ReadEnd>(c->value) == ReadEnd::Closed;
            VARN_WARN(kActiveTarget, "Lost connection to relay server", {"url", url_.to_string()},
                      {"error", closed ? "Stream closed by server." : "Client stream read failed"});
            co_return co_await finish(Outcome::Lost);
          }
          if (auto* ping = std::get_if<relay::PingData>(&c->value)) {
            // Kept so the pong goes out at the top of the next iteration.
            pending_pong = *ping;
          } else {
            (void)pings.pong_received(std::get<1>(c->value).second);
          }
          // Any ping or pong from the server postpones the next client ping by a full interval.
          next_ping = Clock::now() + kRelayPingInterval;
          break;
        }
        case 7: {
          // A recent receive moves the deadline to the last receive plus the idle timeout instead
          // of exiting. Example: with a 60 s idle timeout and the last receive 20 s ago, the actor
          // waits 40 s more. With nothing received the count is 0, the clock's epoch, and the
          // actor exits.
          const Instant heard{Duration(seen->last_recv_ns.load(std::memory_order_relaxed))};
          if (heard + impl_->config.idle_timeout > Clock::now()) {
            inactive_at_ = heard + impl_->config.idle_timeout;
            break;
          }
          VARN_DEBUG(kActiveTarget, "Inactive, exiting (running).", {"url", url_.to_string()});
          co_return co_await finish(Outcome::Exit);
        }
      }
      // Every branch that produced messages shares this one send and flush.
      if (!out.empty() && co_await send_now(std::move(out)) == Outcome::Lost) co_return co_await finish(Outcome::Lost);
    }
  }

  std::shared_ptr<Impl> impl_;
  RelayUrl url_;
  mpsc::Sender<RelayRecvDatagram> recv_tx_;
  mpsc::Receiver<RelaySendItem> datagrams_;
  mpsc::Receiver<RouteQuery> priority_;
  mpsc::Receiver<ActiveMessage> inbox_;
  relay::RelayClientBuilder builder_;
  bool home_ = false;
  // Reads `impl_`, which is declared earlier and so is already initialised.
  Instant inactive_at_ = Clock::now() + impl_->config.idle_timeout;
  Instant next_flush_ = Clock::now() + kUndeliverableDatagramTimeout;
};

// Holds the shared_ptr in the coroutine frame, so the actor lives as long as its task.
boost::asio::awaitable<void> run_active(std::shared_ptr<ActiveRelayActor> actor) { co_await actor->run(); }

// The relay actor: routes datagrams to active relay actors, follows the home
// relay, starts and forgets active relay actors.
class RelayActor {
 public:
  RelayActor(std::shared_ptr<Impl> impl, mpsc::Receiver<RelaySendItem> sends, mpsc::Receiver<ActorMessage> inbox,
             mpsc::Sender<RelayRecvDatagram> recv_tx)
      : impl_(std::move(impl)), sends_(std::move(sends)), inbox_(std::move(inbox)), recv_tx_(std::move(recv_tx)) {}

  // Starts the configured home relay's actor at once, then serves shutdown, ended actors, control
  // messages and sends, in that priority. Any closed input channel stops everything.
  boost::asio::awaitable<void> run() {
    if (impl_->config.home) {
      home_ = impl_->config.home;
      start_actor(*home_);
    }
    for (;;) {
      auto event = co_await select_biased(on::cancelled(impl_->config.shutdown), on::join_next(tasks_), on::recv(inbox_),
                                          on::recv(sends_));
      switch (event.index()) {
        case 0:
          VARN_DEBUG(kRelayTarget, "shutting down");
          co_await stop_all();
          co_return;
        case 1: on_actor_ended(); break;
        case 2: {
          auto& m = std::get<2>(event);
          if (!m) {
            VARN_DEBUG(kRelayTarget, "Inbox dropped, shutting down.");
            co_await stop_all();
            co_return;
          }
          co_await handle(std::move(*m));
          break;
        }
        case 3: {
          auto& item = std::get<3>(event);
          if (!item) {
            VARN_DEBUG(kRelayTarget, "Datagram send channel dropped, shutting down.");
            co_await stop_all();
            co_return;
          }
          co_await forward(std::move(*item));
          break;
        }
      }
    }
  }

 private:
  // Closes every active relay actor's inboxes (each ends its attempt and
  // closes its connection) and waits for them, at most
  // `kRelayShutdownTimeout`.
  boost::asio::awaitable<void> stop_all() {
    for (auto& [url, handle] : actors_) {
      handle.datagrams.close();
      handle.priority.close();
      handle.inbox.close();
    }
    // Tasks still running at the deadline stay in `tasks_`, and the map is cleared anyway.
    const Instant give_up = Clock::now() + kRelayShutdownTimeout;
    while (!tasks_.empty()) {
      auto event = co_await select_biased(on::join_next(tasks_), on::deadline(give_up));
      if (event.index() == 1) {
        VARN_WARN(kRelayTarget, "Failed to shut down all ActiveRelayActors");
        break;
      }
    }
    actors_.clear();
    log_active();
  }

  // Uses the actor for the item's URL; failing that, it asks the other actors whether they have
  // heard from the destination; failing that, it starts an actor for the URL. The item keeps its
  // own URL even when another relay carries it.
  boost::asio::awaitable<void> forward(RelaySendItem item) {
    std::optional<ActiveHandle> target;
    if (auto it = actors_.find(item.url); it != actors_.end()) target = it->second;
    // Route queries go out only when some actor exists.
    if (!target && !actors_.empty()) target = co_await find_route(item.destination);
    if (!target) target = start_actor(item.url);
    const std::string url = item.url.to_string();
    // Waits while the actor's queue is full: nothing more is taken from the
    // send queue meanwhile, so the socket layer's sends wait too.
    if (!(co_await target->datagrams.send(std::move(item)))) {
      VARN_WARN(kRelayTarget, "Dropped datagram(s): ActiveRelayActor closed.", {"url", url});
    }
  }

  // The first active relay actor whose connection has seen `endpoint`.
  boost::asio::awaitable<std::optional<ActiveHandle>> find_route(const EndpointId& endpoint) {
    // Queries go to all actors first, then replies are awaited in map order, so a yes from a later
    // actor still waits for earlier replies. An actor whose priority queue is full is skipped, and
    // a dropped reply counts as no.
    std::vector<std::pair<ActiveHandle, oneshot::Receiver<bool>>> asked;
    for (auto& [url, handle] : actors_) {
      auto [tx, rx] = oneshot::channel<bool>();
      if (handle.priority.try_send(RouteQuery{endpoint, std::move(tx)})) asked.emplace_back(handle, std::move(rx));
    }
    for (auto& [handle, rx] : asked) {
      auto yes = co_await rx.recv();
      if (yes && *yes) co_return handle;
    }
    co_return std::nullopt;
  }

  ActiveHandle start_actor(const RelayUrl& url) {
    VARN_DEBUG(kRelayTarget, "Adding relay connection", {"url", url.to_string()});
    auto [d_tx, d_rx] = mpsc::channel<RelaySendItem>(kPerRelayDatagramQueueCapacity);
    auto [p_tx, p_rx] = mpsc::channel<RouteQuery>(kPerRelayPriorityInboxCapacity);
    auto [i_tx, i_rx] = mpsc::channel<ActiveMessage>(kPerRelayInboxCapacity);
    ActiveHandle handle{std::move(d_tx), std::move(p_tx), std::move(i_tx)};
    if (home_ == url) {
      // The new actor learns it is home through its inbox before it starts running; a failed
      // try_send is only logged.
      if (!handle.inbox.try_send(ActiveMessage{ActiveMessage::SetHomeRelay{true}})) {
        VARN_ERROR(kRelayTarget, "Home relay not set, send to new actor failed");
      }
    }
    auto actor = std::make_shared<ActiveRelayActor>(impl_, url, recv_tx_, std::move(d_rx), std::move(p_rx),
                                                    std::move(i_rx));
    tasks_.spawn(run_active(std::move(actor)));
    actors_.insert_or_assign(url, handle);
    log_active();
    return handle;
  }

  void on_actor_ended() {
    // An actor has ended once its datagram queue reports closed. If the home relay's actor was
    // among them, it is started again.
    std::erase_if(actors_, [](const auto& entry) { return entry.second.datagrams.is_closed(); });
    if (home_ && !actors_.contains(*home_)) start_actor(*home_);
    log_active();
  }

  // A new home URL is published with state Connecting, and every existing actor is told whether it
  // is home, waiting if its inbox is full. An actor is then started for the home URL if none
  // exists.
  boost::asio::awaitable<void> handle(ActorMessage message) {
    if (auto* preferred = std::get_if<ActorMessage::PreferredRelay>(&message.value)) {
      if (!preferred->url || preferred->url == home_) co_return;
      VARN_INFO(kRelayTarget, "home is now relay " + preferred->url->to_string() + ", was " +
                                  (home_ ? home_->to_string() : std::string("none")));
      home_ = preferred->url;
      impl_->home_relay.send(HomeRelay{*home_, RelayConnState::Connecting});
      for (auto& [url, handle] : actors_) {
        ActiveMessage set{ActiveMessage::SetHomeRelay{url == *home_}};
        (void)co_await handle.inbox.send(std::move(set));
      }
      if (!actors_.contains(*home_)) start_actor(*home_);
    } else if (auto* changed = std::get_if<ActorMessage::NetworkChanged>(&message.value)) {
      for (auto& [url, handle] : actors_) {
        (void)handle.inbox.try_send(ActiveMessage{ActiveMessage::CheckConnection{changed->local_ips}});
      }
    }
  }

  void log_active() {
    std::string list;
    std::vector<RelayUrl> urls;
    for (const auto& [url, handle] : actors_) {
      list += " relay-" + url.to_string();
      urls.push_back(url);
    }
    VARN_DEBUG(kRelayTarget, std::to_string(actors_.size()) + " active relay conns" + (list.empty() ? "" : ":" + list));
    // Published under the mutex so `active_relays` copies a complete list.
    std::lock_guard lock(impl_->active_mutex);
    impl_->active_urls = std::move(urls);
  }

  std::shared_ptr<Impl> impl_;
  mpsc::Receiver<RelaySendItem> sends_;
  mpsc::Receiver<ActorMessage> inbox_;
  mpsc::Sender<RelayRecvDatagram> recv_tx_;
  std::map<RelayUrl, ActiveHandle> actors_;
  TaskSet<void> tasks_;
  std::optional<RelayUrl> home_;
};

boost::asio::awaitable<void> run_relay_actor(std::shared_ptr<RelayActor> actor) { co_await actor->run(); }

}  // namespace

// Creates the send, inbox and receive channels and the home watch, gives the relay actor the
// receiving ends, the receive queue's sender and the inbox, and gives `Impl` the rest, then spawns
// the actor. The watch starts as the configured home in state Connecting, or as none.
std::shared_ptr<RelayTransport> RelayTransport::start(const boost::asio::any_io_executor& executor,
                                                      RelayTransportConfig config) {
  auto [send_tx, send_rx] = mpsc::channel<RelaySendItem>(kRelaySendQueueCapacity);
  auto [inbox_tx, inbox_rx] = mpsc::channel<ActorMessage>(kRelayInboxCapacity);
  auto [recv_tx, recv_rx] = mpsc::channel<RelayRecvDatagram>(kRelayRecvQueueCapacity);
  std::optional<HomeRelay> initial_home;
  if (config.home) initial_home = HomeRelay{*config.home, RelayConnState::Connecting};
  auto [home_tx, home_rx] = watch::channel<std::optional<HomeRelay>>(std::move(initial_home));
  auto impl = std::make_shared<Impl>(std::move(config), std::move(send_tx), std::move(inbox_tx), std::move(recv_rx),
                                     std::move(home_tx));
  auto actor = std::make_shared<RelayActor>(impl, std::move(send_rx), std::move(inbox_rx), std::move(recv_tx));
  impl->actor.emplace(spawn(executor, run_relay_actor(std::move(actor))));
  return std::shared_ptr<RelayTransport>(new RelayTransport(std::move(impl)));
}

RelayTransport::~RelayTransport() {
  // Nothing to stop for a transport without a spawned actor.
  if (!impl_ || !impl_->actor) return;
  // After the stop signal the actors close their connections and end on
  // their own; stopping them in the middle of a write would leave the
  // connection's pending operations to race their cancellation.
  if (impl_->config.shutdown.is_cancelled()) {
    impl_->actor->detach();
  } else {
    impl_->actor->abort();
  }
}

// Waits for room in the send queue; fails with ConnectionReset only once the queue is closed.
boost::asio::awaitable<Result<void, IoError>> RelayTransport::send(const RelayPath& dst,
                                                                  const quic::io::Transmit& transmit) {
  RelaySendItem item{dst.endpoint_id, dst.url, to_datagrams(transmit)};
  auto sent = co_await impl_->send_tx.send(std::move(item));
  if (!sent) co_return IoError(IoErrorKind::ConnectionReset, "channel to actor is closed");
  co_return Result<void, IoError>();
}

// Returns false when the queue is full and an error when it is closed, so a caller can tell
// backpressure from a stopped actor.
Result<bool, IoError> RelayTransport::try_send(const RelayPath& dst, const quic::io::Transmit& transmit) {
  auto sent = impl_->send_tx.try_send(RelaySendItem{dst.endpoint_id, dst.url, to_datagrams(transmit)});
  if (sent) return true;
  if (impl_->send_tx.is_closed()) return IoError(IoErrorKind::ConnectionReset, "channel to actor is closed");
  return false;
}

// Fills up to the smallest of the three spans, one received batch or part of one per slot. A
// segmented batch is split across slots in whole segments that fit each buffer, while an
// unsegmented one must fit entirely. Returns the number of slots filled, which is zero when
// nothing is queued.
Result<std::size_t, IoError> RelayTransport::try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                                      std::span<quic::io::RecvMeta> metas,
                                                      std::span<std::optional<Addr>> sources) {
  Impl& s = *impl_;
  const std::size_t slots = std::min({buffers.size(), metas.size(), sources.size()});
  std::size_t filled = 0;
  while (filled < slots) {
    if (!s.leftover) {
      auto next = s.recv_rx.try_recv();
      if (!next) {
        if (next.error().kind() == ChannelErrorKind::Closed) {
          VARN_ERROR(kRelayTarget, "relay_recv_channel closed");
          return IoError(IoErrorKind::NotConnected, "connection closed");
        }
        break;
      }
      s.leftover.emplace(std::move(*next));
      s.leftover_offset = 0;
    }
    const RelayRecvDatagram& d = *s.leftover;
    const auto contents = d.datagrams.contents().subspan(s.leftover_offset);
    const std::size_t segment = d.datagrams.segment_size().value_or(0);
    const std::span<std::uint8_t> buffer = buffers[filled];
    std::size_t take = contents.size();
    std::size_t stride = contents.size();
    // Example: 5000 bytes in 1200-byte segments with a 3000-byte buffer take 2400 bytes, two
    // segments, with stride 1200; the remaining 2600 go to the next slot.
    if (segment != 0 && contents.size() > segment) {
      const std::size_t whole = buffer.size() / segment;
      take = std::min(contents.size(), whole * segment);
      stride = segment;
    }
    // A buffer that holds neither one segment nor the whole datagram discards the whole batch,
    // remaining segments included, and ends this call.
    if (take == 0 || take > buffer.size()) {
      VARN_WARN(kRelayTarget, "receive buffer too small for the datagram", {"buffer_len", buffer.size()},
                {"datagram_len", contents.size()}, {"segment_size", segment});
      s.leftover.reset();
      break;
    }
    std::copy_n(contents.begin(), take, buffer.begin());
    quic::io::RecvMeta& meta = metas[filled];
    meta = quic::io::RecvMeta{};
    meta.len = take;
    meta.stride = stride;
    meta.ecn = d.datagrams.ecn() ? static_cast<quic::EcnCodepoint>(static_cast<std::uint8_t>(*d.datagrams.ecn()))
                                 : quic::EcnCodepoint::NotEct;
    // Every slot filled from one batch gets the same relay source.
    sources[filled] = Addr::relay(d.url, d.source);
    ++filled;
    s.leftover_offset += take;
    // The batch is released once all its bytes are copied; otherwise the next slot continues from
    // the offset.
    if (s.leftover_offset >= d.datagrams.contents().size()) s.leftover.reset();
  }
  return filled;
}

// Returns at once when a batch is already held; otherwise it waits for one and keeps it in
// `leftover`, so the next `try_recv` hands it out. A closed channel returns without a batch, and
// `try_recv` then reports the closure.
boost::asio::awaitable<void> RelayTransport::readable() {
  if (impl_->leftover) co_return;
  auto next = co_await impl_->recv_rx.recv();
  if (next) {
    impl_->leftover.emplace(std::move(*next));
    impl_->leftover_offset = 0;
  }
}

// Never waits: a full or closed inbox drops the request with a warning.
void RelayTransport::set_preferred_relay(std::optional<RelayUrl> url) {
  auto sent = impl_->inbox_tx.try_send(ActorMessage{ActorMessage::PreferredRelay{std::move(url)}});
  if (!sent) {
    VARN_WARN(kRelayTarget, impl_->inbox_tx.is_closed() ? "unable to send to relay actor, already closed"
                                                        : "dropping message for relay actor, channel is full");
  }
}

void RelayTransport::network_changed(std::vector<IpAddr> local_ips) {
  auto sent = impl_->inbox_tx.try_send(ActorMessage{ActorMessage::NetworkChanged{std::move(local_ips)}});
  if (!sent) {
    VARN_WARN(kRelayTarget, impl_->inbox_tx.is_closed() ? "unable to send to relay actor, already closed"
                                                        : "dropping message for relay actor, channel is full");
  }
}

// Completes when the relay actor's task ends.
boost::asio::awaitable<void> RelayTransport::stopped() {
  if (impl_->actor) (void)co_await impl_->actor->join();
}

watch::Receiver<std::optional<HomeRelay>> RelayTransport::home_relay() const { return impl_->home_relay.subscribe(); }

std::uint64_t RelayTransport::undeliverable_dropped() const {
  return impl_->undeliverable_dropped.load(std::memory_order_relaxed);
}

std::vector<RelayUrl> RelayTransport::active_relays() const {
  std::lock_guard lock(impl_->active_mutex);
  return impl_->active_urls;
}

}  // namespace varn::transports
