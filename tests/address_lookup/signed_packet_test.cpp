// Signed packets: the byte layout and the signed form, what the DNS message
// holds, the 1000-byte limit, and every way a packet is refused when read.
#include "varn/src/address_lookup/signed_packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn/src/address_lookup/addr_filter.hpp"

namespace varn::address_lookup {
namespace {

using Bytes = std::vector<std::uint8_t>;

SecretKey test_key(std::uint8_t fill) {
  std::array<std::uint8_t, SecretKey::kLength> seed{};
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

// kOtherKey provides a second identity for records under the wrong name and for the packet whose
// key was swapped.
const SecretKey kKey = test_key(9);
const SecretKey kOtherKey = test_key(10);
const PublicKey kPublic = kKey.public_key();
const PublicKey kOtherPublic = kOtherKey.public_key();

EndpointInfo sample_info() {
  // One relay, one IPv4 and one IPv6 direct address share the address set, plus user data "app".
  return EndpointInfo{kKey.public_key(),
                      {{*RelayUrl::parse("https://relay.example"), *SocketAddr::parse("192.0.2.1:7842"),
                        *SocketAddr::parse("[2001:db8::1]:7842")},
                       std::string("app")}};
}

// The layout, signed by hand: for packets `sign` would never make.
Bytes assemble(const SecretKey& key, std::uint64_t timestamp, const Bytes& dns_message) {
  // Layout: 32-byte public key, 64-byte signature over signable(timestamp, message), 8-byte
  // timestamp, then the DNS message, so the header is 104 bytes.
  const PublicKey public_key = key.public_key();
  Bytes out(public_key.bytes().begin(), public_key.bytes().end());
  const auto signature = key.sign(signable(timestamp, dns_message));
  out.insert(out.end(), signature.bytes().begin(), signature.bytes().end());
  // Shifts 56 down to 0 write the most significant byte first: 0x0102030405060708 becomes 1, 2, …,
  // 8.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  out.insert(out.end(), dns_message.begin(), dns_message.end());
  return out;
}

Bytes txt_message(const std::vector<std::pair<std::string, std::string>>& records) {
  // A response with one TXT answer per name and text pair, class IN and TTL 30, and no questions.
  dns_wire::Message message;
  message.flags = dns_wire::kFlagResponse;
  for (const auto& [name, text] : records) {
    auto labels = dns_wire::name_from_text(name);
    auto rdata = dns_wire::txt_rdata(std::vector<std::string>{text});
    EXPECT_TRUE(labels && rdata);
    message.answers.push_back({*labels, dns_wire::kTypeTxt, dns_wire::kClassIn, 30, *rdata});
  }
  auto encoded = dns_wire::encode(message);
  EXPECT_TRUE(encoded);
  return *encoded;
}

TEST(Signable, IsTheBencodedMutableItem) {
  const Bytes message = {'a', 'b'};
  const auto form = signable(1'700'000'000'123'456, message);
  // The signed form is the bencoded seq integer and v byte string without the surrounding d and e;
  // an empty message gives "1:v0:".
  EXPECT_EQ(std::string(form.begin(), form.end()), "3:seqi1700000000123456e1:v2:ab");
  const auto empty = signable(0, {});
  EXPECT_EQ(std::string(empty.begin(), empty.end()), "3:seqi0e1:v0:");
}

TEST(SignedPacketSign, LaysOutKeySignatureTimestampAndMessage) {
  // Distinct byte values make the order visible: offsets 96 to 103 must read 1 to 8, which is
  // big-endian.
  constexpr std::uint64_t kTimestamp = 0x0102030405060708;
  auto packet = SignedPacket::sign_at(sample_info(), kKey, 30, kTimestamp);
  ASSERT_TRUE(packet) << packet.error().to_string();
  const auto bytes = packet->bytes();
  ASSERT_EQ(bytes.size(), SignedPacket::kHeaderLength + packet->dns_message().size());

  EXPECT_TRUE(std::equal(kPublic.bytes().begin(), kPublic.bytes().end(), bytes.begin()));
  const Bytes timestamp_bytes(bytes.begin() + 96, bytes.begin() + 104);
  EXPECT_EQ(timestamp_bytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  std::array<std::uint8_t, 64> signature{};
  // Offsets 32 to 95 hold the signature, which must verify against the signed form of the
  // timestamp and message.
  std::copy(bytes.begin() + 32, bytes.begin() + 96, signature.begin());
  EXPECT_TRUE(kKey.public_key().verify(signable(kTimestamp, packet->dns_message()), Signature::from_bytes(signature)));

  // The publishing body: everything after the key.
  EXPECT_EQ(packet->relay_payload().size(), 72 + packet->dns_message().size());
  // The relay payload starts at offset 32: a 64-byte signature and an 8-byte timestamp (72 bytes)
  // followed by the message.
  EXPECT_TRUE(std::equal(packet->relay_payload().begin(), packet->relay_payload().end(), bytes.begin() + 32));
}

TEST(SignedPacketSign, AnswersAreOneTxtRecordPerAttributeInOrder) {
  const auto info = sample_info();
  auto packet = SignedPacket::sign_at(info, kKey, 45, 1);
  ASSERT_TRUE(packet) << packet.error().to_string();
  // The message must have id 0, the response flag, and only answers; each answer is named "_varn"
  // under the key's z32 label and carries the TTL passed to sign_at (45).
  auto decoded = dns_wire::decode(packet->dns_message());
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->id, 0);
  EXPECT_TRUE(decoded->flags & dns_wire::kFlagResponse);
  EXPECT_TRUE(decoded->questions.empty());
  EXPECT_TRUE(decoded->authorities.empty());
  EXPECT_TRUE(decoded->additionals.empty());

  const auto texts = encode_endpoint_info(info);
  ASSERT_EQ(decoded->answers.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const auto& record = decoded->answers[i];
    EXPECT_EQ(record.name, (dns_wire::Name{"_varn", kKey.public_key().to_z32()}));
    EXPECT_EQ(record.type, dns_wire::kTypeTxt);
    EXPECT_EQ(record.klass, dns_wire::kClassIn);
    EXPECT_EQ(record.ttl, 45u);
    auto strings = dns_wire::txt_strings(record.rdata);
    ASSERT_TRUE(strings);
    EXPECT_EQ(*strings, std::vector<std::string>{texts[i]});
  }
}

TEST(SignedPacketSign, WithTheRelayOnlyFilterPublishesNoDirectAddress) {
  EndpointData data = sample_info().data;
  data.addrs.insert(*SocketAddr::parse("198.51.100.7:1"));
  // relay_only drops every direct address, including the added one, leaving the relay and then the
  // user data. The relay text gains a trailing slash.
  const EndpointInfo info{kKey.public_key(), AddrFilter::relay_only().apply(data)};
  auto packet = SignedPacket::sign(info, kKey, 30);
  ASSERT_TRUE(packet) << packet.error().to_string();
  std::vector<std::string> texts;
  for (const auto& record : packet->decoded_message().answers) texts.push_back((*dns_wire::txt_strings(record.rdata))[0]);
  EXPECT_EQ(texts, (std::vector<std::string>{"relay=https://relay.example/", "user-data=app"}));
}

TEST(SignedPacketSign, PacketsSignedInARowCarryIncreasingTimestamps) {
  // sign picks the timestamp itself, and two packets signed one after the other must carry
  // strictly increasing values.
  auto first = SignedPacket::sign(sample_info(), kKey, 30);
  auto second = SignedPacket::sign(sample_info(), kKey, 30);
  ASSERT_TRUE(first && second);
  EXPECT_GT(second->timestamp(), first->timestamp());
}

TEST(SignedPacketRead, RoundTripsWhatWasSigned) {
  auto packet = SignedPacket::sign(sample_info(), kKey, 30);
  ASSERT_TRUE(packet) << packet.error().to_string();

  auto read = SignedPacket::from_bytes(packet->bytes());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->public_key(), kKey.public_key());
  EXPECT_EQ(read->timestamp(), packet->timestamp());
  EXPECT_EQ(read->signature(), packet->signature());
  auto info = read->endpoint_info();
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_EQ(*info, sample_info());

  // Rebuilding from the key plus the relay payload must reproduce the original packet byte for
  // byte.
  auto from_payload = SignedPacket::from_relay_payload(kKey.public_key(), packet->relay_payload());
  ASSERT_TRUE(from_payload) << from_payload.error().to_string();
  EXPECT_TRUE(std::equal(from_payload->bytes().begin(), from_payload->bytes().end(), packet->bytes().begin(),
                         packet->bytes().end()));
}

TEST(SignedPacketRead, EndpointInfoComesOnlyFromTheKeysOwnRecords) {
  // Only records named exactly as the key's own relative name count, and the match ignores letter
  // case: the upper-cased name's address is kept. Records under another key, or under another
  // first label, are skipped.
  const std::string own = relative_record_name(kKey.public_key());
  std::string own_upper = own;
  for (char& c : own_upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const Bytes message = txt_message({{own, "relay=https://a.example/"},
                                     {relative_record_name(kOtherKey.public_key()), "relay=https://other.example/"},
                                     {"_other." + kKey.public_key().to_z32(), "addr=192.0.2.1:1"},
                                     {own_upper, "addr=192.0.2.2:2"}});
  auto read = SignedPacket::from_bytes(assemble(kKey, 7, message));
  ASSERT_TRUE(read) << read.error().to_string();
  auto info = read->endpoint_info();
  ASSERT_TRUE(info) << info.error().to_string();
  const EndpointData expected{{*RelayUrl::parse("https://a.example/"), *SocketAddr::parse("192.0.2.2:2")},
                              std::nullopt};
  EXPECT_EQ(info->endpoint_id, kKey.public_key());
  EXPECT_EQ(info->data, expected);

  // A bad attribute among the key's own records spoils the record set.
  auto bad = SignedPacket::from_bytes(assemble(kKey, 8, txt_message({{own, "port=1"}})));
  // The packet itself reads, because its signature is valid; only endpoint_info refuses it, with
  // AttrFromString for the unknown "port" attribute.
  ASSERT_TRUE(bad);
  auto refused = bad->endpoint_info();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ParseErrorKind::AttrFromString);
}

TEST(SignedPacketSign, DnsMessageOfAtMostOneThousandBytes) {
  // Enough direct addresses to come near the limit, then user data to reach it.
  EndpointInfo info{kKey.public_key(), {}};
  // Twenty-four IPv4 addresses bring the message close to 1000 bytes, and the second assertion
  // makes sure the remaining gap fits in one user-data string of at most 245 characters.
  for (std::uint8_t i = 0; i < 24; ++i)
    info.data.addrs.insert(SocketAddr(IpAddr::v4({198, 51, 100, i}), static_cast<std::uint16_t>(10000 + i)));
  info.data.user_data = "";
  auto base = SignedPacket::sign_at(info, kKey, 30, 1);
  ASSERT_TRUE(base) << base.error().to_string();
  const std::size_t base_size = base->dns_message().size();
  ASSERT_LT(base_size, 1000u);
  ASSERT_GE(base_size + 245, 1000u) << "user data alone must be able to reach the limit";

  info.data.user_data = std::string(1000 - base_size, 'u');
  auto at_limit = SignedPacket::sign_at(info, kKey, 30, 1);
  ASSERT_TRUE(at_limit) << at_limit.error().to_string();
  EXPECT_EQ(at_limit->dns_message().size(), 1000u);
  // A 1000-byte message makes the whole packet kMaxLength, which is the 104-byte header plus 1000
  // (1104).
  EXPECT_EQ(at_limit->bytes().size(), SignedPacket::kMaxLength);
  EXPECT_TRUE(SignedPacket::from_bytes(at_limit->bytes()));

  info.data.user_data->push_back('u');
  auto over = SignedPacket::sign_at(info, kKey, 30, 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), EncodingErrorKind::PacketTooLarge);
  // One extra character gives a 1001-byte message, which is refused as PacketTooLarge and reports
  // its length.
  EXPECT_EQ(over.error().len(), 1001u);
  EXPECT_EQ(over.error().to_string(), "DNS packet too large: 1001 bytes (max 1000)");
}

TEST(SignedPacketSign, AttributeTooLongForOneTxtStringIsADnsError) {
  // The 10-character prefix plus 246 characters is 256, one more than a DNS character-string
  // holds, so the error is a DnsError caused by CharacterStringTooLong; 245 characters make
  // exactly 255 and sign.
  EndpointInfo info{kKey.public_key(), {{}, std::string(246, 'u')}};  // "user-data=" makes 256
  auto packet = SignedPacket::sign(info, kKey, 30);
  ASSERT_FALSE(packet);
  EXPECT_EQ(packet.error().kind(), EncodingErrorKind::DnsError);
  EXPECT_EQ(packet.error().to_string(), "DNS encoding error");
  ASSERT_NE(packet.error().cause(), nullptr);
  EXPECT_EQ(packet.error().cause()->kind_name(), "CharacterStringTooLong");

  info.data.user_data = std::string(245, 'u');
  EXPECT_TRUE(SignedPacket::sign(info, kKey, 30));
}

// 32 bytes that are not a curve point.
Bytes not_a_point() {
  Bytes candidate(32, 0);
  // Tries first bytes 2 to 255, with the remaining bytes zero, until PublicKey::from_bytes rejects
  // one; if none is rejected it records a failure and still returns the last candidate, so the
  // case table can be built.
  for (int first = 2; first < 256; ++first) {
    candidate[0] = static_cast<std::uint8_t>(first);
    if (!PublicKey::from_bytes(candidate)) return candidate;
  }
  ADD_FAILURE() << "no invalid point found";
  return candidate;
}

// Size checks come first: 0 and 103 bytes are below the 104-byte header, and 1105 is above 1104.
TEST(SignedPacketRead, RefusesWhatIsNotAValidPacket) {
  auto packet = SignedPacket::sign_at(sample_info(), kKey, 30, 42);
  ASSERT_TRUE(packet);
  const Bytes good(packet->bytes().begin(), packet->bytes().end());
  auto flipped = [&](std::size_t at) {
    Bytes out = good;
    out[at] ^= 0x01;
    return out;
  };
  Bytes bad_key = good;
  const Bytes point = not_a_point();
  std::copy(point.begin(), point.end(), bad_key.begin());
  Bytes other_signer = good;
  std::copy(kOtherPublic.bytes().begin(), kOtherPublic.bytes().end(), other_signer.begin());

  struct Case {
    const char* name;
    Bytes bytes;
    SignedPacketErrorKind kind;
    std::string message;
  };
  // Offset 40 lies in the signature, 103 is the last timestamp byte, and the last index lies in
  // the message. A truncated message or a swapped key also fails the signature, not DNS decoding,
  // which shows verification runs first. Correctly signed empty or non-DNS bytes pass verification
  // and only then fail decoding.
  const std::vector<Case> cases = {
      {"empty", {}, SignedPacketErrorKind::TooShort, "Signed packet too short: 0 bytes (min 104)"},
      {"one byte short of a header", Bytes(good.begin(), good.begin() + 103), SignedPacketErrorKind::TooShort,
       "Signed packet too short: 103 bytes (min 104)"},
      {"one byte over the limit", Bytes(1105, 0), SignedPacketErrorKind::TooLarge,
       "Signed packet too large: 1105 bytes (max 1104)"},
      {"key not a curve point", bad_key, SignedPacketErrorKind::InvalidKey, "Invalid public key"},
      {"signature byte changed", flipped(40), SignedPacketErrorKind::SignatureError, "Invalid signature"},
      {"timestamp changed", flipped(103), SignedPacketErrorKind::SignatureError, "Invalid signature"},
      {"message byte changed", flipped(good.size() - 1), SignedPacketErrorKind::SignatureError,
       "Invalid signature"},
      {"message cut short", Bytes(good.begin(), good.end() - 1), SignedPacketErrorKind::SignatureError,
       "Invalid signature"},
      {"another key in front", other_signer, SignedPacketErrorKind::SignatureError, "Invalid signature"},
      {"signed empty message", assemble(kKey, 1, {}), SignedPacketErrorKind::DnsError, "DNS decoding error"},
      {"signed bytes that are not DNS", assemble(kKey, 1, Bytes(20, 0xff)), SignedPacketErrorKind::DnsError,
       "DNS decoding error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = SignedPacket::from_bytes(c.bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.kind);
    EXPECT_EQ(read.error().to_string(), c.message);
  }
}

}  // namespace
}  // namespace varn::address_lookup
