// The errors of DNS lookups.
//
// `DnsError` is what every plain lookup of the resolver fails with:
//
//   Timeout          the lookup's own time bound passed first
//   NoResponse       resolving a host found no address of either family
//   ResolveBoth      the IPv4 and the IPv6 query both failed; both errors kept
//   MissingHost      the URL to resolve names no host
//   Resolve          the name servers could not answer; the cause says why
//                    (a `NameServerError`)
//   InvalidResponse  an endpoint record lookup got an answer for another name
//
// `LookupError` is what a lookup of an endpoint's records fails with: the TXT
// query failed (`LookupFailed`, cause a `DnsError`) or its records did not
// decode (`ParseError`, cause the decoding error).
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn {

enum class DnsErrorKind { Timeout, NoResponse, ResolveBoth, MissingHost, Resolve, InvalidResponse };

class DnsError : public ErrorRecord<DnsError, DnsErrorKind> {
 public:
  using Kind = DnsErrorKind;
  static constexpr std::string_view kTypeName = "DnsError";
  static std::string_view kind_name(Kind kind);

  using ErrorRecord::ErrorRecord;

  // `ResolveBoth` with the errors of the two queries.
  static DnsError resolve_both(DnsError ipv4, DnsError ipv6,
                               std::source_location where = std::source_location::current());

  // For `ResolveBoth`: the error of each family's query; null for other kinds.
  const DnsError* ipv4() const { return ipv4_.get(); }
  const DnsError* ipv6() const { return ipv6_.get(); }

  std::optional<std::string> message() const;

 private:
  std::shared_ptr<const DnsError> ipv4_;
  std::shared_ptr<const DnsError> ipv6_;
};

enum class LookupErrorKind { LookupFailed, ParseError };

class LookupError : public ErrorRecord<LookupError, LookupErrorKind> {
 public:
  using Kind = LookupErrorKind;
  static constexpr std::string_view kTypeName = "LookupError";
  static std::string_view kind_name(Kind kind);

  using ErrorRecord::ErrorRecord;

  std::optional<std::string> message() const;
};

}  // namespace varn
