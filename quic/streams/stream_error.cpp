/*
 * Supplies StreamError's kind names and its readable message from one table whose rows pair each
 * kind with a name and a phrase that completes "stream <id>: ".
 */
#include "quic/streams/stream_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn::quic {

namespace {

// The messages follow "stream <id>: ".
constexpr auto kStreamErrorKinds = kind_table<StreamErrorKind>({
    {StreamErrorKind::UnknownStream, "UnknownStream", "no such stream"},
    {StreamErrorKind::NoSendSide, "NoSendSide", "receive-only stream"},
    {StreamErrorKind::NoRecvSide, "NoRecvSide", "send-only stream"},
    {StreamErrorKind::SendClosed, "SendClosed", "sending already finished or reset"},
    {StreamErrorKind::RecvClosed, "RecvClosed", "reading already stopped or finished"},
    {StreamErrorKind::Stopped, "Stopped", "the peer stopped reading"},
    {StreamErrorKind::Reset, "Reset", "reset by the peer"},
    {StreamErrorKind::StreamLimit, "StreamLimit", "the peer's stream limit is reached"},
});
// A compile-time check on the table, so a lookup by kind below is not left to run time.
static_assert(kStreamErrorKinds.covers_every_kind());

}  // namespace

std::string_view StreamError::kind_name(StreamErrorKind kind) { return kStreamErrorKinds.name(kind); }

// Builds the message as the "stream <id>: " prefix, the kind's fixed phrase and, only when a code
// is present, " (code N)".
std::optional<std::string> StreamError::message() const {
  std::string out = "stream " + std::to_string(stream_id_) + ": ";
  out += kStreamErrorKinds.fixed_message(kind());
  if (code_) out += " (code " + std::to_string(*code_) + ")";
  // Always returns a message and never nullopt.
  return out;
}

}  // namespace varn::quic
