// RelayUrl: the absolute URL of a relay server.
//
// A relay URL is held in its normal form: lower-case scheme and host, the
// scheme's default port left out, an empty path written as "/" (for the web
// schemes http, https, ws and wss). Two relay URLs are equal exactly when
// their normal texts are equal; ordering and hashing follow the text too.
// The parsed value sits behind a shared reference, so copies are cheap.
//
// Parse failures carry the URL parser's message, for example
// "relative URL without a base" or "invalid port number".
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn {

enum class UrlParseErrorKind {
  EmptyHost,
  InvalidPort,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  Invalid,
};

class UrlParseError : public ErrorRecord<UrlParseError, UrlParseErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "UrlParseError";
  static std::string_view kind_name(UrlParseErrorKind kind);
  std::optional<std::string> message() const;
};

class RelayUrl {
 public:
  static Result<RelayUrl, UrlParseError> parse(std::string_view text);

  const std::string& as_str() const { return parts_->text; }
  std::string to_string() const { return parts_->text; }
  // RelayUrl("https://relay.example./")
  std::string debug() const;

  std::string_view scheme() const;
  // The host as written in the URL: a name (possibly ending in a dot), an
  // IPv4 address, or an IPv6 address in brackets.
  std::string_view host() const;
  // The host without IPv6 brackets, as a resolver or socket wants it.
  std::string_view host_without_brackets() const;
  // The port written in the URL; the scheme's default port is never written.
  std::optional<std::uint16_t> port() const { return parts_->port; }
  // The port written in the URL, else the scheme's default (80 or 443), else 0.
  std::uint16_t port_or_default() const;
  std::string_view path() const;
  bool is_secure() const;  // https or wss

  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.as_str() == b.as_str(); }
  friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) {
    return a.as_str() <=> b.as_str();
  }

 private:
  struct Parts {
    std::string text;
    std::size_t scheme_len = 0;
    std::size_t host_pos = 0, host_len = 0;
    std::size_t path_pos = 0, path_len = 0;
    std::optional<std::uint16_t> port;
  };
  explicit RelayUrl(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}
  std::shared_ptr<const Parts> parts_;
};

}  // namespace varn

template <>
struct std::hash<varn::RelayUrl> {
  std::size_t operator()(const varn::RelayUrl& u) const noexcept {
    return std::hash<std::string>{}(u.as_str());
  }
};
