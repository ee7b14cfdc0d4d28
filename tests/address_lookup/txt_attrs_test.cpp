// Endpoint records as TXT texts: the encoding order, every way a record set
// is refused, which values survive decoding, and that a value keeps every
// '=' after its key's.
#include "varn-base/src/endpoint_info/txt_attrs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace varn::address_lookup {
namespace txt_attrs_test {

// Builds a key from a seed whose every byte is fill, so kId is the same on every run.
SecretKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, SecretKey::kLength> seed{};
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

const EndpointId kId = test_key(7).public_key();

// Both helpers dereference the parse result without a check, so they are only given literals that
// parse.
RelayUrl relay(std::string_view text) { return *RelayUrl::parse(text); }
SocketAddr sock(std::string_view text) { return *SocketAddr::parse(text); }

// The name is "_varn." plus the key in z-base-32, which is 52 characters. An empty origin gives
// the relative name with no dot appended.
TEST(RecordName, KeyInZBase32UnderTheOrigin) {
  EXPECT_EQ(relative_record_name(kId), "_varn." + kId.to_z32());
  EXPECT_EQ(record_name(kId, "dns.varn.network"), "_varn." + kId.to_z32() + ".dns.varn.network");
  EXPECT_EQ(record_name(kId, ""), relative_record_name(kId));
  EXPECT_EQ(kId.to_z32().size(), 52u);
}

struct EncodeCase {
  const char* name;
  EndpointData data;
  std::vector<std::string> texts;
};

// Relay texts come before addr texts, and each group is ordered by value: a.example before
// b.example, then IPv4, IPv6 and the custom address. User data comes last with its own '=' left as
// is. Relay URLs are written in parsed form with a trailing slash. Empty user data still yields
// "user-data=", while absent user data and no addresses yield no texts at all.
TEST(EncodeEndpointInfo, AttributesInKeyOrderThenValueOrder) {
  const std::array<std::uint8_t, 2> custom_bytes{0x01, 0x02};
  const std::vector<EncodeCase> cases = {
      {"relay and one IPv4 address, no user data",
       {{relay("https://relay.example"), sock("192.0.2.1:7842")}, std::nullopt},
       {"relay=https://relay.example/", "addr=192.0.2.1:7842"}},
      {"addresses of every kind and user data",
       {{sock("[2001:db8::1]:443"), CustomAddr::make(0xff, custom_bytes), relay("https://b.example"),
         relay("https://a.example"), sock("192.0.2.9:1")},
        std::string("hello=world")},
       {"relay=https://a.example/", "relay=https://b.example/", "addr=192.0.2.9:1",
        "addr=[2001:db8::1]:443", "addr=ff_0102", "user-data=hello=world"}},
      {"user data only", {{}, std::string("")}, {"user-data="}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_endpoint_info(EndpointInfo{kId, c.data}), c.texts);
  }
}

struct RefusedCase {
  const char* name;
  std::string record;
  std::vector<std::string> texts;
  ParseErrorKind kind;
  std::string message;
};

// Every case must fail with the given kind and exact message. The name needs two labels ("" and
// "." count zero). Its first label must be exactly "_varn", compared case-sensitively, and its
// second must decode as a whole key. Name bytes that are not UTF-8 fail first. Among the texts,
// one without '=' or with a key other than the known lower-case ones fails the whole set, even
// beside valid texts.
TEST(DecodeEndpointInfo, RefusesRecordSetsThatAreNotEndpointRecords) {
  const std::string good = relative_record_name(kId);
  const std::vector<RefusedCase> cases = {
      {"single label", "_varn", {}, ParseErrorKind::NumLabels, "Expected 2 labels, received 1"},
      {"empty name", "", {}, ParseErrorKind::NumLabels, "Expected 2 labels, received 0"},
      {"root name", ".", {}, ParseErrorKind::NumLabels, "Expected 2 labels, received 0"},
      {"other first label", "_iroh." + kId.to_z32(), {}, ParseErrorKind::NotAnVarnRecord,
       "Record is not an `varn` record, expected `_varn`, got `_iroh`"},
      {"first label in other case", "_VARN." + kId.to_z32(), {}, ParseErrorKind::NotAnVarnRecord,
       "Record is not an `varn` record, expected `_varn`, got `_VARN`"},
      {"key label not z-base-32", "_varn.0000", {}, ParseErrorKind::DecodingError,
       "ParseError::DecodingError"},
      {"key label too short", "_varn." + kId.to_z32().substr(1), {}, ParseErrorKind::DecodingError,
       "ParseError::DecodingError"},
      {"name not UTF-8", "_varn.\xff\xfe", {}, ParseErrorKind::Utf8, "Could not parse labels"},
      {"text without '='", good, {"relay=https://a.example/", "relay"}, ParseErrorKind::UnexpectedFormat,
       "Expected format `key=value`, received `relay`"},
      {"unknown key fails the whole set", good, {"addr=192.0.2.1:1", "port=7842"},
       ParseErrorKind::AttrFromString, "Could not convert key to Attr"},
      {"key in other case", good, {"Relay=https://a.example/"}, ParseErrorKind::AttrFromString,
       "Could not convert key to Attr"},
      {"empty key", good, {"=x"}, ParseErrorKind::AttrFromString, "Could not convert key to Attr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_endpoint_info(c.record, c.texts);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind);
    EXPECT_EQ(decoded.error().to_string(), c.message);
  }
}

// Errors also carry what was found: the unknown key text, the label count, and, for a label that
// is not a key, a nested cause whose type name is checked.
TEST(DecodeEndpointInfo, RefusalsCarryWhatWasFound) {
  auto bad_key = TxtAttrs::from_txt_texts(relative_record_name(kId), std::vector<std::string>{"port=1"});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().text(), "port");

  auto labels = TxtAttrs::from_txt_texts("_varn", {});
  ASSERT_FALSE(labels);
  EXPECT_EQ(labels.error().num_labels(), 1u);

  auto not_key = TxtAttrs::from_txt_texts("_varn.ybndrfg8", {});
  ASSERT_FALSE(not_key);
  ASSERT_NE(not_key.error().cause(), nullptr);
  EXPECT_EQ(not_key.error().cause()->type_name(), "KeyParseError");
}

struct DecodeCase {
  const char* name;
  std::string record;
  std::vector<std::string> texts;
  EndpointData data;
};

TEST(DecodeEndpointInfo, KeepsValuesThatParseAndSkipsTheRest) {
  const std::string z32 = kId.to_z32();
  // Raises only ASCII letters. The key label in upper case must still decode to kId, so that label
  // is read without regard to case, unlike "_varn".
  std::string upper = z32;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  const std::array<std::uint8_t, 2> custom_bytes{0x01, 0x02};
  const std::vector<DecodeCase> cases = {
      {"a second '=' stays in the value, which is then no address", "_varn." + z32,
       {"addr=192.0.2.1:7842=10.0.0.1:1", "addr=192.0.2.2:1"}, {{sock("192.0.2.2:1")}, std::nullopt}},
      {"relay URL with '=' in its query", "_varn." + z32, {"relay=https://relay.example./?a=b=c"},
       {{relay("https://relay.example./?a=b=c")}, std::nullopt}},
      {"first user data wins", "_varn." + z32, {"user-data=first", "user-data=second"},
       {{}, std::string("first")}},
      {"user data keeps every '='", "_varn." + z32, {"user-data=a=b="}, {{}, std::string("a=b=")}},
      {"user data of '=' alone", "_varn." + z32, {"user-data=="}, {{}, std::string("=")}},
      {"user data that is not UTF-8 is skipped", "_varn." + z32, {"user-data=\xff", "user-data=ok"},
       {{}, std::string("ok")}},
      {"bad relay URL skipped", "_varn." + z32, {"relay=not a url", "relay=https://a.example"},
       {{relay("https://a.example")}, std::nullopt}},
      {"duplicates collapse", "_varn." + z32,
       {"relay=https://a.example/", "relay=https://a.example", "addr=[2001:db8::1]:1", "addr=[2001:db8::1]:1"},
       {{relay("https://a.example"), sock("[2001:db8::1]:1")}, std::nullopt}},
      {"custom transport address", "_varn." + z32, {"addr=ff_0102"},
       {{CustomAddr::make(0xff, custom_bytes)}, std::nullopt}},
      {"absolute name with an origin", "_varn." + z32 + ".dns.varn.network.", {"addr=192.0.2.1:1"},
       {{sock("192.0.2.1:1")}, std::nullopt}},
      {"key label in upper case", "_varn." + upper, {}, {}},
      {"no records", "_varn." + z32, {}, {}},
  };
  // Every case must give kId as the endpoint id, so any origin after the key label and a trailing
  // dot are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_endpoint_info(c.record, c.texts);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->endpoint_id, kId);
    EXPECT_EQ(decoded->data, c.data);
  }
}

// Decoding the encoded texts under the full name with an origin must give back an equal
// EndpointInfo, even with '=' inside URL queries and user data.
TEST(DecodeEndpointInfo, RoundTripsWhatWasEncoded) {
  struct Case {
    const char* name;
    EndpointData data;
  };
  const std::vector<Case> cases = {
      {"relay, addresses and user data",
       {{relay("https://relay.example./"), sock("192.0.2.1:7842"), sock("[2001:db8::5]:9")},
        std::string("app text")}},
      {"'=' in the relay URL's query and in the user data",
       {{relay("https://relay.example./?a=b=c"), relay("https://relay.example./?token=x==")},
        std::string("k=v;k2==v2=")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndpointInfo info{kId, c.data};
    auto decoded = decode_endpoint_info(record_name(kId, "dns.varn.network"), encode_endpoint_info(info));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, info);
  }
}

}  // namespace txt_attrs_test
}  // namespace varn::address_lookup
