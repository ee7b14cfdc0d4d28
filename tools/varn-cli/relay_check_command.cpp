/*
 * Implements `varn relay-check` as one coroutine of stages run in order: connect under a timeout,
 * one ping tracked by a PingTracker, then a random datagram addressed to the client's own endpoint
 * id, waiting for the relay to hand it back. Each stage stops at its first failure with a
 * report_error line naming that stage. read_until serves both waits, draining unrelated messages
 * and printing status and health ones as notices.
 */
#include "tools/varn-cli/relay_check_command.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "varn-base/src/random.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/client.hpp"
#include "varn-relay/src/ping_tracker.hpp"

namespace varn::cli {
namespace {

using namespace std::chrono_literals;
using relay::ClientToRelayMessage;
using relay::RelayClient;
using relay::RelayToClientMessage;

// As long as the relay transport gives one connect.
constexpr Duration kConnectTimeout = 10s;
// The five seconds are counted from just before the datagram is sent, not from the end of the
// ping.
constexpr Duration kEchoTimeout = 5s;
// Random probe bytes make an unrelated datagram from ourselves unlikely to pass for the echo.
constexpr std::size_t kProbeLength = 32;

struct RelayCheckOptions {
  std::string url;
  std::optional<std::string> ca;
  std::optional<std::string> proxy;
};

// One decimal place, e.g. 12.34 ms elapsed prints "12.3 ms".
std::string milliseconds(Duration duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms",
                std::chrono::duration<double, std::milli>(duration).count());
  return text;
}

// Reads until `wanted` accepts a message or `deadline` passes. Other
// messages are shown as notices when they are notices, else ignored.
template <class Wanted>
boost::asio::awaitable<std::optional<std::string>> read_until(RelayClient& client, Instant deadline,
                                                              Wanted wanted) {
  for (;;) {
    auto op = client.next();
    // The deadline is absolute, so the whole wait, across any number of skipped messages, is
    // bounded by it rather than each read getting a fresh timeout.
    auto next = co_await timeout_at(deadline, std::move(op));
    // The layers unwrap in turn: the outer optional is the timeout, the next marks the
    // connection's end, and the innermost is the read's own result.
    if (!next) co_return "no answer in time";
    if (!*next) co_return "the relay closed the connection";
    if (!**next) co_return (**next).error().alternate();
    const RelayToClientMessage& message = ***next;
    // nullopt means success; any string is the failure text that the caller prefixes with its
    // stage.
    if (wanted(message)) co_return std::nullopt;
    if (const auto* status = std::get_if<RelayToClientMessage::Status>(&message.value)) {
      std::printf("notice: %s\n", status->status.to_string().c_str());
    } else if (const auto* health = std::get_if<RelayToClientMessage::Health>(&message.value)) {
      std::printf("notice: %s\n", health->problem.c_str());
    }
  }
}

boost::asio::awaitable<int> relay_check_main(RelayUrl url, RelayCheckOptions options) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // The relay's host is always resolved through the system's name servers; this command takes no
  // --server.
  const DnsResolver resolver = DnsResolver::Builder().use_system_defaults(true).build(executor);
  // A fresh key on each run means the relay sees a new endpoint each time.
  const SecretKey key = SecretKey::generate();
  relay::RelayClientBuilder builder(url, key, resolver);
  builder.tls_config(TlsClientConfig{options.ca});
  if (options.proxy) builder.proxy_url(*options.proxy);
  std::printf("relay: %s\nendpoint: %s\n", url.as_str().c_str(), key.public_key().fmt_short().c_str());

  // Timing starts before relay::connect, so the printed time covers all of it.
  const Instant connect_start = Clock::now();
  auto connect_op = relay::connect(builder);
  auto connected = co_await timeout(kConnectTimeout, std::move(connect_op));
  // The message text hard-codes 10 s, so it must follow kConnectTimeout if that changes.
  if (!connected) co_return report_error("relay-check", "no connection within 10 s");
  if (!*connected) co_return report_error("relay-check", connected->error().alternate());
  RelayClient client = std::move(**connected);
  std::printf("connected: protocol %s, authenticated by %s, in %s (local address %s)\n",
              std::string(relay::to_string(client.version())).c_str(),
              std::string(relay::to_string(client.auth_method())).c_str(),
              milliseconds(Clock::now() - connect_start).c_str(),
              client.local_addr().to_string().c_str());

  relay::PingTracker tracker;
  const auto ping = tracker.new_ping();
  // Send and flush fail separately; either failure ends the check under the "ping:" label.
  if (auto sent = client.send({ClientToRelayMessage::Ping{ping}}); !sent) {
    co_return report_error("relay-check", "ping: " + sent.error().alternate());
  }
  auto flushed = co_await client.flush();
  if (!flushed) co_return report_error("relay-check", "ping: " + flushed.error().alternate());
  // The deadline comes from the tracker after new_ping, and only a pong whose data the tracker
  // accepts ends the wait, so a stray pong is skipped.
  auto pong_wait = read_until(client, *tracker.deadline(), [&](const RelayToClientMessage& message) {
    const auto* pong = std::get_if<RelayToClientMessage::Pong>(&message.value);
    return pong && tracker.pong_received(pong->data);
  });
  if (auto failure = co_await std::move(pong_wait)) {
    co_return report_error("relay-check", "ping: " + *failure);
  }
  std::printf("ping: round trip %s\n", milliseconds(*tracker.last_rtt()).c_str());

  std::vector<std::uint8_t> probe(kProbeLength);
  random_fill(probe);
  const relay::Datagrams datagram(probe);
  const EndpointId self = key.public_key();
  const Instant echo_start = Clock::now();
  if (auto sent = client.send({ClientToRelayMessage::Datagrams{self, datagram}}); !sent) {
    co_return report_error("relay-check", "datagram: " + sent.error().alternate());
  }
  flushed = co_await client.flush();
  if (!flushed) co_return report_error("relay-check", "datagram: " + flushed.error().alternate());
  // Only a datagram from our own id carrying exactly the probe bytes ends the wait; anything else
  // is drained as in the ping stage.
  auto echo_wait = read_until(client, echo_start + kEchoTimeout, [&](const RelayToClientMessage& message) {
    const auto* got = std::get_if<RelayToClientMessage::Datagrams>(&message.value);
    return got && got->remote_endpoint_id == self && got->datagrams == datagram;
  });
  if (auto failure = co_await std::move(echo_wait)) {
    co_return report_error("relay-check", "datagram to ourselves: " + *failure);
  }
  // The printed time runs from echo_start, so it includes the send and flush as well as the trip
  // through the relay.
  std::printf("datagram: %zu bytes to ourselves came back through the relay in %s\n", kProbeLength,
              milliseconds(Clock::now() - echo_start).c_str());
  // The close result is ignored because the check has already passed by this point.
  auto closed = co_await client.close();
  (void)closed;
  std::printf("ok\n");
  co_return kExitOk;
}

int run_relay_check(const RelayCheckOptions& options) {
  auto url = RelayUrl::parse(options.url);
  if (!url) {
    return report_error("relay-check", "\"" + options.url + "\" is not a relay URL: " + url.error().to_string(),
                        kExitUsage);
  }
  if (auto ca = check_file_option("--ca", options.ca); !ca) return report_error("relay-check", ca.error(), kExitUsage);
  auto runtime = Runtime::build(1);
  if (!runtime) return report_error("relay-check", runtime.error().to_string());
  // `options` is copied into the coroutine, so it owns its --ca and --proxy strings while it runs.
  return runtime->block_on(relay_check_main(*url, options));
}

}  // namespace

void add_relay_check_command(CLI::App& root, CommandRun& chosen) {
  auto options = std::make_shared<RelayCheckOptions>();
  CLI::App* command = root.add_subcommand(
      "relay-check", "Dial and authenticate to a relay, ping it and send a datagram through it to ourselves");
  command->add_option("url", options->url, "The relay URL, e.g. https://relay.example/")->required();
  command->add_option("--ca", options->ca, "PEM roots to check the relay's certificate (default: the system's)");
  command->add_option("--proxy", options->proxy, "An http:// or https:// proxy, optionally with user:password@");
  command->callback([&chosen, options] { chosen = [options] { return run_relay_check(*options); }; });
}

}  // namespace varn::cli
