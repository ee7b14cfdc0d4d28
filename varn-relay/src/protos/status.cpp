/*
 * Turns a relay status into the text shown or logged for it.
 */
#include "varn-relay/src/protos/status.hpp"

namespace varn::relay {

std::string Status::to_string() const {
  switch (kind()) {
    case Kind::Healthy: return "The connection is healthy and has recovered from previous problems";
    case Kind::SameEndpointIdConnected:
      return "Another endpoint connected with the same endpoint id. No more messages will be "
             "received.";
    case Kind::Unknown: break;
  }
  // Unknown statuses keep their byte, so code 7 reads "Unsupported health message (7)".
  return "Unsupported health message (" + std::to_string(code_) + ")";
}

}  // namespace varn::relay
