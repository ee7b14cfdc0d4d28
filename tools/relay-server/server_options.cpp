/*
 * Turns the command line into `RelayServerOptions`: every argument is a known option followed by
 * its value, and each value is checked by a helper that writes into the options only on success. A
 * repeated option overwrites the earlier value. The checks that need every option seen, `--listen`
 * present and `--cert` with `--key`, run after the loop, so options may come in any order.
 */
#include "tools/relay-server/server_options.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>

namespace varn::relay_server {

std::string_view to_string(AuthMode mode) {
  switch (mode) {
    case AuthMode::Both: return "both";
    case AuthMode::Challenge: return "challenge";
    case AuthMode::KeyExport: return "key-export";
    case AuthMode::Deny: return "deny";
  }
  // Reached only for a value outside the four enumerators, which gets the default mode's name.
  return "both";
}

std::optional<AuthMode> parse_auth_mode(std::string_view text) {
  // Matching against `to_string` keeps both functions to one spelling per mode; the match is
  // exact, so "Both" or "deny " is refused.
  for (AuthMode mode : {AuthMode::Both, AuthMode::Challenge, AuthMode::KeyExport, AuthMode::Deny}) {
    if (text == to_string(mode)) return mode;
  }
  return std::nullopt;
}

std::string_view OptionsError::kind_name(OptionsErrorKind kind) {
  switch (kind) {
    case OptionsErrorKind::UnknownArgument: return "UnknownArgument";
    case OptionsErrorKind::MissingValue: return "MissingValue";
    case OptionsErrorKind::MissingListen: return "MissingListen";
    case OptionsErrorKind::InvalidListenAddress: return "InvalidListenAddress";
    case OptionsErrorKind::InvalidAuthMode: return "InvalidAuthMode";
    case OptionsErrorKind::CertWithoutKey: return "CertWithoutKey";
    case OptionsErrorKind::InvalidConnectionLimit: return "InvalidConnectionLimit";
    case OptionsErrorKind::InvalidByteLimit: return "InvalidByteLimit";
  }
  return "Unknown";
}

std::optional<std::string> OptionsError::message() const {
  switch (kind()) {
    case OptionsErrorKind::UnknownArgument: return "unknown argument: " + detail_;
    case OptionsErrorKind::MissingValue: return "missing value after " + detail_;
    case OptionsErrorKind::MissingListen: return std::string("--listen is required");
    case OptionsErrorKind::InvalidListenAddress:
      return "invalid listen address (want ADDR:PORT): " + detail_;
    case OptionsErrorKind::InvalidAuthMode:
      return "invalid --auth (want both, challenge, key-export or deny): " + detail_;
    case OptionsErrorKind::CertWithoutKey:
      return std::string("--cert and --key must be given together");
    case OptionsErrorKind::InvalidConnectionLimit:
      return "invalid --max-connections-per-address (want a whole number, 0 for no limit): " +
             detail_;
    case OptionsErrorKind::InvalidByteLimit:
      return "invalid --max-buffered-bytes (want a positive number, optionally with K, M or G): " +
             detail_;
  }
  return std::nullopt;
}

namespace {

Result<void, OptionsError> parse_listen(std::string_view text, RelayServerOptions& options) {
  // The last colon splits host from port so that an IPv6 address keeps its own colons: "[::1]:0"
  // gives host "[::1]" and port "0". A colon at 0 means an empty host, as in ":80".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail(OptionsError(OptionsErrorKind::InvalidListenAddress, std::string(text)));
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    // "[]" has size 2 and is refused; at least one character must sit inside the brackets.
    if (host.size() < 3 || host.back() != ']') {
      return fail(OptionsError(OptionsErrorKind::InvalidListenAddress, std::string(text)));
    }
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  // The parse into `uint16_t` refuses "70000" as out of range, and "+80", "-1" and "80x" because
  // no digits start the text or some are left over; "0" is accepted.
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail(OptionsError(OptionsErrorKind::InvalidListenAddress, std::string(text)));
  }
  // Host and port are written only after both parsed, so a bad address leaves the options as they
  // were.
  options.listen_host = std::string(host);
  options.listen_port = port;
  return {};
}

std::optional<std::size_t> parse_count(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A whole decimal number; 0 passes here and means no limit for connections.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A positive number of bytes with an optional binary unit; nothing on
// overflow.
std::optional<std::size_t> parse_bytes(std::string_view text) {
  // Only upper-case units count: "16k" keeps its 'k', which `parse_count` refuses.
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': shift = 10; break;
      case 'M': shift = 20; break;
      case 'G': shift = 30; break;
      default: break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  auto value = parse_count(text);
  // A value above max >> shift would lose high bits when shifted; with a 64-bit size_t "16G"
  // passes as 16 << 30 = 17179869184. "0", "0M" and a bare "K" are refused.
  if (!value || *value == 0 || *value > (std::numeric_limits<std::size_t>::max() >> shift)) {
    return std::nullopt;
  }
  return *value << shift;
}

constexpr std::string_view kOptionsWithValues[] = {
    "--listen", "--cert", "--key", "--auth", "--max-connections-per-address",
    "--max-buffered-bytes"};

}  // namespace

Result<RelayServerOptions, OptionsError> parse_args(std::span<const std::string_view> args) {
  RelayServerOptions options;
  bool have_listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (std::find(std::begin(kOptionsWithValues), std::end(kOptionsWithValues), name) ==
        std::end(kOptionsWithValues)) {
      return fail(OptionsError(OptionsErrorKind::UnknownArgument, std::string(name)));
    }
    if (i + 1 >= args.size()) {
      return fail(OptionsError(OptionsErrorKind::MissingValue, std::string(name)));
    }
    // The next argument is taken as the value whatever it looks like: "--cert --key" makes the
    // certificate path "--key".
    const std::string_view value = args[++i];
    if (name == "--listen") {
      VARN_TRY_VOID(parse_listen(value, options));
      have_listen = true;
    } else if (name == "--cert") {
      options.cert_path = std::string(value);
    } else if (name == "--key") {
      options.key_path = std::string(value);
    } else if (name == "--max-connections-per-address") {
      auto count = parse_count(value);
      if (!count) {
        return fail(OptionsError(OptionsErrorKind::InvalidConnectionLimit, std::string(value)));
      }
      options.max_connections_per_address = *count;
    } else if (name == "--max-buffered-bytes") {
      auto bytes = parse_bytes(value);
      if (!bytes) return fail(OptionsError(OptionsErrorKind::InvalidByteLimit, std::string(value)));
      options.max_buffered_bytes = *bytes;
    } else {
      auto mode = parse_auth_mode(value);
      if (!mode) return fail(OptionsError(OptionsErrorKind::InvalidAuthMode, std::string(value)));
      options.auth = *mode;
    }
  }
  if (!have_listen) return fail(OptionsError(OptionsErrorKind::MissingListen, ""));
  // Only presence is compared; the files are opened when the server binds. `tls()` looks at the
  // certificate alone, and this check makes that the same as having both.
  if (options.cert_path.has_value() != options.key_path.has_value()) {
    return fail(OptionsError(OptionsErrorKind::CertWithoutKey, ""));
  }
  return options;
}

}  // namespace varn::relay_server
