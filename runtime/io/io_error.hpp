// IoError: why a byte-stream operation failed.
//
// The kind says what happened in terms a caller can act on (the peer finished
// the stream early, reset it, the connection went away); the optional message
// says it in the words of whoever raised it. The display text is the message
// when there is one, otherwise the kind's description ("unexpected end of
// file", "connection reset", ...). So `IoError(InvalidData, "frame too large")`
// displays as "frame too large" and `IoError(UnexpectedEof)` as "unexpected
// end of file".
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/error.hpp"

namespace varn {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

// "invalid data", "unexpected end of file", "connection reset", ...
std::string_view io_error_description(IoErrorKind kind);

class IoError : public ErrorRecord<IoError, IoErrorKind> {
 public:
  explicit IoError(IoErrorKind kind, std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where) {}
  IoError(IoErrorKind kind, std::string message,
          std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), message_(std::move(message)) {}

  // A system error: the kind that matches its code, and the code's message
  // with "(os error N)" for operating-system codes.
  static IoError from_error_code(std::error_code code,
                                 std::source_location where = std::source_location::current());

  static constexpr std::string_view kTypeName = "IoError";
  static std::string_view kind_name(IoErrorKind kind);

  std::optional<std::string> message() const {
    if (message_) return message_;
    return std::string(io_error_description(kind()));
  }

  // The message given when the error was raised, if any.
  const std::optional<std::string>& custom_message() const { return message_; }

 private:
  std::optional<std::string> message_;
};

}  // namespace varn
