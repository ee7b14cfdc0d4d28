/*
 * Runs the hold ramp. Each step grows a ClientFleet to the step's target, pings every connected
 * client through a pool of worker coroutines, and prints one key=value line for the step. The
 * workers share one PingRound: they claim fleet indices from its atomic counter and record round
 * trips or failures under its mutex, so a round is joined in full before its results are read. The
 * first check that fails names a step's reason, and the first step that fails ends the ramp. The
 * server's RSS is sampled before the first dial and again after each step's pings.
 */
#include "tools/relay-load/hold_load.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/task_set.hpp"
#include "tools/relay-load/client_fleet.hpp"
#include "tools/relay-load/proc_stats.hpp"
#include "varn-base/src/random.hpp"
#include "varn-relay/src/protos/relay.hpp"

namespace varn::relay_load {

namespace asio = boost::asio;
using relay::ClientToRelayMessage;
using relay::RelayClient;
using relay::RelayToClientMessage;

namespace {

// Fractional milliseconds, so a round trip under one millisecond is not truncated to zero.
double to_ms(Duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }
double to_seconds(Duration duration) { return std::chrono::duration<double>(duration).count(); }

// The round trip of one ping, or why it has none.
using PingOutcome = std::variant<Duration, std::string>;

// A ping that runs out of time cancels a pending flush or receive. Should
// the relay's answer complete that receive at the same moment, Asio 1.81's
// co_spawn may deliver the cancellation through freed memory (see
// forward_load.cpp): a risk taken on the failure path only, where the step
// has failed already.
asio::awaitable<PingOutcome> ping_once(RelayClient& client, Duration deadline) {
  // The random payload tells this ping's Pong apart from any other Pong the client reads.
  relay::PingData data{};
  random_fill(data);
  const Instant sent_at = Clock::now();
  // Flushing and reading share this one instant, so the deadline covers both and is counted from
  // this ping's own send.
  const Instant give_up = sent_at + deadline;
  if (auto sent = client.send({ClientToRelayMessage::Ping{data}}); !sent) {
    co_return "ping: " + sent.error().alternate();
  }
  auto flush = client.flush();
  auto flushed = co_await timeout_at(give_up, std::move(flush));
  if (!flushed) co_return std::string("ping not written within the deadline");
  if (!*flushed) co_return "ping: " + flushed->error().alternate();
  // Any message other than the matching Pong is read and dropped. The loop ends only on that Pong,
  // a timeout, a close or a read error.
  for (;;) {
    auto next = client.next();
    // got has three layers: it is empty on timeout, its next result is empty when the relay
    // closed, and that result holds an error when the read failed.
    auto got = co_await timeout_at(give_up, std::move(next));
    if (!got) co_return std::string("no pong within the deadline");
    if (!*got) co_return std::string("the relay closed the connection");
    if (!**got) co_return "reading: " + (**got).error().alternate();
    const RelayToClientMessage& message = ***got;
    const auto* pong = std::get_if<RelayToClientMessage::Pong>(&message.value);
    if (pong && pong->data == data) co_return Clock::now() - sent_at;
  }
}

// Shared by all workers of one round. next hands out each fleet index below end once, and the
// mutex guards rtts_ms, failed and first_error.
struct PingRound {
  std::size_t end = 0;
  Duration deadline{};
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::vector<double> rtts_ms;
  std::size_t failed = 0;
  std::string first_error;
};

asio::awaitable<void> ping_worker(ClientFleet& fleet, PingRound& round) {
  for (;;) {
    const std::size_t index = round.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= round.end) co_return;
    auto& slot = fleet.slot(index);
    // An empty slot is skipped and counts neither as a pong nor as a failure.
    if (!slot.client) continue;
    auto ping = ping_once(*slot.client, round.deadline);
    const PingOutcome outcome = co_await std::move(ping);
    // Taken only after the ping's co_await and released at the end of the iteration, so no worker
    // suspends while holding it.
    std::lock_guard lock(round.mutex);
    if (const auto* rtt = std::get_if<Duration>(&outcome)) {
      round.rtts_ms.push_back(to_ms(*rtt));
    } else {
      ++round.failed;
      // Only the first failure's text is kept, for the step's reason.
      if (round.first_error.empty()) round.first_error = std::get<std::string>(outcome);
    }
  }
}

// Pings every connected client of the fleet, `parallel` at a time.
asio::awaitable<void> ping_all(ClientFleet& fleet, PingRound& round, std::size_t parallel) {
  round.end = fleet.size();
  const auto executor = co_await asio::this_coro::executor;
  // There are never more workers than clients, and always at least one. With parallel 10000 and
  // 1000 clients, 1000 workers take one index each. With an empty fleet, a single worker returns
  // at once.
  const std::size_t workers = std::min(std::max<std::size_t>(parallel, 1), std::max<std::size_t>(round.end, 1));
  TaskSet<void> tasks;
  for (std::size_t i = 0; i < workers; ++i) tasks.spawn(executor, ping_worker(fleet, round));
  (void)co_await tasks.join_all();
}

// A dash stands for a figure /proc did not give, so it is never read as zero.
std::string kib_or_dash(std::optional<long> kib) { return kib ? std::to_string(*kib) : "-"; }

// Double quotes would end the field in the report: shown as single ones.
std::string quoted(std::string text) {
  std::replace(text.begin(), text.end(), '"', '\'');
  // Newlines become spaces, so the step's report stays on one line.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return "\"" + text + "\"";
}

}  // namespace

asio::awaitable<int> run_hold(RelayUrl url, HoldOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  // One instant for the whole ramp. It is checked before each step and passed to grow_to, which
  // stops starting dials past it.
  const Instant deadline = Clock::now() + options.time_limit;
  const auto resolver = DnsResolver::Builder().build(executor);
  ClientFleet fleet(std::move(url), resolver, options.max_clients);
  const auto server_rss = [&]() -> std::optional<long> {
    if (!options.server_pid) return std::nullopt;
    return resident_kib(*options.server_pid);
  };

  const std::optional<long> idle_rss = server_rss();
  std::printf("server_rss_idle_kib=%s\n", kib_or_dash(idle_rss).c_str());
  std::fflush(stdout);

  std::size_t held = 0;
  std::optional<long> held_rss;
  std::size_t tried = 0;
  const std::size_t step = std::max<std::size_t>(options.step, 1);
  // Targets run step, 2 step, ... and end at max_clients. Step 1000 with max 2500 gives 1000,
  // 2000, 2500. The loop also stops when the fleet already holds the next target.
  for (std::size_t target = std::min(step, options.max_clients); target > fleet.size();
       target = std::min(target + step, options.max_clients)) {
    tried = target;
    std::string reason;
    // Past the limit the step is still reported, with no dial and no ping, so its line shows
    // held=no.
    if (Clock::now() >= deadline) {
      reason = "time limit reached before the step";
    }
    GrowthTally growth;
    if (reason.empty()) {
      auto grow = fleet.grow_to(target, options.dial_parallel, options.dial_timeout, deadline);
      growth = co_await std::move(grow);
    }
    PingRound round;
    round.deadline = options.ping_deadline;
    if (reason.empty()) {
      auto pings = ping_all(fleet, round, options.ping_parallel);
      co_await std::move(pings);
    }
    const std::size_t connected = fleet.connected();
    const std::size_t pongs = round.rtts_ms.size();
    // The first failing check names the reason, in this order: dials cut off by the time limit,
    // then clients not connected, then pings not answered.
    if (reason.empty()) {
      if (growth.skipped != 0) {
        reason = "time limit reached while dialling (" + std::to_string(growth.skipped) + " not dialled)";
      } else if (connected != target) {
        reason = "dial: " + growth.first_error;
      } else if (pongs != target) {
        reason = "ping: " + round.first_error;
      }
    }
    const bool step_held = reason.empty();
    // Sampled after the pings, while the step's clients are connected and idle.
    const std::optional<long> rss = server_rss();
    const double p50 = percentile(round.rtts_ms, 50);
    const double p99 = percentile(round.rtts_ms, 99);
    const double max = round.rtts_ms.empty() ? 0 : round.rtts_ms.back();
    std::printf(
        "step clients=%zu connected=%zu dial_failures=%zu dial_seconds=%.2f pongs=%zu "
        "ping_failures=%zu rtt_p50_ms=%.2f rtt_p99_ms=%.2f rtt_max_ms=%.2f server_rss_kib=%s "
        "load_rss_kib=%s held=%s",
        target, connected, growth.failed, to_seconds(growth.elapsed), pongs, round.failed, p50, p99,
        max, kib_or_dash(rss).c_str(), kib_or_dash(resident_kib(getpid())).c_str(),
        step_held ? "yes" : "no");
    if (!step_held) std::printf(" reason=%s", quoted(reason).c_str());
    std::printf("\n");
    std::fflush(stdout);
    if (!step_held) break;
    // held and held_rss keep the last step that held, for the summary line.
    held = target;
    held_rss = rss;
    if (target == options.max_clients) break;
  }
  std::printf("held=%zu tried=%zu server_rss_idle_kib=%s server_rss_held_kib=%s\n", held, tried,
              kib_or_dash(idle_rss).c_str(), kib_or_dash(held_rss).c_str());
  std::fflush(stdout);
  co_return held > 0 ? 0 : 1;
}

}  // namespace varn::relay_load
