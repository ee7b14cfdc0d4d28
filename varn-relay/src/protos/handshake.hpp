// The relay handshake's frames: how an endpoint proves to a relay that it
// holds the secret key of its `EndpointId` before any data frame flows.
//
// Bodies, after the frame-type field (integers are unsigned LEB128):
//
//   0 ServerChallenge     challenge: 16 bytes
//   1 ClientAuth          public key: 32 bytes; signature: length byte 0x40,
//                         then 64 bytes (97 bytes in all)
//   2 ServerConfirmsAuth  empty
//   3 ServerDeniesAuth    reason: LEB128 byte length, then UTF-8 text
//
// Readers ignore bytes after a body's last field and never read past their
// input. A handshake frame is one whole WebSocket message, like a data frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/protos/common.hpp"
#include "varn-relay/src/protos/handshake_error.hpp"

namespace varn::relay::handshake {

inline constexpr std::size_t kChallengeLength = 16;
using Challenge = std::array<std::uint8_t, kChallengeLength>;

// The byte before every signature: 64 as unsigned LEB128.
inline constexpr std::uint8_t kSignatureLengthByte = 0x40;

struct ServerChallenge {
  static constexpr FrameType kFrameType = FrameType::ServerChallenge;
  Challenge challenge;

  void write_body(std::vector<std::uint8_t>& out) const;
  // UnexpectedEnd below 16 bytes.
  static Result<ServerChallenge, BodyError> read_body(std::span<const std::uint8_t> body);
  friend bool operator==(const ServerChallenge&, const ServerChallenge&) = default;
};

struct ClientAuth {
  static constexpr FrameType kFrameType = FrameType::ClientAuth;
  static constexpr std::size_t kBodyLength = PublicKey::kLength + 1 + Signature::kLength;
  PublicKey public_key;
  Signature signature;

  void write_body(std::vector<std::uint8_t>& out) const;
  // UnexpectedEnd below 97 bytes; InvalidPublicKey (cause: the parse error);
  // InvalidSignatureLength when the length byte is not 0x40.
  static Result<ClientAuth, BodyError> read_body(std::span<const std::uint8_t> body);
  friend bool operator==(const ClientAuth&, const ClientAuth&) = default;
};

struct ServerConfirmsAuth {
  static constexpr FrameType kFrameType = FrameType::ServerConfirmsAuth;

  void write_body(std::vector<std::uint8_t>&) const {}
  static Result<ServerConfirmsAuth, BodyError> read_body(std::span<const std::uint8_t>) {
    return ServerConfirmsAuth{};
  }
  friend bool operator==(const ServerConfirmsAuth&, const ServerConfirmsAuth&) = default;
};

struct ServerDeniesAuth {
  static constexpr FrameType kFrameType = FrameType::ServerDeniesAuth;
  std::string reason;

  void write_body(std::vector<std::uint8_t>& out) const;
  // UnexpectedEnd when the length or the text is cut short; InvalidLength for
  // a length prefix above 64 bits; InvalidUtf8.
  static Result<ServerDeniesAuth, BodyError> read_body(std::span<const std::uint8_t> body);
  friend bool operator==(const ServerDeniesAuth&, const ServerDeniesAuth&) = default;
};

// One whole frame, the type field then the body, ready to send as one
// message. Logs "Writing frame" at trace level.
std::vector<std::uint8_t> write_frame(const ServerChallenge& message);
std::vector<std::uint8_t> write_frame(const ClientAuth& message);
std::vector<std::uint8_t> write_frame(const ServerConfirmsAuth& message);
std::vector<std::uint8_t> write_frame(const ServerDeniesAuth& message);

// Reads the type of one received handshake message and checks it against the
// types expected at this point. Logs "Reading frame" at trace level. Errors:
// FrameTypeError (cause: the FrameTypeError); UnexpectedFrameType carrying the
// type read and `expected`, in order. The result's `rest` is the body.
Result<FrameTypeRead, Error> read_frame(std::span<const std::uint8_t> message,
                                        std::span<const FrameType> expected);

}  // namespace varn::relay::handshake
