// PkarrRelayError: why a signed packet did not reach a pkarr relay.
//
//   PublicKey       the packet's key is not a valid public key
//   Verify          the packet's signature does not verify
//   InvalidRelayUrl the relay URL cannot take the key as a path segment
//                   (`url` holds it)
//   HttpSend        no response: the name, the connection, TLS or the
//                   exchange failed, or took too long; the cause says which
//   HttpRequest     the relay answered with a status outside 2xx (`status`)
//   HttpPayload     the relay's response could not be read
//   Encoding        the packet could not be built; the `EncodingError` is
//                   the cause
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::address_lookup {

enum class PkarrRelayErrorKind { PublicKey, Verify, InvalidRelayUrl, HttpSend, HttpRequest, HttpPayload, Encoding };

class PkarrRelayError : public ErrorRecord<PkarrRelayError, PkarrRelayErrorKind> {
 public:
  using Kind = PkarrRelayErrorKind;
  static constexpr std::string_view kTypeName = "PkarrRelayError";
  static std::string_view kind_name(Kind kind);

  explicit PkarrRelayError(Kind kind, std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where) {}

  static PkarrRelayError invalid_relay_url(std::string url,
                                           std::source_location where = std::source_location::current());
  static PkarrRelayError http_request(unsigned status,
                                      std::source_location where = std::source_location::current());

  // InvalidRelayUrl: the URL given.
  const std::string& url() const { return url_; }
  // HttpRequest: the response's status code.
  unsigned status() const { return status_; }

  std::optional<std::string> message() const;

 private:
  std::string url_;
  unsigned status_ = 0;
};

}  // namespace varn::address_lookup
