// Why a relay frame could not be decoded (`Error`) or sent (`SendError`).
//
// A decoding error ends nothing by itself: the connection that read the frame
// reports it to its reader, who decides. Fields are set only for the kinds
// that carry them: `frame_len` for FrameTooLarge, `frame_type` for
// InvalidFrameType, `size` for ExceedsMaxPacketSize. Kinds with a source hold
// it as the record's cause.
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "varn-relay/src/protos/common.hpp"

namespace varn::relay {

enum class ErrorKind {
  FrameTooLarge,
  FrameTypeError,
  InvalidPublicKey,
  InvalidFrame,
  InvalidFrameType,
  InvalidProtocolMessageEncoding,
  FrameNotAllowedInVersion,
};

class Error : public ErrorRecord<Error, ErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;

  static Error frame_too_large(std::size_t frame_len,
                               std::source_location where = std::source_location::current());
  static Error invalid_frame_type(FrameType frame_type,
                                  std::source_location where = std::source_location::current());

  static constexpr std::string_view kTypeName = "Error";
  static std::string_view kind_name(ErrorKind kind);
  std::optional<std::string> message() const;

  std::size_t frame_len() const { return frame_len_; }
  FrameType frame_type() const { return frame_type_; }

 private:
  std::size_t frame_len_ = 0;
  FrameType frame_type_ = FrameType::ServerChallenge;
};

enum class SendErrorKind { StreamError, ExceedsMaxPacketSize, EmptyPacket };

class SendError : public ErrorRecord<SendError, SendErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;

  static SendError exceeds_max_packet_size(
      std::size_t size, std::source_location where = std::source_location::current());

  static constexpr std::string_view kTypeName = "SendError";
  static std::string_view kind_name(SendErrorKind kind);
  std::optional<std::string> message() const;

  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

}  // namespace varn::relay
