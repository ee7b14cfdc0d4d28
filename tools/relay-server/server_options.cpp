#include "tools/relay-server/server_options.hpp"

#include <charconv>

namespace varn::relay_server {

std::string_view to_string(AuthMode mode) {
  switch (mode) {
    case AuthMode::Both: return "both";
    case AuthMode::Challenge: return "challenge";
    case AuthMode::KeyExport: return "key-export";
    case AuthMode::Deny: return "deny";
  }
  return "both";
}

std::optional<AuthMode> parse_auth_mode(std::string_view text) {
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
  }
  return std::nullopt;
}

namespace {

Result<void, OptionsError> parse_listen(std::string_view text, RelayServerOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return fail(OptionsError(OptionsErrorKind::InvalidListenAddress, std::string(text)));
  }
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') {
      return fail(OptionsError(OptionsErrorKind::InvalidListenAddress, std::string(text)));
    }
    host = host.substr(1, host.size() - 2);
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return fail(OptionsError(OptionsErrorKind::InvalidListenAddress, std::string(text)));
  }
  options.listen_host = std::string(host);
  options.listen_port = port;
  return {};
}

}  // namespace

Result<RelayServerOptions, OptionsError> parse_args(std::span<const std::string_view> args) {
  RelayServerOptions options;
  bool have_listen = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view name = args[i];
    if (name != "--listen" && name != "--cert" && name != "--key" && name != "--auth") {
      return fail(OptionsError(OptionsErrorKind::UnknownArgument, std::string(name)));
    }
    if (i + 1 >= args.size()) {
      return fail(OptionsError(OptionsErrorKind::MissingValue, std::string(name)));
    }
    const std::string_view value = args[++i];
    if (name == "--listen") {
      VARN_TRY_VOID(parse_listen(value, options));
      have_listen = true;
    } else if (name == "--cert") {
      options.cert_path = std::string(value);
    } else if (name == "--key") {
      options.key_path = std::string(value);
    } else {
      auto mode = parse_auth_mode(value);
      if (!mode) return fail(OptionsError(OptionsErrorKind::InvalidAuthMode, std::string(value)));
      options.auth = *mode;
    }
  }
  if (!have_listen) return fail(OptionsError(OptionsErrorKind::MissingListen, ""));
  if (options.cert_path.has_value() != options.key_path.has_value()) {
    return fail(OptionsError(OptionsErrorKind::CertWithoutKey, ""));
  }
  return options;
}

}  // namespace varn::relay_server
