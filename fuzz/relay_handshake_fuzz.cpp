// Any bytes as what a relay handshake receives, read three ways:
//
//   - as a run of messages from the relay to the endpoint's handshake, each
//     a length byte then that many bytes (fewer when the input ends first),
//     fed one by one and checked step by step against a model of the state
//     machine: the state it reaches, the reply it sends, the error it names;
//   - as one message the relay receives, read the way the relay reads the
//     endpoint's answer to its challenge;
//   - as the value of the key-export proof header.
//
// Besides not crashing: a frame read against any set of expected types is
// accepted exactly when its type is one of them, and a refusal names the type
// read and the set in order; a proof header read back writes the same text;
// no answer or proof that names our own key passes the relay's check unless it
// is the one that key makes, since nothing else can sign for it; and an
// answer or proof that passes holds for its own challenge or session material
// only.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string_view>
#include <vector>

#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/client_handshake.hpp"
#include "varn-relay/src/protos/common.hpp"
#include "varn-relay/src/protos/handshake.hpp"

namespace {

using namespace varn;
using namespace varn::relay;
using namespace varn::relay::handshake;
using State = ClientHandshake::State;

// Ends the run at a property that does not hold, naming its line.
void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

const SecretKey& our_key() {
  static const SecretKey key = SecretKey::from_bytes({0x4e, 0x51, 0x1d});
  return key;
}

// What the relay sent as its challenge, and what both ends of its TLS
// session exported.
constexpr Challenge kChallenge = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr ExportedKeyMaterial kMaterial = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                           0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf,
                                           0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                                           0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};

constexpr std::array kHandshakeTypes = {FrameType::ServerChallenge, FrameType::ClientAuth,
                                        FrameType::ServerConfirmsAuth,
                                        FrameType::ServerDeniesAuth};

void require_refused(const Result<ClientHandshake::Step, Error>& step, FrameType type,
                     std::vector<FrameType> expected) {
  require(!step && step.error().kind() == ErrorKind::UnexpectedFrameType &&
          step.error().frame_type() == type && step.error().expected_types() == expected);
}

// One message into the handshake, checked against what the model says; the
// model's next state.
State check_step(ClientHandshake& client, State model, std::span<const std::uint8_t> message) {
  const auto step = client.on_message(message);
  const auto read = read_frame_type(message);
  if (!read) {
    require(!step && step.error().kind() == ErrorKind::FrameTypeError);
    return model == State::Done ? State::Done : State::Failed;
  }
  const FrameType type = read->type;
  switch (model) {
    case State::AwaitFirst:
      if (type == FrameType::ServerConfirmsAuth) {
        require(step && step->done && step->reply.empty());
        return State::Done;
      }
      if (type == FrameType::ServerChallenge) {
        auto challenge = ServerChallenge::read_body(read->rest);
        if (!challenge) {
          require(!step && step.error().kind() == ErrorKind::DeserializationError &&
                  step.error().frame_type() == FrameType::ServerChallenge);
          return State::Failed;
        }
        require(step && !step->done);
        require(step->reply == write_frame(make_challenge_answer(our_key(), challenge->challenge)));
        // The answer proves our key to a relay that sent this challenge.
        auto answer = read_frame(step->reply, std::array{FrameType::ClientAuth});
        require(answer.has_value());
        auto auth = ClientAuth::read_body(answer->rest);
        require(auth && auth->public_key == our_key().public_key() &&
                verify_challenge_answer(*auth, challenge->challenge).has_value());
        return State::AwaitVerdict;
      }
      require_refused(step, type, {FrameType::ServerChallenge, FrameType::ServerConfirmsAuth});
      return State::Failed;
    case State::AwaitVerdict:
      if (type == FrameType::ServerConfirmsAuth) {
        require(step && step->done && step->reply.empty());
        return State::Done;
      }
      if (type == FrameType::ServerDeniesAuth) {
        auto denial = ServerDeniesAuth::read_body(read->rest);
        require(!step);
        if (denial) {
          require(step.error().kind() == ErrorKind::ServerDeniedAuth &&
                  step.error().reason() == denial->reason);
        } else {
          require(step.error().kind() == ErrorKind::DeserializationError &&
                  step.error().frame_type() == FrameType::ServerDeniesAuth);
        }
        return State::Failed;
      }
      require_refused(step, type, {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth});
      return State::Failed;
    case State::Done:
    case State::Failed:
      require_refused(step, type, {});
      return model;
  }
  std::abort();
}

void check_client(std::span<const std::uint8_t> input) {
  ClientHandshake client(our_key());
  State model = State::AwaitFirst;
  while (!input.empty()) {
    const std::size_t length = std::min<std::size_t>(input[0], input.size() - 1);
    model = check_step(client, model, input.subspan(1, length));
    require(client.state() == model);
    input = input.subspan(1 + length);
  }
}

void check_read_frame(std::span<const std::uint8_t> message) {
  const auto read = read_frame_type(message);
  // Every subset of the handshake types, in their order.
  for (unsigned mask = 0; mask < (1u << kHandshakeTypes.size()); ++mask) {
    std::vector<FrameType> expected;
    for (std::size_t i = 0; i < kHandshakeTypes.size(); ++i) {
      if ((mask & (1u << i)) != 0) expected.push_back(kHandshakeTypes[i]);
    }
    auto frame = read_frame(message, expected);
    if (!read) {
      require(!frame && frame.error().kind() == ErrorKind::FrameTypeError);
      continue;
    }
    const bool wanted = std::ranges::find(expected, read->type) != expected.end();
    require(frame.has_value() == wanted);
    if (frame) {
      require(frame->type == read->type && frame->rest.data() == read->rest.data() &&
              frame->rest.size() == read->rest.size());
    } else {
      require(frame.error().kind() == ErrorKind::UnexpectedFrameType &&
              frame.error().frame_type() == read->type && frame.error().expected_types() == expected);
    }
  }
}

// The relay's side: the endpoint's answer to the challenge.
void check_relay_reads_answer(std::span<const std::uint8_t> message) {
  auto frame = read_frame(message, std::array{FrameType::ClientAuth});
  if (!frame) return;
  auto answer = ClientAuth::read_body(frame->rest);
  if (!answer) {
    require(answer.error().kind() != BodyErrorKind::InvalidUtf8);
    return;
  }
  const auto written = write_frame(*answer);
  auto again = ClientAuth::read_body(std::span(written).subspan(kFrameTypeLength));
  require(again && *again == *answer);
  if (!verify_challenge_answer(*answer, kChallenge)) return;
  // The signature binds the challenge: the same answer fails any other one.
  Challenge other = kChallenge;
  other[0] ^= 1;
  require(!verify_challenge_answer(*answer, other));
  if (answer->public_key == our_key().public_key()) {
    require(*answer == make_challenge_answer(our_key(), kChallenge));
  }
}

void check_proof_header(std::string_view value) {
  auto proof = KeyMaterialClientAuth::from_header_value(value);
  if (!proof) {
    if (proof.error().kind() != AuthProofErrorKind::InvalidEncoding) {
      require(value.size() != KeyMaterialClientAuth::kHeaderValueLength ||
              proof.error().kind() != AuthProofErrorKind::InvalidLength);
    }
    return;
  }
  require(value.size() == KeyMaterialClientAuth::kHeaderValueLength);
  require(proof->to_header_value() == value);
  if (!verify_key_export_proof(*proof, kMaterial)) return;
  // The proof holds for this session's material only: the signed half and
  // the suffix sent in the clear both count.
  for (const std::size_t flipped : {std::size_t{0}, kMaterial.size() - 1}) {
    ExportedKeyMaterial other = kMaterial;
    other[flipped] ^= 1;
    require(!verify_key_export_proof(*proof, other));
  }
  if (proof->public_key == our_key().public_key()) {
    require(*proof == make_key_export_proof(our_key(), kMaterial));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_client(input);
  check_read_frame(input);
  check_relay_reads_answer(input);
  check_proof_header(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
