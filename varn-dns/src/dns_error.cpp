#include "varn-dns/src/dns_error.hpp"

#include <utility>

namespace varn {

std::string_view DnsError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Timeout: return "Timeout";
    case Kind::NoResponse: return "NoResponse";
    case Kind::ResolveBoth: return "ResolveBoth";
    case Kind::MissingHost: return "MissingHost";
    case Kind::Resolve: return "Resolve";
    case Kind::InvalidResponse: return "InvalidResponse";
  }
  return "?";
}

DnsError DnsError::resolve_both(DnsError ipv4, DnsError ipv6, std::source_location where) {
  DnsError error(Kind::ResolveBoth, where);
  error.ipv4_ = std::make_shared<const DnsError>(std::move(ipv4));
  error.ipv6_ = std::make_shared<const DnsError>(std::move(ipv6));
  return error;
}

std::optional<std::string> DnsError::message() const {
  switch (kind()) {
    case Kind::NoResponse: return "No response";
    case Kind::ResolveBoth: {
      std::string text = "Resolve failed ipv4: ";
      text += ipv4_ ? ipv4_->to_string() : std::string("?");
      text += ", ipv6 ";
      text += ipv6_ ? ipv6_->to_string() : std::string("?");
      return text;
    }
    case Kind::MissingHost: return "missing host";
    case Kind::InvalidResponse:
      return "invalid DNS response: not a query for _varn.z32encodedpubkey";
    case Kind::Timeout:
    case Kind::Resolve: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view LookupError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::LookupFailed: return "LookupFailed";
    case Kind::ParseError: return "ParseError";
  }
  return "?";
}

std::optional<std::string> LookupError::message() const {
  switch (kind()) {
    case Kind::LookupFailed: return "Failed to resolve TXT record";
    case Kind::ParseError: return "Malformed txt from lookup";
  }
  return std::nullopt;
}

}  // namespace varn
