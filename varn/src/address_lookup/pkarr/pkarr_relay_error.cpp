/*
 * Gives each `PkarrRelayError` kind its name and message, and builds the two kinds that carry
 * extra data: the URL for `InvalidRelayUrl` and the status for `HttpRequest`.
 */
#include "varn/src/address_lookup/pkarr/pkarr_relay_error.hpp"

#include <utility>

namespace varn::address_lookup {

std::string_view PkarrRelayError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::PublicKey: return "PublicKey";
    case Kind::Verify: return "Verify";
    case Kind::InvalidRelayUrl: return "InvalidRelayUrl";
    case Kind::HttpSend: return "HttpSend";
    case Kind::HttpRequest: return "HttpRequest";
    case Kind::HttpPayload: return "HttpPayload";
    case Kind::Encoding: return "Encoding";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

PkarrRelayError PkarrRelayError::invalid_relay_url(std::string url, std::source_location where) {
  PkarrRelayError error(Kind::InvalidRelayUrl, where);
  error.url_ = std::move(url);
  return error;
}

PkarrRelayError PkarrRelayError::http_request(unsigned status, std::source_location where) {
  PkarrRelayError error(Kind::HttpRequest, where);
  error.status_ = status;
  return error;
}

// The `HttpRequest` text does not include the status; `status()` holds it.
std::optional<std::string> PkarrRelayError::message() const {
  switch (kind()) {
    case Kind::PublicKey: return "Invalid public key";
    case Kind::Verify: return "Packet failed to verify";
    case Kind::InvalidRelayUrl: return "Invalid relay URL";
    case Kind::HttpSend: return "Error sending http request";
    case Kind::HttpRequest: return "Error resolving http request";
    case Kind::HttpPayload: return "Http payload error";
    case Kind::Encoding: return "EncodingError";
  }
  return std::nullopt;
}

}  // namespace varn::address_lookup
