/*
 * Maps each DNS and lookup error kind to a name and, for most kinds, a fixed message through two
 * kind tables that are checked at compile time. `ResolveBoth` has no fixed text: its message is
 * built from the two family errors it keeps.
 */
#include "varn-dns/src/dns_error.hpp"

#include <utility>

#include "runtime/kind_table.hpp"

namespace varn {

namespace {

// Each entry is kind, name and, for some, a message; Timeout, ResolveBoth and Resolve carry no
// text of their own here.
constexpr auto kDnsKinds = kind_table<DnsErrorKind>({
    {DnsErrorKind::Timeout, "Timeout"},
    {DnsErrorKind::NoResponse, "NoResponse", "No response"},
    {DnsErrorKind::ResolveBoth, "ResolveBoth"},  // both failures, from the fields
    {DnsErrorKind::MissingHost, "MissingHost", "missing host"},
    {DnsErrorKind::Resolve, "Resolve"},
    {DnsErrorKind::InvalidResponse, "InvalidResponse",
     "invalid DNS response: not a query for _varn.z32encodedpubkey"},
});
// The build stops if this table does not cover every kind, as `covers_every_kind` checks, so a new
// enumerator needs an entry.
static_assert(kDnsKinds.covers_every_kind());

constexpr auto kLookupKinds = kind_table<LookupErrorKind>({
    {LookupErrorKind::LookupFailed, "LookupFailed", "Failed to resolve TXT record"},
    {LookupErrorKind::ParseError, "ParseError", "Malformed txt from lookup"},
});
static_assert(kLookupKinds.covers_every_kind());

}  // namespace

std::string_view DnsError::kind_name(Kind kind) { return kDnsKinds.name(kind); }

// Both causes go into shared, immutable storage, so copies of the returned error share the nested
// errors rather than duplicating them.
DnsError DnsError::resolve_both(DnsError ipv4, DnsError ipv6, std::source_location where) {
  DnsError error(Kind::ResolveBoth, where);
  error.ipv4_ = std::make_shared<const DnsError>(std::move(ipv4));
  error.ipv6_ = std::make_shared<const DnsError>(std::move(ipv6));
  return error;
}

// For ResolveBoth the text reads "Resolve failed ipv4: <ipv4 error>, ipv6 <ipv6 error>"; a side
// prints "?" when the error was made through the plain constructor instead of resolve_both and so
// has no nested error.
std::optional<std::string> DnsError::message() const {
  if (kind() != Kind::ResolveBoth) return kDnsKinds.message(kind());
  std::string text = "Resolve failed ipv4: ";
  text += ipv4_ ? ipv4_->to_string() : std::string("?");
  text += ", ipv6 ";
  text += ipv6_ ? ipv6_->to_string() : std::string("?");
  return text;
}

std::string_view LookupError::kind_name(Kind kind) { return kLookupKinds.name(kind); }

std::optional<std::string> LookupError::message() const { return kLookupKinds.message(kind()); }

}  // namespace varn
