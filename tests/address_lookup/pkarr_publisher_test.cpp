// The publisher with its task, publishing into a stand-in relay that the
// test answers by hand: what the packets hold, information that changes
// while a publication is in flight, a retry after a failure, and the end of
// publishing when the publisher goes.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/mpsc.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_publisher.hpp"

namespace varn::address_lookup {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = Result<void, PkarrRelayError>;

// Hands every packet to the test and answers with the outcome the test
// gives it.
struct HandRelay {
  mpsc::Sender<SignedPacket> packets;
  std::shared_ptr<mpsc::Receiver<Outcome>> outcomes;
};

asio::awaitable<Outcome> hand_publish(std::shared_ptr<HandRelay> relay, SignedPacket packet) {
  (void)co_await relay->packets.send(std::move(packet));
  auto outcome = co_await relay->outcomes->recv();
  if (!outcome) co_return fail(PkarrRelayError(PkarrRelayErrorKind::HttpSend));
  co_return std::move(*outcome);
}

SecretKey test_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(42);
  return SecretKey::from_bytes(seed);
}

EndpointData data_with(std::string user_data) {
  EndpointData data;
  data.addrs.insert(RelayUrl::parse("https://relay.example./").value());
  data.addrs.insert(SocketAddr::parse("192.0.2.1:1000").value());
  data.addrs.insert(SocketAddr::parse("192.0.2.2:2000").value());
  data.addrs.insert(SocketAddr::parse("[2001:db8::3]:3000").value());
  data.user_data = std::move(user_data);
  return data;
}

// The TXT texts of a packet, in message order.
std::vector<std::string> texts(const SignedPacket& packet) {
  std::vector<std::string> out;
  for (const auto& record : packet.decoded_message().answers) {
    auto strings = dns_wire::txt_strings(record.rdata);
    EXPECT_TRUE(strings.has_value());
    if (strings) out.push_back(txt_record_text(*strings));
    EXPECT_EQ(dns_wire::name_to_text(record.name), relative_record_name(packet.public_key()));
    EXPECT_EQ(record.ttl, 30u);
  }
  return out;
}

// The publisher and the stand-in relay wait only on each other and on the
// clock: they run on the paused clock, advanced whenever both wait, so the
// schedule's waits are exact.

TEST(PkarrPublisherTest, PublishesChangesInFlightRightAfterAndRetriesAfterAFailure) {
  testing::run_paused([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto [packet_sender, packets] = mpsc::channel<SignedPacket>(8);
    auto [outcomes, outcome_receiver] = mpsc::channel<Outcome>(8);
    auto relay = std::make_shared<HandRelay>(
        HandRelay{std::move(packet_sender), std::make_shared<mpsc::Receiver<Outcome>>(std::move(outcome_receiver))});
    PacketSink sink = [relay](SignedPacket packet) { return hand_publish(relay, std::move(packet)); };
    relay.reset();

    auto publisher = std::make_unique<PkarrPublisher>(test_key(), AddrFilter::relay_only(),
                                                      PublishSettings{30, 300s, "hand relay"}, sink, executor);
    sink = nullptr;
    EXPECT_EQ(publisher->endpoint_id(), test_key().public_key());

    // The default filter keeps the relay alone: no direct address goes out.
    publisher->publish(data_with("one"));
    auto first = co_await testing::bounded(packets.recv());
    if (!first || !*first) co_return;
    EXPECT_EQ(texts(**first), (std::vector<std::string>{"relay=https://relay.example./", "user-data=one"}));

    // A change while the first is in flight waits for it, then goes out at
    // once.
    publisher->publish(data_with("two"));
    co_await sleep(100ms);
    EXPECT_FALSE(packets.try_recv().has_value());
    (void)co_await outcomes.send(Outcome());
    auto second = co_await testing::bounded(packets.recv());
    if (!second || !*second) co_return;
    EXPECT_EQ(texts(**second), (std::vector<std::string>{"relay=https://relay.example./", "user-data=two"}));
    EXPECT_GT((*second)->timestamp(), (*first)->timestamp());

    // A failure: the same information again one second later, newly signed.
    const auto failed_at = Clock::now();
    (void)co_await outcomes.send(Outcome(fail(PkarrRelayError::http_request(503))));
    auto retry = co_await testing::bounded(packets.recv());
    if (!retry || !*retry) co_return;
    EXPECT_EQ(Clock::now() - failed_at, 1s);
    EXPECT_EQ(texts(**retry), texts(**second));
    EXPECT_GT((*retry)->timestamp(), (*second)->timestamp());

    // Dropping the publisher stops its task, and with it the stand-in relay.
    publisher.reset();
    auto after = co_await testing::bounded(packets.recv());
    EXPECT_TRUE(after.has_value() && !after->has_value());
  }());
}

TEST(PkarrPublisherTest, InformationTooLargeToSignIsRetriedWithoutReachingTheRelay) {
  testing::run_paused([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto [packet_sender, packets] = mpsc::channel<SignedPacket>(8);
    auto [outcomes, outcome_receiver] = mpsc::channel<Outcome>(8);
    auto relay = std::make_shared<HandRelay>(
        HandRelay{std::move(packet_sender), std::make_shared<mpsc::Receiver<Outcome>>(std::move(outcome_receiver))});
    PacketSink sink = [relay](SignedPacket packet) { return hand_publish(relay, std::move(packet)); };
    relay.reset();
    PkarrPublisher publisher(test_key(), AddrFilter(), PublishSettings{30, 300s, "hand relay"}, sink, executor);
    sink = nullptr;

    // Far more than 1000 bytes of TXT records: signing fails every time.
    EndpointData big;
    for (std::uint16_t port = 1; port <= 60; ++port) {
      big.addrs.insert(SocketAddr::parse("[2001:db8::1]:" + std::to_string(port)).value());
    }
    publisher.publish(big);
    co_await sleep(1500ms);
    EXPECT_FALSE(packets.try_recv().has_value());

    // A smaller record goes out at once.
    publisher.publish(data_with("small"));
    auto packet = co_await testing::bounded(packets.recv());
    EXPECT_TRUE(packet && *packet);
    (void)co_await outcomes.send(Outcome());
  }());
}

}  // namespace
}  // namespace varn::address_lookup
