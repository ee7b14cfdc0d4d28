#include "varn-base/src/relay_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace varn {

std::string_view UrlParseError::kind_name(UrlParseErrorKind kind) {
  switch (kind) {
    case UrlParseErrorKind::EmptyHost: return "EmptyHost";
    case UrlParseErrorKind::InvalidPort: return "InvalidPort";
    case UrlParseErrorKind::InvalidIpv6Address: return "InvalidIpv6Address";
    case UrlParseErrorKind::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case UrlParseErrorKind::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case UrlParseErrorKind::Invalid: return "Invalid";
  }
  return "Invalid";
}

std::optional<std::string> UrlParseError::message() const {
  switch (kind()) {
    case UrlParseErrorKind::EmptyHost: return "empty host";
    case UrlParseErrorKind::InvalidPort: return "invalid port number";
    case UrlParseErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlParseErrorKind::InvalidDomainCharacter: return "invalid domain character";
    case UrlParseErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlParseErrorKind::Invalid: return "invalid URL";
  }
  return std::nullopt;
}

namespace {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_web_scheme(std::string_view scheme) { return default_port(scheme).has_value(); }

// The scheme, when the text starts with one (letter, then letters, digits, + - .).
std::optional<std::string_view> leading_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return text.substr(0, colon);
}

// Classifies a text that the strict parser refused, by looking at its authority.
UrlParseErrorKind classify_failure(std::string_view text, std::string_view scheme) {
  auto rest = text.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return UrlParseErrorKind::Invalid;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return UrlParseErrorKind::InvalidIpv6Address;
    const auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') return UrlParseErrorKind::InvalidPort;
    return UrlParseErrorKind::InvalidIpv6Address;
  }
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    for (char c : authority.substr(colon + 1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return UrlParseErrorKind::InvalidPort;
  }
  return UrlParseErrorKind::InvalidDomainCharacter;
}

}  // namespace

Result<RelayUrl, UrlParseError> RelayUrl::parse(std::string_view text) {
  auto scheme = leading_scheme(text);
  if (!scheme) return fail(UrlParseError(UrlParseErrorKind::RelativeUrlWithoutBase));
  auto parsed = boost::urls::parse_absolute_uri(text);
  // The parser can stop a port at its first non-digit and take the rest as a
  // path; a path after an authority must start with "/".
  if (!parsed || (parsed->has_authority() && !parsed->encoded_path().empty() &&
                  parsed->encoded_path().front() != '/'))
    return fail(UrlParseError(classify_failure(text, *scheme)));

  boost::urls::url url(*parsed);
  if (url.has_authority()) {
    url.normalize();
  } else {
    // Without an authority the path is kept as written: removing its dot
    // segments need not give a text that reads back the same ("x:.///a"
    // would become "x://a", which has one; "q:q:./.././" would become
    // "q:./", then "q:").
    url.normalize_scheme().normalize_query().normalize_fragment();
  }
  const std::string lower_scheme(url.scheme());
  const bool web = is_web_scheme(lower_scheme);

  if (web && (!url.has_authority() || url.encoded_host().empty()))
    return fail(UrlParseError(UrlParseErrorKind::EmptyHost));

  std::optional<std::uint16_t> port;
  if (url.has_port()) {
    const auto digits = url.port();
    if (digits.empty()) {
      url.remove_port();
    } else {
      std::uint32_t value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return fail(UrlParseError(UrlParseErrorKind::InvalidPort));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return fail(UrlParseError(UrlParseErrorKind::InvalidPort));
      }
      if (default_port(lower_scheme) == value) {
        url.remove_port();
      } else {
        // Written back without leading zeros: the normal text has one form
        // per port, and the path is found after the port's shortest digits.
        port = static_cast<std::uint16_t>(value);
        url.set_port_number(*port);
      }
    }
  }
  auto parts = std::make_shared<Parts>();
  parts->text = std::string(url.buffer());
  if (web && url.encoded_path().empty()) {
    // An empty path is written as "/", right after the authority.
    parts->text.insert(lower_scheme.size() + 3 + url.encoded_authority().size(), 1, '/');
  }
  parts->scheme_len = lower_scheme.size();
  parts->port = port;
  if (url.has_authority()) {
    // The host sits after "scheme://" and any user information.
    std::size_t pos = parts->scheme_len + 3;
    if (url.has_userinfo()) pos += url.encoded_userinfo().size() + 1;
    parts->host_pos = pos;
    parts->host_len = url.encoded_host_and_port().size() - (url.has_port() ? url.port().size() + 1 : 0);
  }
  parts->path_pos = parts->host_pos + parts->host_len + (port ? std::to_string(*port).size() + 1 : 0);
  if (!url.has_authority()) parts->path_pos = parts->scheme_len + 1;
  parts->path_len = std::max<std::size_t>(url.encoded_path().size(), web ? 1 : 0);
  return RelayUrl(std::move(parts));
}

std::string RelayUrl::debug() const { return "RelayUrl(\"" + parts_->text + "\")"; }

std::string_view RelayUrl::scheme() const {
  return std::string_view(parts_->text).substr(0, parts_->scheme_len);
}

std::string_view RelayUrl::host() const {
  return std::string_view(parts_->text).substr(parts_->host_pos, parts_->host_len);
}

std::string_view RelayUrl::host_without_brackets() const {
  auto h = host();
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

std::uint16_t RelayUrl::port_or_default() const {
  if (parts_->port) return *parts_->port;
  return default_port(scheme()).value_or(0);
}

std::string_view RelayUrl::path() const {
  return std::string_view(parts_->text).substr(parts_->path_pos, parts_->path_len);
}

bool RelayUrl::is_secure() const { return scheme() == "https" || scheme() == "wss"; }

}  // namespace varn
