// SelfHostedConfig: the settings by which a self-hosted deployment points
// endpoints at its own relays, pkarr relay, DNS origin and name server,
// read from environment variables. Each variable is optional; unset and
// empty mean the same, the built-in default.
//
//   VARN_RELAYS         comma-separated relay URLs (spaces around each
//                       trimmed), used instead of the built-in relay map;
//                       each an absolute http, https, ws or wss URL with a
//                       host; an empty item is refused
//   VARN_PKARR_RELAY    the pkarr relay that publishing goes to: an
//                       absolute http or https URL with a host
//   VARN_LOOKUP_ORIGIN  the origin domain under which endpoint records are
//                       looked up over DNS: labels of 1 to 63 letters,
//                       digits, '-' (not first or last) or '_', at most 253
//                       characters in all, a trailing dot allowed
//   VARN_DNS_SERVER     the name server asked instead of the system's
//                       configuration: ADDR:PORT[/udp|/tcp|/tls|/https]
//                       (see name_server_text.hpp); a TLS server is checked
//                       against its IP address
//   VARN_CA_FILE        a PEM file of root certificates: a regular file
//                       this process can read, of at most
//                       `kMaxCaFileBytes`, holding at least one
//                       "-----BEGIN CERTIFICATE-----"
//
// VARN_RELAYS, VARN_PKARR_RELAY and VARN_LOOKUP_ORIGIN also take the word
// "none": no relays, nothing published, nobody looked up over DNS. Unset,
// each falls back to the built-in public service.
//
// A value that is set is never ignored: reading fails with a `ConfigError`
// for the first malformed variable in the order above, naming it. Values are
// kept as written, the relay URLs in their normal form.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-dns/src/name_server_config.hpp"
#include "varn/src/config/config_error.hpp"

namespace varn::config {

inline constexpr std::string_view kRelaysEnv = "VARN_RELAYS";
inline constexpr std::string_view kPkarrRelayEnv = "VARN_PKARR_RELAY";
inline constexpr std::string_view kLookupOriginEnv = "VARN_LOOKUP_ORIGIN";
inline constexpr std::string_view kDnsServerEnv = "VARN_DNS_SERVER";
inline constexpr std::string_view kCaFileEnv = "VARN_CA_FILE";
// The value that turns a service off.
inline constexpr std::string_view kNone = "none";

// A CA file larger than this is refused unread.
inline constexpr std::size_t kMaxCaFileBytes = std::size_t{4} << 20;

struct SelfHostedConfig {
  // A variable's value, or none when it is unset.
  using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

  // VARN_RELAYS, in the order listed; an empty list for "none".
  std::optional<std::vector<RelayUrl>> relays;
  // "none" given for VARN_PKARR_RELAY and VARN_LOOKUP_ORIGIN.
  bool no_publishing = false;
  bool no_lookup = false;
  // VARN_PKARR_RELAY, as written: the form the pkarr publisher takes.
  std::optional<std::string> pkarr_relay;
  // VARN_LOOKUP_ORIGIN, as written.
  std::optional<std::string> lookup_origin;
  // VARN_DNS_SERVER.
  std::optional<NameServerConfig> dns_server;
  // VARN_CA_FILE, the path as written; the file was readable when read.
  std::optional<std::string> ca_file;

  // Reads this process's environment.
  static Result<SelfHostedConfig, ConfigError> from_env();
  // Reads the variables through `lookup`, once each.
  static Result<SelfHostedConfig, ConfigError> from_lookup(const Lookup& lookup);

  friend bool operator==(const SelfHostedConfig&, const SelfHostedConfig&) = default;
};

}  // namespace varn::config
