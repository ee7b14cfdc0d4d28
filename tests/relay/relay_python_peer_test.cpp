// A cross-check of the wire format that does not use our codecs: a Python
// relay client (python3-websockets, PyNaCl, b3sum) authenticates to the relay
// server and exchanges datagrams with our client through it.
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "tests/relay/relay_test_support.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn-base/src/hex.hpp"
#include "varn-relay/src/client.hpp"

namespace varn::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// What the client saw: "ok" or the connect error's text, and the datagram messages the relay
// brought back, in arrival order.
struct Seen {
  std::string connect;
  std::vector<RelayToClientMessage> replies;
};

asio::awaitable<Seen> talk_to(std::string url, PublicKey peer, SecretKey key,
                              std::vector<Datagrams> datagrams) {
  Seen seen;
  const auto resolver = DnsResolver::Builder().build(co_await asio::this_coro::executor);
  const RelayClientBuilder builder(*RelayUrl::parse(url), key, resolver);
  auto op = connect(builder);
  auto client = co_await std::move(op);
  if (!client) {
    // The error text goes into the result so the test's check for "ok" prints why connecting
    // failed.
    seen.connect = client.error().alternate();
    co_return seen;
  }
  seen.connect = "ok";
  for (const auto& datagram : datagrams) {
    EXPECT_TRUE(client->send({ClientToRelayMessage::Datagrams{peer, datagram}}));
  }
  // Waits for the sent messages to be flushed before reading, so the peer can answer both.
  auto flushed = co_await client->flush();
  EXPECT_TRUE(flushed);
  // Reads until there is one reply per datagram sent, skipping messages of other kinds; any empty
  // layer of the nested result, including a read that times out after ten seconds, ends the loop
  // early, and the test's comparison shows what is missing.
  while (seen.replies.size() < datagrams.size()) {
    auto next_op = client->next();
    auto next = co_await timeout(10s, std::move(next_op));
    if (!next || !*next || !**next) break;
    auto message = std::move(***next);
    if (std::holds_alternative<RelayToClientMessage::Datagrams>(message.value)) {
      seen.replies.push_back(std::move(message));
    }
  }
  co_return seen;
}

TEST(RelayPythonPeer, ExchangesDatagramsWithAPeerWrittenWithoutOurCodecs) {
  test::RelayServerProcess server;
  ASSERT_NE(server.port(), 0);
  // stderr is not silenced, so the Python peer's own errors show in the test log.
  test::ChildProcess python({"/usr/bin/python3", VARN_RELAY_TEST_DIR "/python_relay_peer.py",
                             std::to_string(server.port())},
                            false);
  const std::string hello = python.read_line();
  ASSERT_TRUE(hello.starts_with("id ")) << "the Python peer said: " << hello;
  // The peer announces itself as "id ", its 64-character public key, then the protocol name, which
  // is why the key is taken from offset 3.
  ASSERT_TRUE(hello.ends_with(" varn-relay-v2")) << hello;
  auto peer = PublicKey::parse(hello.substr(3, 64));
  ASSERT_TRUE(peer) << hello;

  const SecretKey key = SecretKey::generate();
  const Datagrams single(Bytes{'p', 'i', 'n', 'g'}, std::nullopt, EcnCodepoint::Ce);
  const Datagrams batch(Bytes{1, 2, 3, 4, 5}, std::uint16_t{2}, EcnCodepoint::Ect1);
  const Seen seen = testing::run_async(talk_to(server.url(), *peer, key, {single, batch}));
  ASSERT_EQ(seen.connect, "ok");

  // What the Python peer decoded from the relay's frames.
  const std::string id = key.public_key().to_string();
  // Each line gives the sender's public key, the ECN codepoint as a number (CE is 3, ECT(1) is 1),
  // the segment size with 0 for none, and the payload in hex.
  EXPECT_EQ(python.read_line(), "got " + id + " ecn 3 seg 0 70696e67");
  EXPECT_EQ(python.read_line(), "got " + id + " ecn 1 seg 2 0102030405");

  // What our client decoded from the frames the Python peer encoded.
  auto echo = [&](Bytes contents) {
    // The peer answers each datagram with "echo:" followed by its contents, marked ECT(0) and sent
    // without a segment size.
    Bytes body = {'e', 'c', 'h', 'o', ':'};
    body.insert(body.end(), contents.begin(), contents.end());
    return RelayToClientMessage{RelayToClientMessage::Datagrams{
        *peer, Datagrams(body, std::nullopt, EcnCodepoint::Ect0)}};
  };
  EXPECT_EQ(seen.replies, (std::vector<RelayToClientMessage>{echo({'p', 'i', 'n', 'g'}),
                                                             echo({1, 2, 3, 4, 5})}));
}

}  // namespace
}  // namespace varn::relay
