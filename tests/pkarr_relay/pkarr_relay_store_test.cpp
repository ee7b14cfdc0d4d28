// The pkarr relay's store answering DNS queries, without sockets: which
// names it answers, refuses or denies, letter case, query types, and the
// truncation that sends a UDP client to TCP.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/pkarr-relay/packet_store.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"

namespace varn::pkarr_relay {
namespace {

namespace wire = address_lookup::dns_wire;
using address_lookup::SignedPacket;

// Any type other than TXT; asked under the record's own name it must give an empty success, not an
// error.
constexpr std::uint16_t kTypeA = 1;
// The EDNS OPT pseudo-record type; its class field carries the largest UDP payload the client
// takes, which is how 1232 is advertised below.
constexpr std::uint16_t kTypeOpt = 41;

// All 32 bytes are set to `seed`, so each seed gives one fixed key and different seeds give
// different keys.
SecretKey key_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return SecretKey::from_bytes(bytes);
}

// Casting to unsigned char keeps std::toupper defined for bytes above 127.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A store under "relay.test" holding one packet of `key`: a relay, `user_data`
// and as many direct addresses as asked.
PacketStore store_with(const SecretKey& key, std::string user_data, std::uint16_t direct_addrs = 0) {
  PacketStore store("relay.test");
  EndpointInfo info{key.public_key(), {}};
  // Ports 1 to `direct_addrs` keep the addresses distinct so none collapse in the set; with 0 the
  // loop adds none.
  for (std::uint16_t port = 1; port <= direct_addrs; ++port) {
    info.data.addrs.insert(SocketAddr::parse("[2001:db8::1]:" + std::to_string(port)).value());
  }
  info.data.addrs.insert(RelayUrl::parse("https://relay.example./").value());
  info.data.user_data = std::move(user_data);
  // The 45 reappears as the TTL of every answer record, checked in the first test.
  const auto packet = SignedPacket::sign(info, key, 45).value();
  const auto payload = packet.relay_payload();
  const auto path = "/pkarr/" + key.public_key().to_z32();
  EXPECT_EQ(store.put(path, payload).status, 204u);
  return store;
}

// Builds one class IN question with id 0x1234; the default flags set only the recursion-desired
// bit, and `edns` adds an OPT record offering 1232 bytes.
std::vector<std::uint8_t> query(const std::string& name, std::uint16_t type, bool edns = false,
                                std::uint16_t flags = 0x0100) {
  wire::Message message;
  message.id = 0x1234;
  message.flags = flags;
  message.questions.push_back({wire::name_from_text(name).value(), type, wire::kClassIn});
  if (edns) {
    wire::Record opt;
    opt.type = kTypeOpt;
    opt.klass = 1232;
    message.additionals.push_back(opt);
  }
  return wire::encode(message).value();
}

// A missing answer fails the test and yields an empty message, so the caller's checks fail instead
// of dereferencing nothing.
wire::Message answer(const PacketStore& store, const std::vector<std::uint8_t>& bytes, Transport transport) {
  const auto answered = store.answer_dns(bytes, transport);
  EXPECT_TRUE(answered.has_value());
  return answered ? wire::decode(*answered).value() : wire::Message{};
}

TEST(PkarrRelayStoreTest, NamesAreAnsweredDeniedOrRefusedByWhereTheyLie) {
  const auto key = key_from(41);
  const auto store = store_with(key, "hi");
  const auto name = address_lookup::record_name(key.public_key(), "relay.test");
  struct Case {
    const char* what;
    std::string name;
    std::uint16_t type;
    int rcode;
    std::size_t answers;
  };
  // Rcode 0 is NOERROR, 3 NXDOMAIN and 5 REFUSED: names under the origin get an answer or a
  // denial, names outside it are refused. The record gives two TXT answers, for the relay and the
  // user data.
  const std::vector<Case> cases{
      {"the record", name, wire::kTypeTxt, 0, 2},
      {"the record in other letter case", upper(name), wire::kTypeTxt, 0, 2},
      {"another type of the record's name", name, kTypeA, 0, 0},
      {"a key with nothing stored", address_lookup::record_name(key_from(42).public_key(), "relay.test"),
       wire::kTypeTxt, 3, 0},
      {"a name under the origin that is no record", "www.relay.test", wire::kTypeTxt, 3, 0},
      {"the origin itself", "relay.test", wire::kTypeTxt, 3, 0},
      {"a name outside the origin", "_varn." + key.public_key().to_z32() + ".other.test", wire::kTypeTxt, 5, 0},
  };
  for (const auto& c : cases) {
    const auto message = answer(store, query(c.name, c.type), Transport::Udp);
    EXPECT_EQ(message.id, 0x1234) << c.what;
    EXPECT_NE(message.flags & wire::kFlagResponse, 0) << c.what;
    // The rcode is the low four bits of the flags.
    EXPECT_EQ(message.flags & 0xF, c.rcode) << c.what;
    ASSERT_EQ(message.answers.size(), c.answers) << c.what;
    for (const auto& record : message.answers) {
      // Named as asked, with the packet's TTL.
      EXPECT_EQ(wire::name_to_text(record.name), c.name) << c.what;
      EXPECT_EQ(record.ttl, 45u) << c.what;
    }
  }
}

TEST(PkarrRelayStoreTest, UdpAnswersTooLongAreTruncatedUnlessTheClientTakesMore) {
  const auto key = key_from(43);
  // About 900 bytes of answer.
  const auto store = store_with(key, std::string(200, 'u'), 10);
  const auto name = address_lookup::record_name(key.public_key(), "relay.test");
  constexpr std::uint16_t kTruncated = 0x0200;

  // Without EDNS the reply keeps only its header and question, with TC set, telling the client to
  // ask again over TCP.
  const auto udp = answer(store, query(name, wire::kTypeTxt), Transport::Udp);
  EXPECT_NE(udp.flags & kTruncated, 0);
  EXPECT_TRUE(udp.answers.empty());
  EXPECT_EQ(udp.questions.size(), 1u);

  const auto tcp = answer(store, query(name, wire::kTypeTxt), Transport::Tcp);
  EXPECT_EQ(tcp.flags & kTruncated, 0);
  EXPECT_EQ(tcp.answers.size(), 12u);

  // An OPT record offering 1232 bytes lets the full answer go back over UDP.
  const auto edns = answer(store, query(name, wire::kTypeTxt, true), Transport::Udp);
  EXPECT_EQ(edns.flags & kTruncated, 0);
  EXPECT_EQ(edns.answers.size(), 12u);
}

TEST(PkarrRelayStoreTest, WhatIsNoQueryGetsNoAnswerAndOtherOpcodesAreNotImplemented) {
  const auto store = store_with(key_from(44), "x");
  // Three bytes are shorter than a DNS header, and a message with the response bit set is no
  // query: both get no reply at all.
  EXPECT_FALSE(store.answer_dns(std::vector<std::uint8_t>{1, 2, 3}, Transport::Udp).has_value());
  EXPECT_FALSE(store.answer_dns(query("a.relay.test", wire::kTypeTxt, false, wire::kFlagResponse), Transport::Udp)
                   .has_value());
  // Opcode 4 sits in bits 11 to 14 of the flags; the reply carries rcode 4, not implemented.
  const auto notify = answer(store, query("a.relay.test", wire::kTypeTxt, false, 4 << 11), Transport::Udp);
  EXPECT_EQ(notify.flags & 0xF, 4);
}

}  // namespace
}  // namespace varn::pkarr_relay
