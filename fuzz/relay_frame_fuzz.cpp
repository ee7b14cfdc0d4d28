// Any bytes as a relay message, read by both sides under both protocol
// versions and by every handshake reader. Nothing may crash or read past the
// input; whatever decodes must encode again and decode to the same message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "varn-relay/src/key_cache.hpp"
#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/client_handshake.hpp"
#include "varn-relay/src/protos/handshake.hpp"
#include "varn-relay/src/protos/relay.hpp"

namespace {

using namespace varn::relay;

template <class M>
void check_body_round_trip(std::span<const std::uint8_t> input) {
  auto message = M::read_body(input);
  if (!message) {
    (void)message.error().to_string();
    return;
  }
  auto frame = handshake::write_frame(*message);
  auto read = read_frame_type(frame);
  if (!read || read->type != M::kFrameType) std::abort();
  auto again = M::read_body(read->rest);
  if (!again || !(*again == *message)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // A small cache, so that eviction runs too.
  static const KeyCache keys(4);

  for (const auto version : kSupportedRelayProtocolVersions) {
    auto message = decode_relay_to_client(input, keys, version);
    if (!message) {
      (void)message.error().alternate();
      continue;
    }
    std::vector<std::uint8_t> wire;
    encode(*message, wire);
    if (wire.size() != encoded_len(*message)) std::abort();
    auto again = decode_relay_to_client(wire, keys, version);
    if (!again || !(*again == *message)) std::abort();
  }

  if (auto message = decode_client_to_relay(input, keys)) {
    std::vector<std::uint8_t> wire;
    encode(*message, wire);
    if (wire.size() != encoded_len(*message)) std::abort();
    auto again = decode_client_to_relay(wire, keys);
    if (!again || !(*again == *message)) std::abort();
    // A payload within the receive limit may still be one frame too long to send.
    (void)check_send(*message);
  }

  check_body_round_trip<handshake::ServerChallenge>(input);
  check_body_round_trip<handshake::ClientAuth>(input);
  check_body_round_trip<handshake::ServerDeniesAuth>(input);

  if (auto proof = handshake::KeyMaterialClientAuth::from_bytes(input)) {
    const auto bytes = proof->to_bytes();
    if (!std::equal(bytes.begin(), bytes.end(), input.begin(), input.end())) std::abort();
  }

  static const auto secret = varn::SecretKey::from_bytes({7});
  handshake::ClientHandshake client(secret);
  auto step = client.on_message(input);
  if (step && !step->reply.empty()) {
    auto read = read_frame_type(step->reply);
    if (!read || read->type != FrameType::ClientAuth) std::abort();
    auto auth = handshake::ClientAuth::read_body(read->rest);
    // The reply answers the challenge that the input carried.
    auto challenge = handshake::ServerChallenge::read_body(read_frame_type(input)->rest);
    if (!auth || !challenge ||
        !handshake::verify_challenge_answer(*auth, challenge->challenge)) {
      std::abort();
    }
  }
  return 0;
}
