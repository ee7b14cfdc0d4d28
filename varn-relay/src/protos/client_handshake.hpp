// ClientHandshake: the endpoint's side of the relay handshake as a state
// machine without I/O. The caller feeds each whole message the relay sends
// and sends whatever the machine hands back, until it reports success or an
// error.
//
//   AwaitFirst ──ServerConfirmsAuth──────────────────────────────▶ Done
//       │        (the relay accepted the key-export proof)
//       └──ServerChallenge / reply ClientAuth──▶ AwaitVerdict
//   AwaitVerdict ──ServerConfirmsAuth──▶ Done
//                ──ServerDeniesAuth───▶ Failed (ServerDeniedAuth { reason })
//
// Any other frame fails with UnexpectedFrameType listing the types expected at
// that point, in order; a body that cannot be read fails with
// DeserializationError. Once done or failed, the machine takes no more
// messages. The handshake has no timer of its own; the caller bounds it, and
// reports the end of its message stream or a stream failure with the
// UnexpectedEnd and Websocket kinds of `Error`.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/protos/handshake_error.hpp"

namespace varn::relay::handshake {

class ClientHandshake {
 public:
  enum class State : std::uint8_t { AwaitFirst, AwaitVerdict, Done, Failed };

  struct Step {
    // One whole frame to send now; empty when there is nothing to send.
    std::vector<std::uint8_t> reply;
    // The relay accepted the endpoint: data frames may flow.
    bool done = false;
  };

  explicit ClientHandshake(SecretKey secret_key);

  // Takes the next message from the relay. After Done or Failed every message
  // is UnexpectedFrameType with no expected types, and the state stays.
  Result<Step, Error> on_message(std::span<const std::uint8_t> message);

  State state() const { return state_; }

 private:
  Result<Step, Error> advance(std::span<const std::uint8_t> message);

  SecretKey secret_key_;
  State state_ = State::AwaitFirst;
};

}  // namespace varn::relay::handshake
