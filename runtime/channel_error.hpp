// The error of every channel: bounded (mpsc), one-shot and watch.
//
//   Full    a try_send found no free slot (the message was not taken)
//   Empty   a try_recv found nothing buffered while senders remain
//   Closed  the other side is gone or the channel was closed; for receivers
//           only once everything buffered has been received
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn {

enum class ChannelErrorKind { Full, Empty, Closed };

class ChannelError : public ErrorRecord<ChannelError, ChannelErrorKind> {
 public:
  using Kind = ChannelErrorKind;
  static constexpr std::string_view kTypeName = "ChannelError";
  static std::string_view kind_name(Kind kind);

  using ErrorRecord::ErrorRecord;

  std::optional<std::string> message() const;
};

}  // namespace varn
