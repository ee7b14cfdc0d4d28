#include "runtime/channel_error.hpp"

namespace varn {

std::string_view ChannelError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Full: return "Full";
    case Kind::Empty: return "Empty";
    case Kind::Closed: return "Closed";
  }
  return "?";
}

std::optional<std::string> ChannelError::message() const {
  switch (kind()) {
    case Kind::Full: return "channel is full";
    case Kind::Empty: return "channel is empty";
    case Kind::Closed: return "channel is closed";
  }
  return std::nullopt;
}

}  // namespace varn
