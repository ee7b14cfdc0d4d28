/*
 * Runs the endpoint's handshake states. `on_message` hands each relay message to `advance` and
 * marks the machine Failed on any error unless it had already finished. `advance` reads the frame,
 * accepting only the types of the current state, and parses its body through `read_body`. It then
 * either finishes, answers a challenge with a signed ClientAuth frame, or fails.
 */
#include "varn-relay/src/protos/client_handshake.hpp"

#include <array>
#include <utility>

#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/handshake.hpp"

namespace varn::relay::handshake {

namespace {

// The order of each list is the order in which UnexpectedFrameType names the expected types.
constexpr std::array kFirstTypes = {FrameType::ServerChallenge, FrameType::ServerConfirmsAuth};
constexpr std::array kVerdictTypes = {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};

template <class M>
Result<M, Error> read_body(std::span<const std::uint8_t> body) {
  auto message = M::read_body(body);
  if (!message) {
    return fail(Error::deserialization_error(M::kFrameType).caused_by(std::move(message).error()));
  }
  return *std::move(message);
}

}  // namespace

ClientHandshake::ClientHandshake(SecretKey secret_key) : secret_key_(std::move(secret_key)) {}

Result<ClientHandshake::Step, Error> ClientHandshake::on_message(
    std::span<const std::uint8_t> message) {
  auto step = advance(message);
  // After Done the state is kept even though later messages fail, so a finished handshake stays
  // finished.
  if (!step && state_ != State::Done) state_ = State::Failed;
  return step;
}

Result<ClientHandshake::Step, Error> ClientHandshake::advance(
    std::span<const std::uint8_t> message) {
  switch (state_) {
    case State::AwaitFirst: {
      VARN_TRY(frame, read_frame(message, kFirstTypes));
      if (frame.type == FrameType::ServerConfirmsAuth) {
        VARN_TRY(confirm, read_body<ServerConfirmsAuth>(frame.rest));
        (void)confirm;
        state_ = State::Done;
        return Step{{}, true};
      }
      VARN_TRY(challenge, read_body<ServerChallenge>(frame.rest));
      // Set before replying, because the next message must be the verdict.
      state_ = State::AwaitVerdict;
      return Step{write_frame(make_challenge_answer(secret_key_, challenge.challenge)), false};
    }
    case State::AwaitVerdict: {
      VARN_TRY(frame, read_frame(message, kVerdictTypes));
      if (frame.type == FrameType::ServerConfirmsAuth) {
        VARN_TRY(confirm, read_body<ServerConfirmsAuth>(frame.rest));
        (void)confirm;
        state_ = State::Done;
        return Step{{}, true};
      }
      VARN_TRY(denial, read_body<ServerDeniesAuth>(frame.rest));
      return fail(Error::server_denied_auth(std::move(denial.reason)));
    }
    case State::Done:
    case State::Failed: break;
  }
  // Nothing is expected any more, so this always fails, with the type read.
  auto refused = read_frame(message, {});
  if (refused) return fail(Error::unexpected_frame_type(refused->type, {}));
  return fail(std::move(refused).error());
}

}  // namespace varn::relay::handshake
