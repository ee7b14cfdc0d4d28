// A name server written as text, the way an option or an environment
// variable gives it: "ADDR:PORT", optionally followed by "/udp", "/tcp",
// "/tls" or "/https" (UDP when there is none). ADDR is an IP address; an IPv6
// address is written in brackets ("[2001:db8::1]:853/tls"). Host names are
// refused: the resolver would need a resolver to find its own server.
//
// Errors (display text):
//   UnknownProtocol  unknown protocol "quic" (expected udp, tcp, tls or https)
//   NotASocketAddr   "localhost:53" is not an IP address with a port
// Both carry the text that was refused (`text`): the suffix after the last
// "/", or the address before it.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "varn-dns/src/name_server_config.hpp"

namespace varn::config {

enum class NameServerTextErrorKind { UnknownProtocol, NotASocketAddr };

class NameServerTextError : public ErrorRecord<NameServerTextError, NameServerTextErrorKind> {
 public:
  using Kind = NameServerTextErrorKind;
  static constexpr std::string_view kTypeName = "NameServerTextError";
  static std::string_view kind_name(Kind kind);

  NameServerTextError(Kind kind, std::string text,
                      std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  std::optional<std::string> message() const;

 private:
  std::string text_;
};

// The name server `text` names; `tls_name` goes into the result as it is
// (see NameServerConfig: empty checks a TLS server against its IP address).
Result<NameServerConfig, NameServerTextError> parse_name_server(std::string_view text,
                                                                std::string tls_name = {});

}  // namespace varn::config
