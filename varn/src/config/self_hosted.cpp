/*
 * Reads the self-hosted settings, one validator per variable. from_env wraps getenv as a Lookup
 * and defers to from_lookup. from_lookup asks for each variable once through value_of, where empty
 * counts as unset. Where the variable allows it, "none" turns a service off; otherwise the
 * variable's parser runs, and the first failure ends reading. Each parser builds its refusal
 * through refused, which supplies the variable name, the refused text and a reason for
 * ConfigError's message.
 */
#include "varn/src/config/self_hosted.hpp"

#include <cstdlib>
#include <utility>

#include <boost/url/parse.hpp>

#include "runtime/io/regular_file.hpp"
#include "varn/src/config/name_server_text.hpp"

namespace varn::config {

namespace {

// Limits on a domain name without its trailing dot, and on one label.
constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::string_view kPemCertificateBegin = "-----BEGIN CERTIFICATE-----";

ConfigError refused(ConfigErrorKind kind, std::string_view variable, std::string_view value,
                    std::string reason) {
  return ConfigError(kind, std::string(variable), std::string(value), std::move(reason));
}

// Only spaces and tabs are trimmed; other whitespace stays in the item.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A character as a reason shows it: 'x', or "\xNN" when it does not print.
std::string shown_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Printable ASCII is quoted as-is; anything else is shown as its high then low nibble, so byte
  // 0x07 becomes "\x07".
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  constexpr std::string_view kHex = "0123456789abcdef";
  return std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xf];
}

Result<std::vector<RelayUrl>, ConfigError> parse_relays(std::string_view value) {
  std::vector<RelayUrl> relays;
  std::size_t index = 0;
  std::string_view rest = value;
  for (;;) {
    // Counts from 1, to name the item in the reason.
    ++index;
    const auto comma = rest.find(',');
    // With no comma left, substr takes the rest. For "a, ,b", item 2 trims to empty; a trailing
    // comma also yields an empty last item.
    const std::string_view item = trim_blanks(rest.substr(0, comma));
    if (item.empty()) {
      // RelayList quotes the whole value, while the RelayUrl refusals below quote only the failing
      // item.
      return fail(refused(ConfigErrorKind::RelayList, kRelaysEnv, value,
                          "item " + std::to_string(index) + " is empty"));
    }
    auto url = RelayUrl::parse(item);
    if (!url) return fail(refused(ConfigErrorKind::RelayUrl, kRelaysEnv, item, url.error().to_string()));
    const auto scheme = url->scheme();
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
      return fail(refused(ConfigErrorKind::RelayUrl, kRelaysEnv, item,
                          "the scheme is not http, https, ws or wss"));
    }
    relays.push_back(std::move(*url));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return relays;
}

// The checks the pkarr relay client makes before it publishes.
Result<std::string, ConfigError> parse_pkarr_relay(std::string_view value) {
  // A relative reference fails here and is refused as not an absolute URL.
  const auto parsed = boost::urls::parse_absolute_uri(value);
  auto refuse = [&](std::string reason) {
    return fail(refused(ConfigErrorKind::PkarrRelayUrl, kPkarrRelayEnv, value, std::move(reason)));
  };
  if (!parsed) return refuse("it is not a valid absolute URL");
  if (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https)
    return refuse("the scheme is not http or https");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return refuse("it has no host");
  // Returned as written, not in a normalized form.
  return std::string(value);
}

Result<std::string, ConfigError> parse_origin(std::string_view value) {
  auto refuse = [&](std::string reason) {
    return fail(refused(ConfigErrorKind::OriginDomain, kLookupOriginEnv, value, std::move(reason)));
  };
  std::string_view name = value;
  // value is never empty here, because value_of turns empty into unset. One trailing dot is
  // dropped, so "." leaves no labels.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return refuse("it has no labels");
  // Measured after the dot is dropped, so 253 characters plus a dot pass.
  if (name.size() > kMaxDomainLength) {
    return refuse("it is " + std::to_string(name.size()) + " characters long, more than " +
                  std::to_string(kMaxDomainLength));
  }
  std::string_view rest = name;
  for (;;) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    const std::string quoted = "label \"" + std::string(label) + "\"";
    // Catches "a..b", a leading dot, and a second trailing dot.
    if (label.empty()) return refuse("it has an empty label");
    if (label.size() > kMaxLabelLength) {
      return refuse(quoted + " is " + std::to_string(label.size()) + " characters long, more than " +
                    std::to_string(kMaxLabelLength));
    }
    for (const char c : label) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_';
      if (!allowed) return refuse(quoted + " holds " + shown_char(c));
    }
    // Only '-' is restricted by position; '_' may appear anywhere.
    if (label.front() == '-' || label.back() == '-') return refuse(quoted + " starts or ends with '-'");
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // The trailing dot, if any, is kept.
  return std::string(value);
}

Result<NameServerConfig, ConfigError> parse_dns_server(std::string_view value) {
  // No tls_name is passed, so a TLS server's name is left empty.
  auto server = parse_name_server(value);
  if (!server) {
    // The reason is the NameServerTextError's text.
    return fail(refused(ConfigErrorKind::DnsServer, kDnsServerEnv, value, server.error().to_string()));
  }
  return std::move(*server);
}

Result<std::string, ConfigError> check_ca_file(std::string_view value) {
  const std::string path(value);
  // read_regular_file gets the byte cap, and its failure text becomes the reason.
  auto text = read_regular_file(path, kMaxCaFileBytes);
  if (!text) return fail(refused(ConfigErrorKind::CaFile, kCaFileEnv, value, text.error().to_string()));
  // A plain substring search; nothing beyond this marker is checked.
  if (text->find(kPemCertificateBegin) == std::string::npos) {
    return fail(refused(ConfigErrorKind::CaFile, kCaFileEnv, value,
                        "it holds no \"" + std::string(kPemCertificateBegin) + "\""));
  }
  // Only the path is kept, not the text read.
  return path;
}

// The variable's value, or none when it is unset or empty.
std::optional<std::string> value_of(const SelfHostedConfig::Lookup& lookup, std::string_view name) {
  auto value = lookup(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

Result<SelfHostedConfig, ConfigError> SelfHostedConfig::from_env() {
  return from_lookup([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated name, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

Result<SelfHostedConfig, ConfigError> SelfHostedConfig::from_lookup(const Lookup& lookup) {
  SelfHostedConfig config;
  if (auto value = value_of(lookup, kRelaysEnv)) {
    // The match is exact and case-sensitive; "None" goes to the parser.
    if (*value == kNone) {
      // An engaged, empty list means "no relays", as distinct from unset, which means the built-in
      // map.
      config.relays.emplace();
    } else {
      VARN_TRY(relays, parse_relays(*value));
      config.relays = std::move(relays);
    }
  }
  if (auto value = value_of(lookup, kPkarrRelayEnv)) {
    if (*value == kNone) {
      // pkarr_relay stays unset.
      config.no_publishing = true;
    } else {
      VARN_TRY(url, parse_pkarr_relay(*value));
      config.pkarr_relay = std::move(url);
    }
  }
  // A value declared in the if's initializer is still in scope in the else-if.
  if (auto value = value_of(lookup, kLookupOriginEnv); value && *value == kNone) {
    config.no_lookup = true;
  } else if (value) {
    VARN_TRY(origin, parse_origin(*value));
    config.lookup_origin = std::move(origin);
  }
  // "none" has no special meaning for this variable or VARN_CA_FILE and goes to the parser.
  if (auto value = value_of(lookup, kDnsServerEnv)) {
    VARN_TRY(server, parse_dns_server(*value));
    config.dns_server = std::move(server);
  }
  if (auto value = value_of(lookup, kCaFileEnv)) {
    VARN_TRY(path, check_ca_file(*value));
    config.ca_file = std::move(path);
  }
  return config;
}

}  // namespace varn::config
