// The combinator over fake services: what a resolve yields when services
// answer, fail, stay silent or are missing, how results arrive from services
// fed by tasks, and what every service is given to publish.
#include "varn/src/address_lookup/address_lookup_services.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/trace_capture.hpp"
#include "tests/runtime/async_test_support.hpp"

namespace varn::address_lookup {
namespace {

EndpointId test_id(std::uint8_t fill) {
  std::array<std::uint8_t, SecretKey::kLength> seed{};
  seed.fill(fill);
  return SecretKey::from_bytes(seed).public_key();
}

const EndpointId kId = test_id(3);

Item item_from(std::string_view provenance, std::string_view relay_url) {
  return Item{EndpointInfo{kId, {{*RelayUrl::parse(relay_url)}, std::nullopt}}, provenance, std::nullopt};
}

ServiceResult failure_of(std::string_view provenance) {
  return fail(Error(provenance, AnyError::from_message("unreachable")));
}

// Records what it is given to publish (into a log shared with other fakes,
// to see the order) and answers every resolve in a fixed way.
class FakeService final : public AddressLookup {
 public:
  enum class Mode { NoStream, List, Channel };

  FakeService(std::string_view name, Mode mode, std::vector<ServiceResult> results = {},
              std::shared_ptr<std::vector<std::string>> log = nullptr)
      : name_(name), mode_(mode), results_(std::move(results)), log_(std::move(log)) {}

  void publish(const EndpointData& data) override {
    // Records a copy under `mutex_` and appends this fake's name to the shared log, so that fakes
    // sharing one log show the order in which the combinator called them.
    std::lock_guard lock(mutex_);
    published_.push_back(data);
    if (log_) log_->emplace_back(name_);
  }

  std::optional<ServiceStream> resolve(const EndpointId& endpoint_id) override {
    // Every test resolves `kId`, so a resolve for any other id means the combinator passed on the
    // wrong id.
    EXPECT_EQ(endpoint_id, kId);
    switch (mode_) {
      case Mode::NoStream: return std::nullopt;
      case Mode::List: return ServiceStream::of(results_);
      case Mode::Channel: {
        // Each Channel-mode resolve makes a new channel holding up to 4 results. It stores the new
        // sender in place of the one before, so only the latest stream can be fed, and the
        // combinator's stream gets the receiver.
        auto [sender, receiver] = mpsc::channel<ServiceResult>(4);
        std::lock_guard lock(mutex_);
        sender_.emplace(std::move(sender));
        return ServiceStream::from_channel(std::move(receiver));
      }
    }
    // Reached only if `mode_` holds a value outside the enum; it keeps every path returning.
    return std::nullopt;
  }

  std::vector<EndpointData> published() const {
    std::lock_guard lock(mutex_);
    return published_;
  }
  // The feeding end of the last resolve's stream (Channel mode).
  std::optional<mpsc::Sender<ServiceResult>> take_sender() {
    std::lock_guard lock(mutex_);
    // Moving out of an optional leaves it engaged with a moved-from sender. The reset that follows
    // makes a second call return nullopt instead.
    auto out = std::move(sender_);
    sender_.reset();
    return out;
  }

 private:
  std::string name_;
  Mode mode_;
  std::vector<ServiceResult> results_;
  std::shared_ptr<std::vector<std::string>> log_;
  mutable std::mutex mutex_;
  std::vector<EndpointData> published_;
  std::optional<mpsc::Sender<ServiceResult>> sender_;
};

using Mode = FakeService::Mode;

// Everything a stream of ready sources yields, up to its end.
std::vector<ResolveResult> drain_ready(ResolveStream& stream) {
  // Only ready results are collected. A service whose stream needs a task to feed it would make
  // this report a failure rather than wait.
  std::vector<ResolveResult> out;
  for (;;) {
    // `try_next` has two layers. An empty outer optional means nothing is ready yet. An empty
    // inner one means the stream has ended.
    auto next = stream.try_next();
    if (!next) {
      ADD_FAILURE() << "a stream over ready services was not ready";
      return out;
    }
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

// One line of text per result, so that results from several services can be sorted and compared
// whatever their interleaving.
std::string describe(const ResolveResult& result) {
  if (result) return "item from " + std::string(result->provenance);
  return "error: " + result.error().to_string();
}

TEST(AddressLookupServicesResolve, WithoutServicesYieldsOneNoServiceConfigured) {
  AddressLookupServices services;
  auto stream = services.resolve(kId);
  auto results = drain_ready(stream);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0]);
  const auto* error = results[0].error().as<AddressLookupError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), AddressLookupErrorKind::NoServiceConfigured);
  EXPECT_EQ(error->to_string(), "No address lookup configured");
  // Ended for good.
  auto after = stream.try_next();
  // The outer optional is engaged (ready) and the inner one is empty, so the stream has ended
  // rather than being merely idle.
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// One fake service per entry: its name, how it answers a resolve, and what a List-mode stream
// replays.
struct FakeSpec {
  std::string_view name;
  Mode mode;
  std::vector<ServiceResult> results;
};

struct MergeCase {
  const char* name;
  std::vector<FakeSpec> services;
  // What the services yield, whatever the interleaving: sorted descriptions.
  std::vector<std::string> passed_on;
  // The service failures a final NoResults must list; nullopt: no NoResults.
  std::optional<std::vector<std::string>> no_results_lists;
};

TEST(AddressLookupServicesResolve, MergesEveryServiceAndEndsWithNoResultsOnlyWithoutItems) {
  // With "services end silently or offer no stream", nothing passes on, yet a NoResults listing no
  // failures still ends the stream. With "an item then a failure", the single item is enough to
  // suppress NoResults.
  const std::vector<MergeCase> cases = {
      {"every service fails",
       {{"a", Mode::List, {failure_of("a")}}, {"b", Mode::List, {failure_of("b")}}},
       {"error: Service 'a' failed", "error: Service 'b' failed"},
       std::vector<std::string>{"Service 'a' failed", "Service 'b' failed"}},
      {"an item then a failure",
       {{"a", Mode::List, {item_from("a", "https://a.example"), failure_of("a")}}},
       {"error: Service 'a' failed", "item from a"},
       std::nullopt},
      {"one service fails, another answers",
       {{"a", Mode::List, {failure_of("a")}}, {"b", Mode::List, {item_from("b", "https://b.example")}}},
       {"error: Service 'a' failed", "item from b"},
       std::nullopt},
      {"services end silently or offer no stream",
       {{"a", Mode::NoStream, {}}, {"b", Mode::List, {}}},
       {},
       std::vector<std::string>{}},
      {"only services that do not resolve", {{"a", Mode::NoStream, {}}}, {}, std::vector<std::string>{}},
      {"many items from many services",
       {{"a", Mode::List, {item_from("a", "https://a.example"), item_from("a", "https://c.example")}},
        {"b", Mode::List, {item_from("b", "https://b.example")}}},
       {"item from a", "item from a", "item from b"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressLookupServices services;
    for (const auto& spec : c.services)
      services.add(std::make_shared<FakeService>(spec.name, spec.mode, spec.results));
    auto stream = services.resolve(kId);
    auto results = drain_ready(stream);

    std::optional<ResolveResult> final_error;
    // The combinator's own NoResults is an `AddressLookupError`, while failures passed on from
    // services are `Error`. The type of the last result is what splits the final NoResults from
    // the rest.
    if (!results.empty() && !results.back() && results.back().error().as<AddressLookupError>()) {
      final_error.emplace(std::move(results.back()));
      results.pop_back();
    }
    std::vector<std::string> seen;
    std::vector<std::string> errors_in_order;
    for (const auto& result : results) {
      seen.push_back(describe(result));
      if (!result) {
        // Service failures must keep their own error type rather than being wrapped into the
        // combinator's.
        ASSERT_NE(result.error().as<Error>(), nullptr) << "service failures pass on as they came";
        // Arrival order is kept here because NoResults must list failures in the order they were
        // passed on. `seen` is sorted below, so it cannot serve for this.
        errors_in_order.push_back(result.error().to_string());
      }
    }
    // Which service's results come first is not fixed, so the texts are compared sorted, as the
    // case lists them.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.passed_on);

    if (!c.no_results_lists) {
      // The streamed message is evaluated only when the check fails, and then `final_error` is
      // engaged, so the dereference is reached only when it holds a value.
      EXPECT_FALSE(final_error) << describe(*final_error);
      continue;
    }
    ASSERT_TRUE(final_error);
    const auto* no_results = final_error->error().as<AddressLookupError>();
    EXPECT_EQ(no_results->kind(), AddressLookupErrorKind::NoResults);
    std::vector<std::string> listed;
    std::string expected_text = "All address lookup services failed or produced no results";
    for (const auto& error : no_results->errors()) listed.push_back(error.to_string());
    // Listed in the order they were passed on, each on its own indented line.
    EXPECT_EQ(listed, errors_in_order);
    // For "every service fails" this builds the header followed by "\n    Service 'a' failed\n
    // Service 'b' failed", in the order the failures arrived.
    for (const auto& text : errors_in_order) expected_text += "\n    " + text;
    EXPECT_EQ(no_results->to_string(), expected_text);
    // The listed failures are sorted only after their order has been checked, because the case
    // states them sorted.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, *c.no_results_lists);
  }
}

TEST(AddressLookupServicesResolve, LogsEveryServiceFailure) {
  // Captures log records at Debug level and above for the rest of the test. `once` then demands
  // exactly one matching record under `kLogTarget`.
  trace::ScopedCapture capture(trace::Level::Debug);
  AddressLookupServices services;
  services.add(std::make_shared<FakeService>("flaky", Mode::List, std::vector<ServiceResult>{failure_of("flaky")}));
  auto stream = services.resolve(kId);
  drain_ready(stream);
  EXPECT_TRUE(capture->once(kLogTarget, "address lookup error: Service 'flaky' failed"));
}

TEST(AddressLookupServicesResolve, DroppingTheStreamDropsTheServiceStreams) {
  AddressLookupServices services;
  auto service = std::make_shared<FakeService>("a", Mode::Channel);
  services.add(service);
  std::optional<mpsc::Sender<ServiceResult>> sender;
  {
    auto stream = services.resolve(kId);
    sender = service->take_sender();
    ASSERT_TRUE(sender);
    // The stream is still alive, so the 4-slot channel accepts the item without anyone reading it.
    auto accepted = sender->try_send(item_from("a", "https://a.example"));
    EXPECT_TRUE(accepted);
  }
  // The resolve stream was destroyed at the end of the block, taking the receiver with it. A
  // further send must fail with Closed rather than fill the buffer.
  auto refused = sender->try_send(item_from("a", "https://a.example"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ChannelErrorKind::Closed);
}

boost::asio::awaitable<void> send_later(mpsc::Sender<ServiceResult> sender, ServiceResult result) {
  // Sleeps before the awaited send, so the consumer is already waiting on `stream.next()` when the
  // result arrives.
  co_await sleep(std::chrono::milliseconds(30));
  auto sent = co_await sender.send(std::move(result));
  EXPECT_TRUE(sent);
}

// Services fed by tasks: results arrive whenever their service sends them,
// a silent service holds nobody up, and a waiting consumer wakes.
TEST(AddressLookupServicesResolve, DeliversResultsAsServicesProduceThem) {
  auto slow = std::make_shared<FakeService>("slow", Mode::Channel);
  auto fast = std::make_shared<FakeService>("fast", Mode::Channel);
  AddressLookupServices services;
  services.add(slow);
  services.add(fast);

  const bool finished = testing::run_async([&]() -> boost::asio::awaitable<bool> {
    auto stream = services.resolve(kId);
    auto slow_sender = slow->take_sender();
    auto fast_sender = fast->take_sender();
    EXPECT_TRUE(slow_sender && fast_sender);
    if (!slow_sender || !fast_sender) co_return false;

    // Nothing yet: a timer wins the select, and takes nothing from the stream.
    auto idle = co_await select_biased(on::next(stream), on::sleep(std::chrono::milliseconds(20)));
    EXPECT_EQ(idle.index(), 1u);

    EXPECT_TRUE(fast_sender->try_send(item_from("fast", "https://fast.example")));
    // Dropping the sender ends the fast service's stream, leaving only the slow service open.
    fast_sender.reset();
    // Three layers are unwrapped in turn: the bounded wait's own result, whether the stream
    // yielded anything, and the `Result`.
    auto first = co_await testing::bounded(stream.next());
    EXPECT_TRUE(first && *first && **first);
    if (first && *first && **first) {
      EXPECT_EQ((**first)->provenance, "fast");
    }

    // The slow service answers from its own task while the consumer waits.
    auto feeder = spawn(send_later(std::move(*slow_sender), failure_of("slow")));
    // `*slow_sender` was moved into the task, so this only empties the moved-from optional. The
    // task's copy still decides when the slow stream ends.
    slow_sender.reset();
    auto second = co_await testing::bounded(stream.next());
    EXPECT_TRUE(second && *second && !**second);
    if (second && *second && !**second) {
      EXPECT_EQ((**second).error().to_string(), "Service 'slow' failed");
    }

    // Both ended; an item was produced, so no NoResults follows.
    auto end = co_await testing::bounded(stream.next());
    // The stream has ended with no NoResults, because the fast service produced an item.
    EXPECT_TRUE(end && !*end);
    // Joining waits for the feeder's own EXPECT on its send before the test returns.
    auto joined = co_await feeder.join();
    EXPECT_TRUE(joined);
    co_return true;
  }());
  EXPECT_TRUE(finished);
}

TEST(AddressLookupServicesPublish, FiltersOnceAndHandsEveryServiceTheSameDataInOrder) {
  // One relay plus an IPv4 and an IPv6 direct address, with a user string, so the relay-only
  // filter has something to drop.
  const EndpointData data{{*RelayUrl::parse("https://relay.example"), *SocketAddr::parse("192.0.2.1:7842"),
                           *SocketAddr::parse("[2001:db8::1]:7842")},
                          std::string("user")};
  // What the relay-only filter should keep from `data`: the relay and the user string, without the
  // direct addresses.
  const EndpointData relay_only{{*RelayUrl::parse("https://relay.example")}, std::string("user")};

  struct Case {
    const char* name;
    AddrFilter filter;
    EndpointData expected;
  };
  const std::vector<Case> cases = {
      {"relay-only filter", AddrFilter::relay_only(), relay_only},
      {"no filter", AddrFilter(), data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<std::vector<std::string>>();
    auto first = std::make_shared<FakeService>("first", Mode::NoStream, std::vector<ServiceResult>{}, log);
    auto second = std::make_shared<FakeService>("second", Mode::NoStream, std::vector<ServiceResult>{}, log);
    AddressLookupServices services(c.filter);
    services.add(first);
    services.add(second);
    // `last_data` stays empty until the first publish.
    EXPECT_FALSE(services.last_data());

    services.publish(data);
    // Services are handed the data in the order they were added, and each is called once.
    EXPECT_EQ(*log, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(first->published(), std::vector<EndpointData>{c.expected});
    EXPECT_EQ(second->published(), std::vector<EndpointData>{c.expected});
    // The combinator keeps the filtered data, not what it was given.
    EXPECT_EQ(services.last_data(), c.expected);
  }
}

}  // namespace
}  // namespace varn::address_lookup
