// ConfigError: why a setting read from the environment was refused.
//
// Every kind is one thing a variable's value failed to be; the record holds
// the variable's name, its value as found and what is wrong with it, and
// displays all three:
//
//   VARN_RELAYS: "ftp://x" is not a relay URL: the scheme is not http, https, ws or wss
//
// Kinds (variable, what the value is not):
//   RelayList      VARN_RELAYS         a relay list (an item is empty)
//   RelayUrl       VARN_RELAYS         a relay URL (`value` is the one item)
//   PkarrRelayUrl  VARN_PKARR_RELAY    a pkarr relay URL
//   OriginDomain   VARN_LOOKUP_ORIGIN  a domain name
//   DnsServer      VARN_DNS_SERVER     a name server
//   CaFile         VARN_CA_FILE        a readable PEM file of certificates
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::config {

enum class ConfigErrorKind { RelayList, RelayUrl, PkarrRelayUrl, OriginDomain, DnsServer, CaFile };

class ConfigError : public ErrorRecord<ConfigError, ConfigErrorKind> {
 public:
  using Kind = ConfigErrorKind;
  static constexpr std::string_view kTypeName = "ConfigError";
  static std::string_view kind_name(Kind kind);

  ConfigError(Kind kind, std::string variable, std::string value, std::string reason,
              std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where),
        variable_(std::move(variable)),
        value_(std::move(value)),
        reason_(std::move(reason)) {}

  // "VARN_RELAYS"
  const std::string& variable() const { return variable_; }
  // The refused text: the whole value, or the one item of a list.
  const std::string& value() const { return value_; }
  // What is wrong with it: "relative URL without a base".
  const std::string& reason() const { return reason_; }

  // VARIABLE: "VALUE" is not WHAT: REASON
  std::optional<std::string> message() const;

 private:
  std::string variable_;
  std::string value_;
  std::string reason_;
};

}  // namespace varn::config
