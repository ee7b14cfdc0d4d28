// Why an application call on a stream failed.
//
// These are local, per-call failures: none of them closes the connection
// (protocol violations by the peer are TransportErrors). `Stopped` and `Reset`
// carry the application error code the peer gave.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::quic {

enum class StreamErrorKind {
  UnknownStream,   // never opened, or closed and forgotten
  NoSendSide,      // a unidirectional stream the peer opened
  NoRecvSide,      // a unidirectional stream we opened
  SendClosed,      // we already finished or reset the sending part
  RecvClosed,      // we already stopped reading, or read to the end
  Stopped,         // the peer sent STOP_SENDING (code attached)
  Reset,           // the peer reset the stream (code attached)
  StreamLimit,     // the peer's stream limit is reached: wait for StreamsAvailable
};

class StreamError : public ErrorRecord<StreamError, StreamErrorKind> {
 public:
  StreamError(StreamErrorKind kind, std::uint64_t stream_id,
              std::optional<std::uint64_t> application_error_code = std::nullopt,
              std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), stream_id_(stream_id), code_(application_error_code) {}

  static constexpr std::string_view kTypeName = "StreamError";
  static std::string_view kind_name(StreamErrorKind kind);
  // "stream 4: reset by the peer (code 7)"
  std::optional<std::string> message() const;

  std::uint64_t stream_id() const { return stream_id_; }
  std::optional<std::uint64_t> application_error_code() const { return code_; }

 private:
  std::uint64_t stream_id_;
  std::optional<std::uint64_t> code_;
};

}  // namespace varn::quic
