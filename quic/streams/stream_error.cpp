#include "quic/streams/stream_error.hpp"

namespace varn::quic {

std::string_view StreamError::kind_name(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::UnknownStream: return "UnknownStream";
    case StreamErrorKind::NoSendSide: return "NoSendSide";
    case StreamErrorKind::NoRecvSide: return "NoRecvSide";
    case StreamErrorKind::SendClosed: return "SendClosed";
    case StreamErrorKind::RecvClosed: return "RecvClosed";
    case StreamErrorKind::Stopped: return "Stopped";
    case StreamErrorKind::Reset: return "Reset";
    case StreamErrorKind::StreamLimit: return "StreamLimit";
  }
  return "Unknown";
}

std::optional<std::string> StreamError::message() const {
  std::string_view what;
  switch (kind()) {
    case StreamErrorKind::UnknownStream: what = "no such stream"; break;
    case StreamErrorKind::NoSendSide: what = "receive-only stream"; break;
    case StreamErrorKind::NoRecvSide: what = "send-only stream"; break;
    case StreamErrorKind::SendClosed: what = "sending already finished or reset"; break;
    case StreamErrorKind::RecvClosed: what = "reading already stopped or finished"; break;
    case StreamErrorKind::Stopped: what = "the peer stopped reading"; break;
    case StreamErrorKind::Reset: what = "reset by the peer"; break;
    case StreamErrorKind::StreamLimit: what = "the peer's stream limit is reached"; break;
  }
  std::string out = "stream " + std::to_string(stream_id_) + ": ";
  out += what;
  if (code_) out += " (code " + std::to_string(*code_) + ")";
  return out;
}

}  // namespace varn::quic
