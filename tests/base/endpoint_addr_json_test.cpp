/*
 * Tests reading an endpoint address from JSON. The input is an object with an id string and an
 * addrs array of Relay, Ip and Custom entries, each tagged by its member name. Custom data is
 * either an Inline object with a size and a 30-entry byte array, or a Heap byte list. The tests
 * check every address kind, collapsed duplicates, skipped unknown members, a round trip through
 * endpoint_addr_to_json, and each refusal's exact message with its line and column.
 */
#include "varn-base/src/endpoint_addr_json.hpp"

#include <gtest/gtest.h>

namespace varn {
namespace {

// Its text form is 64 characters, which fixes the columns in the refusal messages, e.g. column 73
// for the closing brace in the missing addrs case.
const std::string kId = SecretKey::from_bytes({9}).public_key().to_string();

std::string addr_json(const std::string& addrs) {
  return R"({"id":")" + kId + R"(","addrs":)" + addrs + "}";
}

// Always emits 30 data entries: the given comma-separated bytes, then zeros. Size 2 with "1,2"
// gives [1,2] followed by 28 zeros. size is written as given, which lets a case ask for 31.
std::string inline_json(int size, const std::string& first_bytes) {
  std::string data = first_bytes;
  // Counts the given entries as commas plus one, or as zero for an empty string.
  const int given = first_bytes.empty() ? 0 : static_cast<int>(std::count(first_bytes.begin(), first_bytes.end(), ',')) + 1;
  for (int i = given; i < 30; ++i) data += (data.empty() ? "0" : ",0");
  return R"({"Inline":{"size":)" + std::to_string(size) + R"(,"data":[)" + data + "]}}";
}

// The relay URL comes back lower-cased, without the default port and with a trailing slash. Custom
// addresses come back ordered by id, 1 before 255, not in input order.
TEST(EndpointAddrJson, DecodesEveryAddressKind) {
  auto addr = endpoint_addr_from_json(addr_json(
      R"([{"Relay":"https://Relay.Example:443"},{"Ip":"192.0.2.1:7842"},{"Ip":"[2001:db8::1]:7842"},)"
      R"({"Custom":{"id":255,"data":)" + inline_json(2, "1,2") + R"(}},)"
      R"({"Custom":{"id":1,"data":{"Heap":[9,8,7]}}}])"));
  ASSERT_TRUE(addr) << addr.error().to_string();
  EXPECT_EQ(addr->id().to_string(), kId);
  ASSERT_EQ(addr->addrs().size(), 5u);
  EXPECT_EQ(addr->relay_urls().at(0).as_str(), "https://relay.example/");
  EXPECT_EQ(addr->ip_addrs().size(), 2u);
  std::vector<std::string> customs;
  for (const auto& a : addr->addrs())
    if (a.custom()) customs.push_back(a.custom()->to_string());
  EXPECT_EQ(customs, (std::vector<std::string>{"1_090807", "ff_0102"}));
}

// Relay URLs that are equal once normalised count once. Members other than id and addrs are
// skipped whatever they hold.
TEST(EndpointAddrJson, EmptyAddrsAndDuplicatesAndUnknownMembers) {
  auto empty = endpoint_addr_from_json(addr_json("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_empty());

  auto dup = endpoint_addr_from_json(
      addr_json(R"([{"Relay":"https://r.example/"},{"Relay":"https://R.example"}])"));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->addrs().size(), 1u);

  auto extra = endpoint_addr_from_json(R"({"note":[1,{"x":null}],"id":")" + kId + R"(","addrs":[]})");
  EXPECT_TRUE(extra) << extra.error().to_string();
}

// Covers a 40-byte custom payload, kept on the heap, and a 3-byte one, kept inline.
TEST(EndpointAddrJson, RoundTripsThroughItsOwnEncoding) {
  const std::uint8_t big[40] = {1, 2, 3};
  EndpointAddr addr(*PublicKey::parse(kId));
  addr.with_relay_url(*RelayUrl::parse("https://relay.example./"))
      .with_ip_addr(*SocketAddr::parse("[::1]:9"))
      .with_addr(CustomAddr::make(7, big));
  addr.with_addr(CustomAddr::make(8, std::span<const std::uint8_t>(big, 3)));
  auto back = endpoint_addr_from_json(endpoint_addr_to_json(addr));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, addr);
}

// A three-character id fails at column 11, just after its closing quote, because the length check
// runs once the string is read. Other cases are placed the same way at the point reading stopped.
TEST(EndpointAddrJson, RefusesWithTheReadersMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"addrs":[]})", "missing field `id` at line 1 column 12"},
      {R"({"id":")" + kId + R"("})", "missing field `addrs` at line 1 column 73"},
      {R"({"id":"abc","addrs":[]})", "invalid length at line 1 column 11"},
      {R"({"id":")" + std::string(64, 'X') + R"(","addrs":[]})",
       "failed to decode hex string at line 1 column 72"},
      {addr_json(R"([{"Relay":"relay.example"}])"), "relative URL without a base at line 1 column 106"},
      {addr_json(R"([{"Ip":"192.0.2.1"}])"), "invalid socket address syntax at line 1 column 99"},
      {addr_json(R"([{"Tcp":"192.0.2.1:1"}])"),
       "unknown variant `Tcp`, expected one of `Relay`, `Ip`, `Custom` at line 1 column 88"},
      {addr_json(R"(["Relay"])"), "invalid type: unit variant, expected newtype variant at line 1 column 90"},
      {addr_json(R"([{"Custom":{"id":1,"data":)" + inline_json(31, "") + "}}]"),
       "invalid value: inline size 31, expected at most 30 at line 1 column 198"},
      {addr_json(R"([{"Custom":{"id":-1,"data":{"Heap":[]}}}])"),
       "invalid value: integer `-1`, expected u64 at line 1 column 100"},
      {addr_json("[]") + "x", "trailing characters at line 1 column 85"},
  };
  for (const auto& [text, message] : cases) {
    auto addr = endpoint_addr_from_json(text);
    ASSERT_FALSE(addr) << text;
    EXPECT_EQ(addr.error().to_string(), message) << text;
  }
}

}  // namespace
}  // namespace varn
