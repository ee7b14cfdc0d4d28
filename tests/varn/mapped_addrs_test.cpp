/*
 * Checks the mapped-address scheme and the tables built on it. Each kind of mapped address lives
 * under the constant 48-bit prefix fd15:70a:510b, with the kind in the fourth group and a sequence
 * number in the low 64 bits. classify sorts any socket address by its IP alone, and the endpoint,
 * relay and custom maps hand out one stable address per key, even under concurrent registration.
 * The later tests resolve mapped socket addresses back to transport addresses through the relay
 * and custom tables, expect one log line per failed lookup, and pin the text and ordering of
 * transport addresses.
 */
#include "varn/src/socket/mapped_addrs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/trace_capture.hpp"

namespace varn::socket {
namespace mapped_addrs_test {

// Trace target under which the mapped-address code's log lines are captured and matched by
// capture->once.
constexpr std::string_view kTarget = "varn::socket::mapped_addrs";

// Builds a deterministic endpoint id: the public key of a secret key whose seed bytes all equal
// fill, so the same fill always yields the same id.
EndpointId endpoint(std::uint8_t fill) {
  std::array<std::uint8_t, SecretKey::kLength> seed{};
  seed.fill(fill);
  return SecretKey::from_bytes(seed).public_key();
}

// value() throws when parsing fails, so a malformed literal in a test fails loudly instead of
// yielding an empty value.
RelayUrl relay(std::string_view text) { return RelayUrl::parse(text).value(); }

SocketAddr addr(std::string_view text) { return SocketAddr::parse(text).value(); }

// Sequence 1 in each kind shows the 48-bit prefix, the kind in the fourth group (0 for endpoint
// ids, 1 for relays, 3 for custom) and the port 12345 that socket_addr attaches.
TEST(MappedAddrs, EachKindHasItsRangePortAndText) {
  EXPECT_EQ(EndpointIdMappedAddr::from_sequence(1).to_string(), "EndpointIdMappedAddr(fd15:70a:510b::1)");
  EXPECT_EQ(RelayMappedAddr::from_sequence(1).to_string(), "RelayMappedAddr(fd15:70a:510b:1::1)");
  EXPECT_EQ(CustomMappedAddr::from_sequence(1).to_string(), "CustomMappedAddr(fd15:70a:510b:3::1)");
  // The sequence number fills the low 64 bits, big-endian.
  EXPECT_EQ(RelayMappedAddr::from_sequence(0x0102030405060708).socket_addr().to_string(),
            "[fd15:70a:510b:1:102:304:506:708]:12345");
}

// generate() takes numbers from a counter, so two calls give different addresses, and from_ip
// accepts an IP only when it lies in its own kind's range.
TEST(MappedAddrs, GeneratedAddressesAreNeverReused) {
  const EndpointIdMappedAddr a = EndpointIdMappedAddr::generate();
  const EndpointIdMappedAddr b = EndpointIdMappedAddr::generate();
  const RelayMappedAddr r = RelayMappedAddr::generate();
  EXPECT_NE(a, b);
  // Consecutive numbers: the last byte differs by one (the counter starts at 1
  // and stays far below 255 in a test process).
  EXPECT_EQ(b.ip().raw()[15], a.ip().raw()[15] + 1);
  EXPECT_TRUE(EndpointIdMappedAddr::from_ip(a.ip()).has_value());
  // A relay address carries kind 1 in its fourth group, so the endpoint-id parser rejects it.
  EXPECT_FALSE(EndpointIdMappedAddr::from_ip(r.ip()).has_value());
  EXPECT_TRUE(RelayMappedAddr::from_ip(r.ip()).has_value());
}

// Only the IP decides the kind; for Ip results the unchanged socket address, port included, must
// be handed back.
TEST(MappedAddrs, ClassifyByTheIpPartOnly) {
  struct Case {
    const char* addr;
    ClassifiedAddr::Kind kind;
  };
  // Kind 2 has no meaning, and any other kind group or prefix byte falls back to Ip, as do plain
  // IPv4 and IPv4-mapped IPv6 addresses.
  const Case cases[] = {
      {"[fd15:70a:510b::7]:12345", ClassifiedAddr::Kind::Mixed},
      {"[fd15:70a:510b::7]:443", ClassifiedAddr::Kind::Mixed},  // port not examined
      {"[fd15:70a:510b:1::7]:1", ClassifiedAddr::Kind::Relay},
      {"[fd15:70a:510b:3::7]:12345", ClassifiedAddr::Kind::Custom},
      {"[fd15:70a:510b:2::1]:12345", ClassifiedAddr::Kind::Ip},   // unused kind value
      {"[fd15:70a:510b:100::7]:12345", ClassifiedAddr::Kind::Ip},   // kind 0x0100, not 0x0001
      {"[fd15:70a:510c::7]:12345", ClassifiedAddr::Kind::Ip},      // a fixed byte differs
      {"[fe15:70a:510b::7]:12345", ClassifiedAddr::Kind::Ip},      // not unique-local
      {"192.0.2.1:12345", ClassifiedAddr::Kind::Ip},
      {"[::ffff:192.0.2.1]:12345", ClassifiedAddr::Kind::Ip},
      {"[2001:db8::1]:7842", ClassifiedAddr::Kind::Ip},
  };
  for (const Case& c : cases) {
    const SocketAddr a = addr(c.addr);
    const ClassifiedAddr classified = classify(a);
    EXPECT_EQ(classified.kind(), c.kind) << c.addr;
    if (c.kind == ClassifiedAddr::Kind::Ip) {
      // ASSERT stops this case before the dereference on the next line could run on null.
      ASSERT_NE(classified.ip(), nullptr) << c.addr;
      EXPECT_EQ(*classified.ip(), a) << c.addr;
    }
  }
  // relay() points to the parsed relay-mapped address, whose ip() equals the input's IP.
  EXPECT_EQ(classify(addr("[fd15:70a:510b:1::7]:1")).relay()->ip(), addr("[fd15:70a:510b:1::7]:1").ip());
}

// A second get_or_register for the same key returns the stored address without generating or
// logging again, and sequence 0, which the counter never hands out, looks up to nullopt.
TEST(AddrMap, RegisteringAKeyTwiceGivesOneAddressAndOneLogLine) {
  // Collects log lines emitted while this scope lives, so once() can check that the registration
  // was logged exactly one time.
  trace::ScopedCapture capture;
  EndpointAddrMap map;
  const EndpointId id = endpoint(1);
  const EndpointIdMappedAddr first = map.get_or_register(id);
  const EndpointIdMappedAddr second = map.get_or_register(id);
  EXPECT_EQ(first, second);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.lookup(first), id);
  EXPECT_TRUE(capture->once(kTarget, "generated new addr",
                            {{"addr", first.to_string()}, {"key", id.to_string()}}));
  EXPECT_NE(map.get_or_register(endpoint(2)), first);
  EXPECT_EQ(map.lookup(EndpointIdMappedAddr::from_sequence(0)), std::nullopt);
}

// The key is the whole RelayPath, so the same URL with another endpoint, or the same endpoint with
// another URL, gets its own address.
TEST(AddrMap, ARelayPathIsTheUrlAndTheEndpointTogether) {
  RelayAddrMap map;
  const transports::RelayPath a{relay("https://a.relay.example./"), endpoint(1)};
  const transports::RelayPath b{relay("https://b.relay.example./"), endpoint(1)};
  const transports::RelayPath c{relay("https://a.relay.example./"), endpoint(2)};
  const RelayMappedAddr ma = map.get_or_register(a);
  const RelayMappedAddr mb = map.get_or_register(b);
  const RelayMappedAddr mc = map.get_or_register(c);
  EXPECT_NE(ma, mb);
  EXPECT_NE(ma, mc);
  EXPECT_NE(mb, mc);
  EXPECT_EQ(map.lookup(ma), a);
  EXPECT_EQ(map.lookup(mb), b);
  EXPECT_EQ(map.lookup(mc), c);
}

// Four threads register the same 64 custom keys in the same order; the map must end with exactly
// 64 entries and every thread must see identical addresses, so a racing registration never created
// a second address for a key.
TEST(AddrMap, ConcurrentRegistrationsAgree) {
  CustomAddrMap map;
  constexpr int kThreads = 4;
  constexpr int kKeys = 64;
  std::vector<std::vector<CustomMappedAddr>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value so each thread writes only its own seen[t]; the map is the only state
    // the threads share.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        const std::uint8_t byte = static_cast<std::uint8_t>(k);
        // Id 7 with a one-byte payload k gives 64 distinct keys, one per k.
        seen[t].push_back(map.get_or_register(CustomAddr::make(7, std::span(&byte, 1))));
      }
    });
  }
  // All threads are joined before any check, so every registration has finished.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
  for (int k = 0; k < kKeys; ++k) {
    const std::uint8_t byte = static_cast<std::uint8_t>(k);
    EXPECT_EQ(map.lookup(seen[0][k]), CustomAddr::make(7, std::span(&byte, 1)));
  }
}

// Ordinary IPs pass through as Ip, and registered relay and custom mapped addresses resolve to
// their keys. Each failing conversion returns nullopt and logs one line with its reason.
TEST(ToTransportAddr, PathsResolveThroughTheirTables) {
  MappedAddrs tables;
  const transports::RelayPath path{relay("https://relay.example./"), endpoint(3)};
  const std::uint8_t bytes[] = {1, 2};
  const CustomAddr custom = CustomAddr::make(0xff, bytes);
  const RelayMappedAddr relay_addr = tables.relay_addrs.get_or_register(path);
  const CustomMappedAddr custom_addr = tables.custom_addrs.get_or_register(custom);
  const EndpointIdMappedAddr endpoint_addr = tables.endpoint_addrs.get_or_register(endpoint(3));

  EXPECT_EQ(to_transport_addr(addr("192.0.2.1:7842"), tables.relay_addrs, tables.custom_addrs),
            transports::Addr::ip(addr("192.0.2.1:7842")));
  EXPECT_EQ(to_transport_addr(relay_addr.socket_addr(), tables.relay_addrs, tables.custom_addrs),
            transports::Addr::relay(path));
  EXPECT_EQ(to_transport_addr(custom_addr.socket_addr(), tables.relay_addrs, tables.custom_addrs),
            transports::Addr::custom(custom));

  struct Miss {
    SocketAddr addr;
    const char* message;
  };
  // Freshly generated relay and custom addresses are in range but were never registered; the
  // endpoint-id (Mixed) address is registered yet has no transport address.
  const Miss misses[] = {
      {RelayMappedAddr::generate().socket_addr(),
       "Failed to convert addr to transport addr: Unknown relay mapped addr"},
      {CustomMappedAddr::generate().socket_addr(),
       "Failed to convert addr to transport addr: Unknown custom mapped addr"},
      {endpoint_addr.socket_addr(),
       "Failed to convert addr to transport addr: Mixed mapped addr has no transport address"},
  };
  for (const Miss& miss : misses) {
    // A fresh capture per miss, so once() sees only that conversion's log line.
    trace::ScopedCapture capture;
    EXPECT_EQ(to_transport_addr(miss.addr, tables.relay_addrs, tables.custom_addrs), std::nullopt)
        << miss.message;
    EXPECT_TRUE(capture->once(kTarget, miss.message)) << miss.message;
  }
}

// Text forms and the ordering Ip < Relay < Custom; as_relay yields the RelayPath for a relay
// address and null for any other kind.
TEST(TransportAddr, TextAndOrder) {
  const std::uint8_t bytes[] = {1, 2};
  const transports::Addr ip = transports::Addr::ip(addr("192.0.2.1:7842"));
  const transports::Addr via_relay = transports::Addr::relay(relay("https://relay.example./"), endpoint(4));
  const transports::Addr custom = transports::Addr::custom(CustomAddr::make(0xff, bytes));
  EXPECT_EQ(ip.to_string(), "Ip(192.0.2.1:7842)");
  EXPECT_EQ(via_relay.to_string(), "Relay(https://relay.example./, " + endpoint(4).fmt_short() + ")");
  // A custom address prints its id in hex, an underscore, then its data bytes in hex: 0xff with
  // {1, 2} gives ff_0102.
  EXPECT_EQ(custom.to_string(), "Custom(ff_0102)");
  EXPECT_LT(ip, via_relay);
  EXPECT_LT(via_relay, custom);
  EXPECT_EQ(via_relay.as_relay()->endpoint_id, endpoint(4));
  EXPECT_EQ(ip.as_relay(), nullptr);
}

}  // namespace mapped_addrs_test
}  // namespace varn::socket
