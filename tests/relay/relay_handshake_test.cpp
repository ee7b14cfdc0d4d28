/*
 * Tests the relay handshake layer. It covers the body readers and writers for ServerChallenge,
 * ClientAuth, ServerConfirmsAuth and ServerDeniesAuth, and the ClientHandshake state machine,
 * which takes relay messages one at a time. Each on_message call returns an error or a step
 * holding a done flag and, after a challenge, a ClientAuth frame to send back, whose signature is
 * checked with verify_challenge_answer. The handshake succeeds on ServerConfirmsAuth, either
 * directly or after answering one challenge, and any failure leaves it in the Failed state.
 */
#include "varn-relay/src/protos/client_handshake.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/relay/frame_bytes.hpp"
#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/handshake.hpp"

namespace varn::relay::handshake {
namespace relay_handshake_test {

using testing::Bytes;
using testing::frame;
using testing::kNotAPoint;
using testing::test_secret;

// Sixteen bytes, the full challenge length; readers take exactly this many and ignore anything
// after it.
constexpr Challenge kChallenge = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Bytes challenge_frame() { return frame({0x00}).raw(kChallenge); }

// ClientAuth is the 32-byte public key, a length byte 0x40 (64) and the 64-byte signature.
// ServerConfirmsAuth has no body, and ServerDeniesAuth is a LEB128 length followed by the reason
// text.
TEST(HandshakeBodies, WriteTheWireLayout) {
  const SecretKey secret = test_secret(9);
  const auto signature = secret.sign(Bytes{1, 2, 3});
  const std::string long_reason(200, 'a');
  struct Case {
    const char* name;
    Bytes written;
    Bytes expected;
  };
  const Case cases[] = {
      {"challenge", write_frame(ServerChallenge{kChallenge}), challenge_frame()},
      {"client auth", write_frame(ClientAuth{secret.public_key(), signature}),
       frame({0x01}).raw(secret.public_key().bytes()).u8(0x40).raw(signature.bytes())},
      {"confirm", write_frame(ServerConfirmsAuth{}), Bytes{0x02}},
      {"short denial", write_frame(ServerDeniesAuth{"nope"}), frame({0x03, 0x04}).text("nope")},
      // 200 is 0xc8 0x01 in LEB128.
      {"long denial", write_frame(ServerDeniesAuth{long_reason}),
       frame({0x03, 0xc8, 0x01}).text(long_reason)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.expected);
  }
}

// Each reader consumes only what its layout defines: 16 challenge bytes, the ClientAuth body, or
// as many reason bytes as the length prefix gives, here 2 for "no". 0xac 0x02 is LEB128 for 300,
// that is 0x2c plus 2 times 128.
TEST(HandshakeBodies, ReadersIgnoreTrailingBytes) {
  const SecretKey secret = test_secret(9);
  const auto signature = secret.sign(Bytes{1, 2, 3});

  auto challenge = ServerChallenge::read_body(frame({}).raw(kChallenge).u8(0xff).u8(0xfe));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->challenge, kChallenge);

  auto auth = ClientAuth::read_body(
      frame({}).raw(secret.public_key().bytes()).u8(0x40).raw(signature.bytes()).u8(0x00));
  ASSERT_TRUE(auth) << auth.error().to_string();
  EXPECT_EQ(*auth, (ClientAuth{secret.public_key(), signature}));

  auto denial = ServerDeniesAuth::read_body(frame({0x02}).text("no").text("trailing"));
  ASSERT_TRUE(denial);
  EXPECT_EQ(denial->reason, "no");

  auto long_denial =
      ServerDeniesAuth::read_body(frame({0xac, 0x02}).repeat(300, 'z').text("tail"));
  ASSERT_TRUE(long_denial);
  EXPECT_EQ(long_denial->reason, std::string(300, 'z'));
}

TEST(HandshakeBodies, RefuseMalformedBodies) {
  const SecretKey secret = test_secret(9);
  const auto signature = secret.sign(Bytes{1, 2, 3});
  struct Case {
    const char* name;
    // A plain function pointer, so the capture-free lambdas below convert to it. They drop the
    // parsed value and return only success or the BodyError.
    Result<void, BodyError> (*read)(const Bytes&);
    Bytes body;
    BodyErrorKind kind;
  };
  auto challenge = [](const Bytes& b) -> Result<void, BodyError> {
    VARN_TRY_VOID(ServerChallenge::read_body(b));
    return {};
  };
  auto auth = [](const Bytes& b) -> Result<void, BodyError> {
    VARN_TRY_VOID(ClientAuth::read_body(b));
    return {};
  };
  auto denial = [](const Bytes& b) -> Result<void, BodyError> {
    VARN_TRY_VOID(ServerDeniesAuth::read_body(b));
    return {};
  };
  // Length byte 0x41 claims a 65-byte signature, which gives InvalidSignatureLength. For the
  // LEB128 prefix, a lone 0x80 promises another byte that never comes (UnexpectedEnd). Nine 0xff
  // bytes followed by 0x02 set a bit beyond 64, and ten continuation bytes make an eleven-byte
  // prefix; both give InvalidLength.
  const Case cases[] = {
      {"challenge of 15 bytes", challenge, Bytes(15, 1), BodyErrorKind::UnexpectedEnd},
      {"client auth of 96 bytes", auth,
       frame({}).raw(secret.public_key().bytes()).u8(0x40).repeat(63, 0),
       BodyErrorKind::UnexpectedEnd},
      {"client auth with a bad key", auth, frame({}).raw(kNotAPoint).u8(0x40).raw(signature.bytes()),
       BodyErrorKind::InvalidPublicKey},
      {"client auth with length 65", auth,
       frame({}).raw(secret.public_key().bytes()).u8(0x41).raw(signature.bytes()),
       BodyErrorKind::InvalidSignatureLength},
      {"denial without a length", denial, {}, BodyErrorKind::UnexpectedEnd},
      {"denial cut inside the length", denial, {0x80}, BodyErrorKind::UnexpectedEnd},
      {"denial shorter than its length", denial, frame({0x05}).text("nope"),
       BodyErrorKind::UnexpectedEnd},
      {"denial length above 64 bits", denial, frame({}).repeat(9, 0xff).u8(0x02),
       BodyErrorKind::InvalidLength},
      {"denial length of eleven bytes", denial, frame({}).repeat(10, 0x80).u8(0x00),
       BodyErrorKind::InvalidLength},
      {"denial that is not UTF-8", denial, frame({0x02, 0xc3, 0x28}), BodyErrorKind::InvalidUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = c.read(c.body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), c.kind);
  }
}

// Decodes a ClientAuth frame the endpoint sent, checking its wire layout.
ClientAuth parse_reply(const Bytes& reply) {
  // One type byte plus the ClientAuth body, where byte 33 is the signature length, right after the
  // type byte and the 32 key bytes.
  EXPECT_EQ(reply.size(), 1 + ClientAuth::kBodyLength);
  EXPECT_EQ(reply.at(0), 0x01);
  EXPECT_EQ(reply.at(33), 0x40);
  // read_body gets the reply without its type byte.
  auto auth = ClientAuth::read_body(std::span(reply).subspan(1));
  EXPECT_TRUE(auth);
  return *auth;
}

// Each case feeds its messages in order, counting ClientAuth replies and keeping the error. A bare
// 0x02 with no challenge before it completes the handshake with no reply. The expected types in
// each error follow the state: ServerChallenge or ServerConfirmsAuth before a challenge,
// ServerConfirmsAuth or ServerDeniesAuth after one, and none after success. A failed body read
// surfaces as DeserializationError naming the frame, with the BodyError as cause.
TEST(ClientHandshake, Scenarios) {
  const SecretKey secret = test_secret(5);
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    // How many of the messages the endpoint answers with ClientAuth.
    int replies;
    // none: the handshake succeeds with the last message.
    std::optional<ErrorKind> error;
    std::string text = {};
    std::string cause = {};
  };
  // In the unreadable denial, 0x09 claims nine reason bytes but only four follow.
  const Case cases[] = {
      {"key-export proof accepted", {Bytes{0x02}}, 0, std::nullopt},
      {"confirmation with trailing bytes", {Bytes{0x02, 0xff}}, 0, std::nullopt},
      {"challenge answered and confirmed", {challenge_frame(), Bytes{0x02}}, 1, std::nullopt},
      {"longer challenge uses its first 16 bytes",
       {frame({0x00}).raw(kChallenge).text("more"), Bytes{0x02}}, 1, std::nullopt},
      {"challenge through a two-byte type", {frame({0x40, 0x00}).raw(kChallenge), Bytes{0x02}}, 1,
       std::nullopt},
      {"denied", {challenge_frame(), frame({0x03, 0x04}).text("nope")}, 1,
       ErrorKind::ServerDeniedAuth, "The relay denied our authentication (nope)"},
      {"denial first", {frame({0x03, 0x04}).text("nope")}, 0, ErrorKind::UnexpectedFrameType,
       "Unexpected tag, got ServerDeniesAuth, but expected one of [ServerChallenge, "
       "ServerConfirmsAuth]"},
      {"second challenge", {challenge_frame(), challenge_frame()}, 1,
       ErrorKind::UnexpectedFrameType,
       "Unexpected tag, got ServerChallenge, but expected one of [ServerConfirmsAuth, "
       "ServerDeniesAuth]"},
      {"data frame first", {frame({0x09}).repeat(8, 0)}, 0, ErrorKind::UnexpectedFrameType,
       "Unexpected tag, got Ping, but expected one of [ServerChallenge, ServerConfirmsAuth]"},
      {"short challenge", {frame({0x00}).repeat(15, 1)}, 0, ErrorKind::DeserializationError,
       "Handshake failed while deserializing ServerChallenge frame", "frame body ends too early"},
      {"unreadable denial", {challenge_frame(), frame({0x03, 0x09}).text("nope")}, 1,
       ErrorKind::DeserializationError,
       "Handshake failed while deserializing ServerDeniesAuth frame", "frame body ends too early"},
      {"empty message", {Bytes{}}, 0, ErrorKind::FrameTypeError, "Error::FrameTypeError",
       "not enough bytes to parse frame type"},
      {"unknown type", {Bytes{0x0e}}, 0, ErrorKind::FrameTypeError, "Error::FrameTypeError",
       "frame type unknown"},
      {"message after success", {Bytes{0x02}, frame({0x09}).repeat(8, 0)}, 0,
       ErrorKind::UnexpectedFrameType, "Unexpected tag, got Ping, but expected one of []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientHandshake handshake(secret);
    int replies = 0;
    std::optional<Error> error;
    bool done = false;
    for (const auto& message : c.messages) {
      // ASSERT ends the test if a case lists a message after one that failed.
      ASSERT_FALSE(error) << "a message after the handshake failed";
      auto step = handshake.on_message(message);
      if (!step) {
        error = step.error();
        continue;
      }
      done = step->done;
      // An empty reply means nothing is to be sent; a reply is expected only after a challenge.
      if (!step->reply.empty()) {
        ++replies;
        const ClientAuth auth = parse_reply(step->reply);
        EXPECT_EQ(auth.public_key, secret.public_key());
        // The reply must sign kChallenge with the key of the secret passed to the handshake.
        EXPECT_TRUE(verify_challenge_answer(auth, kChallenge));
      }
    }
    EXPECT_EQ(replies, c.replies);
    if (!c.error) {
      EXPECT_FALSE(error) << error->alternate();
      EXPECT_TRUE(done);
      EXPECT_EQ(handshake.state(), ClientHandshake::State::Done);
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), *c.error);
    EXPECT_EQ(error->to_string(), c.text);
    // A success stays a success whatever follows.
    EXPECT_EQ(handshake.state(),
              done ? ClientHandshake::State::Done : ClientHandshake::State::Failed);
    if (c.cause.empty()) {
      EXPECT_EQ(error->cause(), nullptr);
    } else {
      ASSERT_NE(error->cause(), nullptr);
      EXPECT_EQ(error->cause()->to_string(), c.cause);
    }
  }
}

// A frame-type error keeps the offending type and the list of types the current state accepts.
// caused_by attaches a cause, which alternate() appends after a colon.
TEST(ClientHandshake, ErrorFieldsAndStreamTexts) {
  ClientHandshake handshake(test_secret(5));
  auto step = handshake.on_message(Bytes{0x03, 0x00});
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().frame_type(), FrameType::ServerDeniesAuth);
  EXPECT_EQ(step.error().expected_types(),
            (std::vector{FrameType::ServerChallenge, FrameType::ServerConfirmsAuth}));

  auto denied = Error::server_denied_auth("go away");
  EXPECT_EQ(denied.reason(), "go away");
  EXPECT_EQ(Error(ErrorKind::UnexpectedEnd).to_string(), "Handshake stream ended prematurely");
  EXPECT_EQ(Error(ErrorKind::Websocket).caused_by(AnyError::from_message("reset")).alternate(),
            "Error::Websocket: reset");
}

}  // namespace relay_handshake_test
}  // namespace varn::relay::handshake
