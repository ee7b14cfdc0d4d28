// Packet protection against the published QUIC version 1 sample packets, and
// round trips, tampering and key updates for every cipher suite.
#include "quic/packet_protection.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "quic/crypto/header_protection.hpp"
#include "quic/crypto/key_schedule.hpp"
#include "quic/crypto/packet_aead.hpp"
#include "quic/crypto/retry_integrity.hpp"
#include "quic/frame_codec.hpp"
#include "quic/packet_header.hpp"
#include "tests/quic/hex.hpp"

namespace varn::quic {
namespace {

using test::from_hex;
using test::to_hex;

// The client's first Initial, fully protected: 1200 bytes, whose header and payload this build
// must reproduce exactly.
constexpr std::string_view kClientInitialPacket =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d82df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d8743eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a229a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b438130368cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905ddf3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

// Plaintext of the client Initial's CRYPTO frame; the sealed payload is this frame followed by
// zero padding.
constexpr std::string_view kClientCryptoFrame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
    "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806048000ffff";

// The server's first Initial, protected, that a round trip must reproduce byte for byte.
constexpr std::string_view kServerInitialPacket =
    "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a"
    "5816b6394100f37a1c69797554780bb38cc5a99f5ede4cf73c3ec2493a1839b3"
    "dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc4"
    "2158407dd074ee";

// Unprotected payload of that server Initial.
constexpr std::string_view kServerPayload =
    "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf739"
    "88cfc79825df566dc5430b9a045a1200130100002e00330024001d00209d3c94"
    "0d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00"
    "020304";

// The client's first destination connection ID; both sides derive their Initial secrets from it.
const std::vector<std::uint8_t> kClientDcid = from_hex("8394c8f03e515708");
// The connection ID the server chose, sent as its source ID.
const std::vector<std::uint8_t> kServerScid = from_hex("f067a5502a4262b5");

// Expected Initial secret, key, IV and header-protection key for one side.
struct InitialKeyCase {
  const char* side;
  std::string_view secret, key, iv, hp;
};

// Both directions come from one connection ID: one extraction gives client and server secrets,
// each expanded into its own key, IV and header key.
TEST(InitialKeys, DerivedFromTheClientDestinationConnectionId) {
  auto secrets = derive_initial_secrets(kClientDcid);
  ASSERT_TRUE(secrets);
  const InitialKeyCase cases[] = {
      {"client", "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {"server", "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
       "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
       "c206b8d9b9f0f37644430b490eeaa314"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    // The string comparison picks which of the two derived secrets this case checks.
    const Secret& secret = std::string_view(c.side) == "client" ? secrets->client : secrets->server;
    EXPECT_EQ(to_hex(secret.bytes()), c.secret);
    // Initial packets always use the AES-128-GCM suite, whatever the handshake later negotiates.
    auto material = derive_key_material(CipherSuite::Aes128GcmSha256, secret);
    ASSERT_TRUE(material);
    EXPECT_EQ(to_hex(material->key()), c.key);
    EXPECT_EQ(to_hex(material->iv), c.iv);
    EXPECT_EQ(to_hex(material->hp()), c.hp);
  }
}

// Built from scratch and sealed, the client Initial must equal the protected sample, proving
// header layout, padding, nonce, AEAD and header protection all match.
TEST(InitialPacket, ClientInitialIsBuiltAndSealedByteForByte) {
  std::vector<std::uint8_t> packet(1200);
  WireWriter out(packet);
  LongHeaderSpec spec;
  spec.type = PacketType::Initial;
  spec.dcid = kClientDcid;
  // Packet number 2 on four bytes; pn_offset 18 plus 4 gives a 22-byte header.
  spec.packet_number = 2;
  spec.packet_number_length = 4;
  auto layout = write_long_header(out, spec);
  ASSERT_TRUE(layout);
  const auto crypto = from_hex(kClientCryptoFrame);
  ASSERT_TRUE(out.write_bytes(crypto));
  // Padding brings the payload to 1162 bytes: 22 header bytes + 1162 + the tag total 1200, which
  // the assertion checks.
  ASSERT_TRUE(out.write_zeros(1162 - crypto.size()));
  // Reserving leaves room for the tag that sealing will write after the payload.
  ASSERT_TRUE(out.reserve(kAeadTagSize));
  ASSERT_EQ(out.position(), 1200u);
  // Length spans from the packet number to the end, tag included: 1200 - 18 = 1182.
  ASSERT_TRUE(set_packet_length(packet, *layout, 1200 - layout->pn_offset));
  // The unprotected header is checked before sealing, so a header fault is not blamed on the
  // crypto.
  EXPECT_EQ(to_hex(std::span(packet).first(layout->header_size())),
            "c300000001088394c8f03e5157080000449e00000002");

  // The client's send keys are the ones derived from the client secret.
  auto keys = make_initial_protection(kClientDcid, Role::Client);
  ASSERT_TRUE(keys);
  // The packet number is passed again because it feeds the nonce; sealing encrypts in place and
  // then masks the header.
  ASSERT_TRUE(seal_packet(keys->send, packet, layout->pn_offset, 2));
  EXPECT_EQ(to_hex(packet), kClientInitialPacket);
}

// The server side: parse the sample, then remove header protection and decrypt with keys from the
// parsed connection ID.
TEST(InitialPacket, ServerParsesAndOpensClientInitial) {
  auto packet = from_hex(kClientInitialPacket);
  auto view = parse_packet(packet, ParseOptions{});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->type, PacketType::Initial);
  EXPECT_EQ(to_hex(view->dcid), "8394c8f03e515708");
  EXPECT_TRUE(view->scid.empty());
  EXPECT_TRUE(view->token.empty());
  EXPECT_EQ(view->pn_offset, 18u);
  EXPECT_EQ(view->length, 1182u);
  EXPECT_EQ(view->size(), 1200u);

  auto keys = make_initial_protection(view->dcid, Role::Server);
  ASSERT_TRUE(keys);
  // nullopt means no packet has been received yet, so the truncated number is decoded without a
  // reference.
  auto opened = open_packet(keys->receive, packet, view->pn_offset, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The unmasked first byte equals the one written before sealing in the build test.
  EXPECT_EQ(opened->first_byte, 0xc3);
  EXPECT_EQ(opened->packet_number, 2u);
  // 1182 Length - 4 packet number bytes - 16 tag bytes = 1162 plaintext bytes.
  EXPECT_EQ(opened->payload.size(), 1162u);

  // The payload is one CRYPTO frame and a run of padding.
  WireReader frames(opened->payload);
  auto first = decode_frame(frames);
  ASSERT_TRUE(first);
  const auto* crypto = std::get_if<CryptoFrame>(&*first);
  ASSERT_NE(crypto, nullptr);
  EXPECT_EQ(crypto->offset, 0u);
  EXPECT_EQ(crypto->data.size(), 241u);
  auto second = decode_frame(frames);
  ASSERT_TRUE(second);
  // The CRYPTO frame uses 245 bytes, its 241 data bytes plus 4 bytes of type, offset and length,
  // so padding fills the remaining 917.
  EXPECT_EQ(std::get<PaddingFrame>(*second).length, 1162u - 245u);
  EXPECT_TRUE(frames.empty());
}

// Sealing with the server's keys must give the sample, and the client's keys must open it again.
TEST(InitialPacket, ServerInitialRoundTrip) {
  const auto payload = from_hex(kServerPayload);
  std::vector<std::uint8_t> packet(512);
  WireWriter out(packet);
  LongHeaderSpec spec;
  // An empty destination ID: the client chose no source ID.
  spec.dcid = {};
  spec.scid = kServerScid;
  spec.packet_number = 1;
  spec.packet_number_length = 2;
  auto layout = write_long_header(out, spec);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(out.write_bytes(payload));
  ASSERT_TRUE(out.reserve(kAeadTagSize));
  // The 512-byte buffer is cut to what was written, so Length and sealing see only the real
  // packet.
  packet.resize(out.position());
  ASSERT_TRUE(set_packet_length(packet, *layout, packet.size() - layout->pn_offset));
  EXPECT_EQ(to_hex(std::span(packet).first(layout->header_size())),
            "c1000000010008f067a5502a4262b50040750001");

  // The server's keys come from the client's connection ID, not its own.
  auto server = make_initial_protection(kClientDcid, Role::Server);
  ASSERT_TRUE(server);
  ASSERT_TRUE(seal_packet(server->send, packet, layout->pn_offset, 1));
  EXPECT_EQ(to_hex(packet), kServerInitialPacket);

  auto client = make_initial_protection(kClientDcid, Role::Client);
  ASSERT_TRUE(client);
  auto opened = open_packet(client->receive, packet, layout->pn_offset, std::nullopt);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->packet_number, 1u);
  EXPECT_EQ(to_hex(opened->payload), to_hex(payload));
}

// A Retry whose last 16 bytes are the integrity tag.
constexpr std::string_view kRetryPacket =
    "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba";

TEST(Retry, PublishedPacketVerifiesAndIsReproduced) {
  const auto retry = from_hex(kRetryPacket);
  // The tag is checked against the client's original destination ID, which the packet itself does
  // not carry.
  EXPECT_TRUE(verify_retry_integrity(kClientDcid, retry));

  auto view = parse_packet(retry, ParseOptions{});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->type, PacketType::Retry);
  EXPECT_EQ(to_hex(view->scid), "f067a5502a4262b5");
  // The token bytes compare as ASCII text.
  EXPECT_EQ(std::string(view->token.begin(), view->token.end()), "token");
  EXPECT_EQ(to_hex(view->retry_integrity_tag), "04a265ba2eff4d829058fb3f0f2496ba");

  std::vector<std::uint8_t> written(retry.size());
  WireWriter out(written);
  const std::string_view token = "token";
  // The writer computes the tag from the same original connection ID, so its output must match the
  // sample exactly.
  auto size = write_retry_packet(
      out, {}, kServerScid,
      ByteSpan(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()), kClientDcid,
      0x0f);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, retry.size());
  EXPECT_EQ(to_hex(written), kRetryPacket);
}

// Each byte is flipped in turn, so every byte, tag included, must be covered by the tag.
TEST(Retry, TagRejectsAnyChange) {
  const auto retry = from_hex(kRetryPacket);
  // Another original connection ID: the client would not accept it.
  EXPECT_FALSE(verify_retry_integrity(from_hex("8394c8f03e515709"), retry));
  for (std::size_t i = 0; i < retry.size(); ++i) {
    auto corrupted = retry;
    corrupted[i] ^= 0x01;
    EXPECT_FALSE(verify_retry_integrity(kClientDcid, corrupted)) << "byte " << i;
  }
  // Fifteen bytes cannot even hold a tag and are refused, not read out of bounds.
  EXPECT_FALSE(verify_retry_integrity(kClientDcid, std::span(retry).first(15)));
}

// A SHA-256-sized secret for the ChaCha20-Poly1305 checks.
const std::vector<std::uint8_t> kChaChaSecret =
    from_hex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");

// One secret gives a 32-byte key, a 12-byte IV, a 32-byte header key, and the next secret for a
// key update.
TEST(ChaCha20Poly1305, KeysAndKeyUpdateSecret) {
  auto secret = Secret::from(kChaChaSecret);
  ASSERT_TRUE(secret);
  auto material = derive_key_material(CipherSuite::ChaCha20Poly1305Sha256, *secret);
  ASSERT_TRUE(material);
  EXPECT_EQ(to_hex(material->key()),
            "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
  EXPECT_EQ(to_hex(material->iv), "e0459b3474bdd0e44a41c144");
  EXPECT_EQ(to_hex(material->hp()),
            "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
  auto next = next_traffic_secret(CipherSuite::ChaCha20Poly1305Sha256, *secret);
  ASSERT_TRUE(next);
  EXPECT_EQ(to_hex(next->bytes()),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  // The nonce is the IV XORed with the packet number in its low bytes; 654360564 fits in 32 bits,
  // so only the last four bytes differ.
  EXPECT_EQ(to_hex(packet_nonce(material->iv, 654360564)), "e0459b3474bdd0e46d417eb0");
}

// A 1-RTT packet with an empty connection ID and a single PING frame, sealed to match a known
// ciphertext.
TEST(ChaCha20Poly1305, ShortHeaderSampleIsReproducedAndOpens) {
  auto secret = Secret::from(kChaChaSecret);
  ASSERT_TRUE(secret);
  auto keys = PacketProtection::from_secret(CipherSuite::ChaCha20Poly1305Sha256, *secret);
  ASSERT_TRUE(keys);

  // 21 bytes: 1 first byte + 3 packet number bytes + 1 PING + 16 tag.
  std::vector<std::uint8_t> packet(21);
  WireWriter out(packet);
  ShortHeaderSpec spec;
  spec.packet_number = 654360564;
  spec.packet_number_length = 3;
  auto layout = write_short_header(out, spec);
  ASSERT_TRUE(layout);
  ASSERT_TRUE(out.write_u8(0x01));  // PING
  EXPECT_EQ(to_hex(out.written()), "4200bff401");
  ASSERT_TRUE(seal_packet(*keys, packet, layout->pn_offset, 654360564));
  EXPECT_EQ(to_hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");

  // Offset 1 because the connection ID is empty; with 654360563 as the largest received, the
  // 3-byte number decodes to the next one.
  auto opened = open_packet(*keys, packet, 1, 654360563);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->packet_number, 654360564u);
  EXPECT_EQ(opened->first_byte, 0x42);
  EXPECT_EQ(to_hex(opened->payload), "01");
}

// The third argument is the path identifier; the expected nonce pins where it lands relative to
// the packet number.
TEST(PacketNonce, PathIdentifierSitsAboveThePacketNumber) {
  const auto iv = from_hex("6b26114b9cba2b63a9e8dd4f");
  EXPECT_EQ(to_hex(packet_nonce(std::span<const std::uint8_t, 12>(iv.data(), 12), 54321, 3)),
            "6b2611489cba2b63a9e8097e");
}

// Every suite: seal, open, and reject every kind of tampering.
class ProtectionRoundTrip : public ::testing::TestWithParam<CipherSuite> {
 protected:
  // A secret of the suite's size filled with seed, seed + 1, …; different seeds give different
  // keys across tests.
  static Secret secret_with(std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(secret_size(GetParam()));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
    return *Secret::from(bytes);
  }

  // A 1-RTT packet with an 8-byte connection ID, a 2-byte packet number and
  // `payload`, sealed with `keys`.
  static std::vector<std::uint8_t> sealed(PacketProtection& keys, std::uint64_t pn,
                                          ByteSpan payload) {
    // Sized exactly: 1 + 8 header bytes, 2 packet number bytes, the payload and the tag; the
    // packet number starts at offset 9.
    std::vector<std::uint8_t> packet(1 + 8 + 2 + payload.size() + kAeadTagSize);
    WireWriter out(packet);
    const auto dcid = from_hex("0001020304050607");
    ShortHeaderSpec spec{.dcid = dcid, .packet_number = pn, .packet_number_length = 2};
    EXPECT_TRUE(write_short_header(out, spec));
    EXPECT_TRUE(out.write_bytes(payload));
    EXPECT_TRUE(seal_packet(keys, packet, 9, pn));
    return packet;
  }
};

// The payload starts with a PING and needs enough bytes after the packet number for the header
// sample.
TEST_P(ProtectionRoundTrip, SealThenOpen) {
  auto keys = PacketProtection::from_secret(GetParam(), secret_with(1));
  ASSERT_TRUE(keys);
  const auto payload = from_hex("01000000000000000000000000000000000000000000aabbcc");
  auto packet = sealed(*keys, 0x1234, payload);
  // The bytes after the 11-byte header must have changed, so the payload was really encrypted.
  EXPECT_NE(to_hex(std::span(packet).subspan(11, payload.size())), to_hex(payload));
  // A largest of 0x1200 puts 0x1234 within the 2-byte window, so the truncated number decodes to
  // the full value.
  auto opened = open_packet(*keys, packet, 9, 0x1200);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->packet_number, 0x1234u);
  EXPECT_EQ(opened->header_size, 11u);
  EXPECT_EQ(to_hex(opened->payload), to_hex(payload));
}

// Flipping any byte, header or payload or tag, must end in AuthenticationFailed, since the header
// is associated data and its masked bits feed the nonce.
TEST_P(ProtectionRoundTrip, AnyChangedByteFailsAuthentication) {
  auto keys = PacketProtection::from_secret(GetParam(), secret_with(2));
  ASSERT_TRUE(keys);
  const auto payload = from_hex("0100000000000000");
  const auto packet = sealed(*keys, 7, payload);
  for (std::size_t i = 0; i < packet.size(); ++i) {
    auto corrupted = packet;
    corrupted[i] ^= 0x10;
    auto opened = open_packet(*keys, corrupted, 9, 6);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().kind(), CryptoErrorKind::AuthenticationFailed) << "byte " << i;
  }
}

// A packet sealed with one secret must not open with another, and after a key update only the new
// AEAD must open it.
TEST_P(ProtectionRoundTrip, KeysOfAnotherSecretOrGenerationDoNotOpen) {
  const Secret current = secret_with(3);
  auto keys = PacketProtection::from_secret(GetParam(), current);
  auto other = PacketProtection::from_secret(GetParam(), secret_with(4));
  auto next_secret = next_traffic_secret(GetParam(), current);
  ASSERT_TRUE(keys && other && next_secret);
  auto next_aead = PacketAead::from_secret(GetParam(), *next_secret);
  ASSERT_TRUE(next_aead);
  const auto payload = from_hex("0100000000000000");

  auto packet = sealed(*keys, 9, payload);
  // Different secrets give different header and packet keys, so opening fails.
  EXPECT_FALSE(open_packet(*other, packet, 9, 8));

  // After a key update the header key stays and only the AEAD changes: the
  // header unmasks with the old header key, the payload opens only with the
  // new AEAD.
  std::vector<std::uint8_t> updated(packet.size());
  WireWriter out(updated);
  const auto dcid = from_hex("0001020304050607");
  ShortHeaderSpec spec{
      .dcid = dcid, .packet_number = 10, .packet_number_length = 2, .key_phase = true};
  ASSERT_TRUE(write_short_header(out, spec));
  ASSERT_TRUE(out.write_bytes(payload));
  // The new AEAD seals with the first 11 bytes as associated data; the header is masked
  // afterwards, as in a real send.
  ASSERT_TRUE(next_aead->seal(10, std::span(updated).first(11), std::span(updated).subspan(11)));
  // The old header key masks it, since a key update does not change header protection.
  ASSERT_TRUE(protect_header(keys->header, updated, 9));

  // The AEAD calls below use the first 11 bytes as associated data, so they need the header in the
  // clear as it was sealed.
  auto field = unprotect_header(keys->header, updated, 9);
  ASSERT_TRUE(field);
  // The key phase bit is what tells the receiver to switch to the next AEAD.
  EXPECT_TRUE(key_phase_of(field->first_byte));
  EXPECT_EQ(field->truncated, 10u);
  // The old key is tried on a copy, so the later successful open sees the buffer as the sender
  // left it.
  auto stale = updated;
  EXPECT_EQ(
      keys->aead.open(10, std::span(stale).first(11), std::span(stale).subspan(11)).error().kind(),
      CryptoErrorKind::AuthenticationFailed);
  auto plaintext =
      next_aead->open(10, std::span(updated).first(11), std::span(updated).subspan(11));
  ASSERT_TRUE(plaintext);
  // open returns the plaintext length, here the 8 payload bytes.
  EXPECT_EQ(*plaintext, payload.size());
}

// The header sample starts 4 bytes past the packet number offset and is 16 bytes long, so a packet
// number at offset 9 needs 29 bytes; 28 falls one short.
TEST_P(ProtectionRoundTrip, TooShortForASampleIsRefusedUntouched) {
  auto keys = PacketProtection::from_secret(GetParam(), secret_with(5));
  ASSERT_TRUE(keys);
  // 1 + 8 connection ID bytes, then 19 bytes: one short of a sample.
  std::vector<std::uint8_t> packet(1 + 8 + 19, 0x41);
  const auto before = packet;
  auto opened = open_packet(*keys, packet, 9, std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CryptoErrorKind::PacketTooShort);
  // A refused packet is left unchanged, so the caller can still inspect or drop it.
  EXPECT_EQ(packet, before);
  // A one-byte packet number with a one-byte payload cannot be sealed either.
  std::vector<std::uint8_t> tiny = from_hex("40000100000000000000000000000000000000");
  EXPECT_EQ(seal_packet(*keys, tiny, 1, 0).error().kind(), CryptoErrorKind::PacketTooShort);
}

// Each round-trip test runs once per suite; the lambda turns each suite into a readable test name.
INSTANTIATE_TEST_SUITE_P(AllSuites, ProtectionRoundTrip,
                         ::testing::Values(CipherSuite::Aes128GcmSha256,
                                           CipherSuite::Aes256GcmSha384,
                                           CipherSuite::ChaCha20Poly1305Sha256),
                         [](const auto& info) {
                           switch (info.param) {
                             case CipherSuite::Aes128GcmSha256:
                               return std::string("Aes128Gcm");
                             case CipherSuite::Aes256GcmSha384:
                               return std::string("Aes256Gcm");
                             // Only ChaCha20-Poly1305 reaches the default branch among the listed
                             // values.
                             default:
                               return std::string("ChaCha20Poly1305");
                           }
                         });

// Keys, IVs and secrets of the wrong size are refused when constructed, before any packet is
// touched.
TEST(KeyMaterial, WrongSizesAreRefused) {
  const std::vector<std::uint8_t> key15(15), iv(12), iv11(11), key32(32);
  EXPECT_EQ(PacketAead::create(CipherSuite::Aes128GcmSha256, key15, iv).error().kind(),
            CryptoErrorKind::InvalidKeyLength);
  EXPECT_EQ(PacketAead::create(CipherSuite::Aes256GcmSha384, key32, iv11).error().kind(),
            CryptoErrorKind::InvalidKeyLength);
  EXPECT_EQ(HeaderProtector::create(CipherSuite::ChaCha20Poly1305Sha256, key15).error().kind(),
            CryptoErrorKind::InvalidKeyLength);
  // A SHA-256 secret cannot feed a SHA-384 suite.
  auto secret = Secret::from(kChaChaSecret);
  ASSERT_TRUE(secret);
  // A 32-byte secret is too short for a SHA-384 suite and is reported as a key length error.
  EXPECT_EQ(derive_key_material(CipherSuite::Aes256GcmSha384, *secret).error().kind(),
            CryptoErrorKind::InvalidKeyLength);
  // An empty secret cannot be made at all.
  EXPECT_FALSE(Secret::from({}));
}

}  // namespace
}  // namespace varn::quic
