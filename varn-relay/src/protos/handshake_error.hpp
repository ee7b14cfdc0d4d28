// Why the relay handshake failed (`Error`), and why one handshake frame's
// body could not be read (`BodyError`, the source of DeserializationError).
//
// Any handshake error fails the whole connection attempt; the handshake never
// retries. Fields are set only for the kinds that carry them: `reason` for
// ServerDeniedAuth, `frame_type` for UnexpectedFrameType and
// DeserializationError, `expected_types` for UnexpectedFrameType. Sources are
// held as the record's cause.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.hpp"
#include "varn-relay/src/protos/common.hpp"

namespace varn::relay::handshake {

enum class BodyErrorKind {
  UnexpectedEnd,
  InvalidLength,
  InvalidSignatureLength,
  InvalidPublicKey,
  InvalidUtf8,
};

class BodyError : public ErrorRecord<BodyError, BodyErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "BodyError";
  static std::string_view kind_name(BodyErrorKind kind);
  std::optional<std::string> message() const;
};

enum class ErrorKind {
  Websocket,
  UnexpectedEnd,
  FrameTypeError,
  ServerDeniedAuth,
  UnexpectedFrameType,
  DeserializationError,
};

class Error : public ErrorRecord<Error, ErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;

  static Error server_denied_auth(std::string reason,
                                  std::source_location where = std::source_location::current());
  static Error unexpected_frame_type(FrameType frame_type, std::vector<FrameType> expected_types,
                                     std::source_location where = std::source_location::current());
  static Error deserialization_error(FrameType frame_type,
                                     std::source_location where = std::source_location::current());

  static constexpr std::string_view kTypeName = "Error";
  static std::string_view kind_name(ErrorKind kind);
  std::optional<std::string> message() const;

  const std::string& reason() const { return reason_; }
  FrameType frame_type() const { return frame_type_; }
  const std::vector<FrameType>& expected_types() const { return expected_types_; }

 private:
  std::string reason_;
  FrameType frame_type_ = FrameType::ServerChallenge;
  std::vector<FrameType> expected_types_;
};

}  // namespace varn::relay::handshake
