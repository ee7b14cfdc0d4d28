/*
 * Runs the pkarr publishing service. `publish` filters an endpoint's addresses and stores the info
 * in a watch channel; a task spawned by the constructor follows that channel. The task asks
 * PublishSchedule when to publish, signs the info and hands the packet to a sink. The builder's
 * sink captures a shared relay client, which therefore lives as long as the sink. The task ends
 * when the channel reports that the publisher's sender is gone.
 */
#include "varn/src/address_lookup/pkarr/pkarr_publisher.hpp"

#include <utility>

#include "runtime/select.hpp"
#include "runtime/trace.hpp"
#include "varn/src/address_lookup/address_lookup_defaults.hpp"
#include "varn/src/address_lookup/address_lookup_services.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_relay_client.hpp"
#include "varn/src/address_lookup/pkarr/publish_schedule.hpp"

namespace varn::address_lookup {

namespace asio = boost::asio;

namespace {

// A deadline that never comes, for a select that waits for a change only.
constexpr Duration kNever = std::chrono::hours(24 * 365);

// Shows milliseconds as fractional seconds: 1500 ms gives "1.500000s", since to_string prints a
// double with six decimals.
std::string seconds_text(Duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count() / 1000.0) + "s";
}

}  // namespace

asio::awaitable<void> publish_task(watch::Receiver<std::optional<EndpointInfo>> infos, SecretKey key,
                                   PublishSettings settings, PacketSink sink) {
  PublishSchedule schedule(settings.republish_interval);
  // The schedule is polled first, so any publication already due runs before the task waits again.
  for (;;) {
    if (auto publication = schedule.poll(Clock::now())) {
      if (publication->reason == PublishSchedule::Reason::InfoChanged) {
        VARN_DEBUG(kLogTarget, "Publish endpoint info to pkarr (info changed)");
      } else {
        VARN_DEBUG(kLogTarget, "Publish endpoint info to pkarr (interval elapsed)");
      }
      VARN_DEBUG(kLogTarget, "Publishing endpoint info to pkarr");
      Result<void, PkarrRelayError> outcome;
      // A signing failure becomes an Encoding relay error with its cause, and counts as a failed
      // attempt, so it is retried like a relay failure.
      auto packet = SignedPacket::sign(publication->info, key, settings.ttl);
      if (packet) {
        outcome = co_await sink(std::move(*packet));
      } else {
        outcome = fail(PkarrRelayError(PkarrRelayErrorKind::Encoding).caused_by(std::move(packet).error()));
      }
      // The returned wait is used only in the warning below; the schedule keeps its own deadline.
      const auto wait = schedule.finished(outcome.has_value(), Clock::now());
      if (outcome) {
        VARN_DEBUG(kLogTarget, "Published endpoint info to pkarr");
      } else {
        VARN_WARN(kLogTarget, "Failed to publish to pkarr", {"err", outcome.error().alternate()},
                  {"url", settings.relay_url}, {"retry_after", seconds_text(wait)},
                  {"failed_attempts", std::to_string(schedule.failed_attempts())});
      }
      continue;
    }
    // With no deadline pending, a year-long wait means only a change wakes the task.
    const auto deadline = schedule.next_deadline().value_or(Clock::now() + kNever);
    // select_biased checks the change branch first, so new info wins when both are ready.
    auto event = co_await select_biased(on::changed(infos), on::deadline(deadline));
    // The deadline fired, so the next loop polls the schedule.
    if (event.index() != 0) continue;
    if (!std::get<0>(event)) co_return;  // the publisher is gone
    // The channel starts at nullopt; only real info reaches the schedule.
    if (auto info = infos.value()) schedule.set_info(std::move(*info));
  }
}

PkarrPublisher::PkarrPublisher(SecretKey key, AddrFilter filter, PublishSettings settings,
                               PacketSink sink, const asio::any_io_executor& executor)
    : PkarrPublisher(key, std::move(filter), std::move(settings), std::move(sink), executor,
                     watch::channel<std::optional<EndpointInfo>>(std::nullopt)) {}

// The channel starts empty; its receiver moves into the task and its sender stays here, so
// destroying the publisher ends the task's watch.
PkarrPublisher::PkarrPublisher(SecretKey key, AddrFilter filter, PublishSettings settings,
                               PacketSink sink, const asio::any_io_executor& executor, Channel channel)
    : endpoint_id_(key.public_key()),
      filter_(std::move(filter)),
      watchable_(std::move(channel.first)),
      task_(spawn(executor, publish_task(std::move(channel.second), key, std::move(settings),
                                         std::move(sink)))) {}

void PkarrPublisher::publish(const EndpointData& data) {
  watchable_.send(EndpointInfo{endpoint_id_, filter_.apply(data)});
}

PkarrPublisherBuilder::PkarrPublisherBuilder()
    : pkarr_relay_(kProductionPkarrRelayUrl), filter_(AddrFilter::relay_only()) {}

PkarrPublisher PkarrPublisherBuilder::build(const SecretKey& key,
                                            const asio::any_io_executor& executor) const {
  VARN_DEBUG(kLogTarget, "creating pkarr publisher that publishes to " + pkarr_relay_);
  auto settings = settings_;
  settings.relay_url = pkarr_relay_;
  auto client = std::make_shared<const PkarrRelayClient>(pkarr_relay_, tls_client_config_, dns_resolver_);
  PacketSink sink = [client](SignedPacket packet) { return client->publish(std::move(packet)); };
  return PkarrPublisher(key, filter_, std::move(settings), std::move(sink), executor);
}

}  // namespace varn::address_lookup
