// The frame-type field that opens every relay frame, handshake and data alike.
//
// The field is a QUIC variable-length integer: the two high bits of the first
// byte give its length (1, 2, 4 or 8 bytes), the rest is the value, big-endian.
// The writer always uses the one-byte form, since every type is below 64; the
// reader accepts every length, so 0x40 0x09 reads as `Ping` just as 0x09 does.
// The reader never reads past its input and refuses any value that is not one
// of the fourteen types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn::relay {

enum class FrameType : std::uint8_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};

// The type's name, as errors and logs show it ("ServerChallenge").
std::string_view to_string(FrameType type);

enum class FrameTypeErrorKind { UnexpectedEnd, UnknownFrameType };

class FrameTypeError : public ErrorRecord<FrameTypeError, FrameTypeErrorKind> {
 public:
  explicit FrameTypeError(FrameTypeErrorKind kind, std::uint64_t tag = 0,
                          std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), tag_(tag) {}

  static constexpr std::string_view kTypeName = "FrameTypeError";
  static std::string_view kind_name(FrameTypeErrorKind kind);
  std::optional<std::string> message() const;

  // The value read, for UnknownFrameType; zero otherwise.
  std::uint64_t tag() const { return tag_; }

 private:
  std::uint64_t tag_;
};

struct FrameTypeRead {
  FrameType type;
  // The bytes after the field: the frame's payload.
  std::span<const std::uint8_t> rest;
};

// Errors: UnexpectedEnd when the input ends within the field (an empty input
// included); UnknownFrameType with the value read otherwise.
Result<FrameTypeRead, FrameTypeError> read_frame_type(std::span<const std::uint8_t> bytes);

// Appends the one-byte form.
void write_frame_type(FrameType type, std::vector<std::uint8_t>& out);

// Bytes `write_frame_type` appends.
inline constexpr std::size_t kFrameTypeLength = 1;

// The largest relay frame, the maximum packet size. A sender refuses a frame
// whose encoding, type field included, is longer; a receiver refuses a frame
// whose payload, type field excluded, is longer.
inline constexpr std::size_t kMaxPacketSize = 65536;

}  // namespace varn::relay
