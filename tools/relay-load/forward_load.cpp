#include "tools/relay-load/forward_load.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "tools/relay-load/client_fleet.hpp"
#include "tools/relay-load/proc_stats.hpp"
#include "varn-relay/src/protos/relay.hpp"

namespace varn::relay_load {

namespace asio = boost::asio;
using relay::ClientToRelayMessage;
using relay::RelayClientSink;
using relay::RelayClientStream;
using relay::RelayToClientMessage;
using namespace std::chrono_literals;

namespace {

// How long the senders get to notice the stop before they are aborted.
constexpr Duration kStopGrace = 5s;

struct Counters {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> errors{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::string first_error;

  void note_error(std::string text) {
    errors.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex);
    if (first_error.empty()) first_error = std::move(text);
  }
};

// What a sender's partner has received from it, and the timer the sender
// waits on when its window is full (the partner's reader cancels it).
struct Window {
  explicit Window(const asio::any_io_executor& executor) : wake(executor) {}
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> waiting{false};
  asio::steady_timer wake;
};

// The datagrams a message carries: one, or as many segments as its size
// makes.
std::uint64_t datagram_count(const relay::Datagrams& datagrams) {
  const auto size = datagrams.contents().size();
  const auto segment = datagrams.segment_size();
  if (!segment || size == 0) return 1;
  return (size + *segment - 1) / *segment;
}

// `most` and the counters count datagrams; each frame carries `segments`.
asio::awaitable<void> send_loop(RelayClientSink& sink, EndpointId partner, relay::Datagrams datagram,
                                std::size_t segments, std::size_t burst, std::uint64_t most,
                                Window& window, Counters& counters) {
  const ClientToRelayMessage message{ClientToRelayMessage::Datagrams{partner, std::move(datagram)}};
  const std::uint64_t window_datagrams = kSendWindowBursts * burst * segments;
  std::uint64_t sent = 0;
  // Datagrams taken for lost: on the way when the partner went quiet.
  std::uint64_t lost = 0;
  while (!counters.stop.load(std::memory_order_relaxed) && sent < most) {
    while (sent > window.received.load(std::memory_order_relaxed) + lost + window_datagrams &&
           !counters.stop.load(std::memory_order_relaxed)) {
      const std::uint64_t before = window.received.load(std::memory_order_relaxed);
      window.waiting.store(true, std::memory_order_relaxed);
      window.wake.expires_after(kSendWindowWait);
      auto [ec] = co_await window.wake.async_wait(asio::as_tuple(asio::use_awaitable));
      window.waiting.store(false, std::memory_order_relaxed);
      const std::uint64_t after = window.received.load(std::memory_order_relaxed);
      if (!ec && after == before) lost = sent - after;
    }
    const std::uint64_t frames = std::min<std::uint64_t>(burst, (most - sent + segments - 1) / segments);
    for (std::uint64_t i = 0; i < frames; ++i) {
      if (auto queued = sink.send(message); !queued) {
        counters.note_error("send: " + queued.error().alternate());
        co_return;
      }
    }
    auto flush = sink.flush();
    auto flushed = co_await std::move(flush);
    if (!flushed) {
      counters.note_error("flush: " + flushed.error().alternate());
      co_return;
    }
    sent += frames * segments;
    counters.sent.fetch_add(frames * segments, std::memory_order_relaxed);
  }
}

// Reads until aborted or the stream ends.
asio::awaitable<void> receive_loop(RelayClientStream& stream, EndpointId partner, Window& partner_window,
                                   Counters& counters) {
  for (;;) {
    auto next = stream.next();
    auto got = co_await std::move(next);
    if (!got) co_return;
    if (!*got) {
      counters.note_error("receive: " + got->error().alternate());
      if (got->error().kind() == relay::RecvErrorKind::StreamError) co_return;
      continue;
    }
    const auto* datagrams = std::get_if<RelayToClientMessage::Datagrams>(&(**got).value);
    if (datagrams && datagrams->remote_endpoint_id == partner) {
      const std::uint64_t count = datagram_count(datagrams->datagrams);
      counters.received.fetch_add(count, std::memory_order_relaxed);
      partner_window.received.fetch_add(count, std::memory_order_relaxed);
      if (partner_window.waiting.load(std::memory_order_relaxed)) partner_window.wake.cancel();
    }
  }
}

// Closing the sending half ends the reading half's stream once the relay
// answers the close: the reader then returns by itself. Aborting a reader
// instead would cancel a receive that may be completing at the same moment
// on the connection's strand, and Asio 1.81's co_spawn delivers such a
// cancellation through a pointer that the completion has already freed.
asio::awaitable<void> close_sink(RelayClientSink& sink) {
  auto close = sink.close();
  auto closed = co_await std::move(close);
  (void)closed;
}

double seconds_of(Duration duration) { return std::chrono::duration<double>(duration).count(); }

}  // namespace

asio::awaitable<int> run_forward(RelayUrl url, ForwardOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t clients = options.pairs * 2;
  ClientFleet fleet(std::move(url), DnsResolver::Builder().build(executor), clients);
  auto grow = fleet.grow_to(clients, options.dial_parallel, options.dial_timeout,
                            Clock::now() + options.dial_timeout * 4);
  const GrowthTally growth = co_await std::move(grow);
  if (growth.connected != clients) {
    std::fprintf(stderr, "relay-load: %zu of %zu clients connected: %s\n", growth.connected, clients,
                 growth.first_error.c_str());
    co_return 1;
  }

  std::vector<RelayClientStream> streams;
  std::vector<RelayClientSink> sinks;
  std::vector<EndpointId> partners;
  streams.reserve(clients);
  sinks.reserve(clients);
  for (std::size_t i = 0; i < clients; ++i) {
    auto [stream, sink] = std::move(*fleet.slot(i).client).split();
    fleet.slot(i).client.reset();
    streams.push_back(std::move(stream));
    sinks.push_back(std::move(sink));
    partners.push_back(fleet.slot(i ^ 1).id());
  }

  Counters counters;
  const std::size_t segments = std::max<std::size_t>(options.segments, 1);
  const relay::Datagrams datagram(
      std::vector<std::uint8_t>(options.datagram_bytes * segments, 0x5a),
      segments > 1 ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(options.datagram_bytes))
                   : std::nullopt,
      std::nullopt);
  // windows[i]: what client i sent and its partner received.
  std::vector<std::unique_ptr<Window>> windows;
  for (std::size_t i = 0; i < clients; ++i) windows.push_back(std::make_unique<Window>(executor));
  TaskSet<void> receivers;
  TaskSet<void> senders;
  for (std::size_t i = 0; i < clients; ++i) {
    receivers.spawn(executor, receive_loop(streams[i], partners[i], *windows[i ^ 1], counters));
  }
  for (std::size_t i = 0; i < clients; ++i) {
    senders.spawn(executor, send_loop(sinks[i], partners[i], datagram, segments,
                                      std::max<std::size_t>(options.burst, 1), options.max_per_sender,
                                      *windows[i], counters));
  }

  const pid_t self = getpid();
  co_await sleep(options.warmup);
  const Instant window_start = Clock::now();
  const std::uint64_t sent_before = counters.sent.load();
  const std::uint64_t received_before = counters.received.load();
  const auto server_cpu_before = options.server_pid ? cpu_seconds(*options.server_pid) : std::nullopt;
  const auto load_cpu_before = cpu_seconds(self);
  co_await sleep(options.measure);
  const std::uint64_t sent = counters.sent.load() - sent_before;
  const std::uint64_t received = counters.received.load() - received_before;
  const auto server_cpu_after = options.server_pid ? cpu_seconds(*options.server_pid) : std::nullopt;
  const auto load_cpu_after = cpu_seconds(self);
  const double window = seconds_of(Clock::now() - window_start);

  const auto cores = [&](const std::optional<double>& before, const std::optional<double>& after) {
    if (!before || !after || window <= 0) return std::string("-");
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", (*after - *before) / window);
    return std::string(text);
  };
  // Printed before the teardown, which is not part of the figure.
  std::printf(
      "forward pairs=%zu size=%zu segments=%zu burst=%zu seconds=%.2f sent=%llu received=%llu "
      "rate=%.0f sent_rate=%.0f server_cpu=%s load_cpu=%s errors=%llu\n",
      options.pairs, options.datagram_bytes, segments, options.burst, window,
      static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
      window > 0 ? static_cast<double>(received) / window : 0.0,
      window > 0 ? static_cast<double>(sent) / window : 0.0,
      cores(server_cpu_before, server_cpu_after).c_str(), cores(load_cpu_before, load_cpu_after).c_str(),
      static_cast<unsigned long long>(counters.errors.load()));
  std::fflush(stdout);

  // The teardown cancels nothing that may be completing at the same time
  // (see close_sink): the senders stop at the flag, then every client closes
  // its WebSocket and its reader sees the stream end.
  counters.stop.store(true);
  auto drain = senders.join_all();
  auto drained = co_await timeout(kStopGrace, std::move(drain));
  bool clean = drained.has_value();
  if (clean) {
    TaskSet<void> closers;
    for (auto& sink : sinks) closers.spawn(executor, close_sink(sink));
    auto closing = closers.join_all();
    auto closed = co_await timeout(kStopGrace, std::move(closing));
    auto readers = receivers.join_all();
    auto read_out = co_await timeout(kStopGrace, std::move(readers));
    clean = closed.has_value() && read_out.has_value();
  }
  if (!clean) std::fprintf(stderr, "relay-load: the clients did not close within %.0f s\n", seconds_of(kStopGrace));
  if (!counters.first_error.empty()) {
    std::fprintf(stderr, "relay-load: first error: %s\n", counters.first_error.c_str());
  }
  co_return received > 0 ? 0 : 1;
}

}  // namespace varn::relay_load
