// Why the name servers could not answer a query: the cause under a
// `DnsError` `Resolve`.
//
//   NoRecords      the name exists but has no record of the type asked
//   NotFound       the name does not exist (NXDOMAIN)
//   ServerFailure  the server could not answer (SERVFAIL)
//   Refused        the server refused the query
//   Timeout        the server did not answer within its own retry budget
//   Connection     no connection (cause: the system error)
//   Tls            the TLS handshake or stream failed (cause: the TLS error)
//   Http           a DNS-over-HTTPS exchange failed or was not answered
//                  with a DNS message (cause: the status or the I/O error)
//   BadResponse    the answer was malformed or did not match the query
//   NoNameServers  the resolver has no name server to ask
//   Other          anything else the DNS library reports (cause: its text)
//
// `NoRecords` and `NotFound` are answers, not failures of a server: asking
// another server would not change them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn {

enum class NameServerErrorKind {
  NoRecords,
  NotFound,
  ServerFailure,
  Refused,
  Timeout,
  Connection,
  Tls,
  Http,
  BadResponse,
  NoNameServers,
  Other,
};

class NameServerError : public ErrorRecord<NameServerError, NameServerErrorKind> {
 public:
  using Kind = NameServerErrorKind;
  static constexpr std::string_view kTypeName = "NameServerError";
  static std::string_view kind_name(Kind kind);

  using ErrorRecord::ErrorRecord;

  // The answer is final: another name server would give the same one.
  bool is_definitive() const { return kind() == Kind::NoRecords || kind() == Kind::NotFound; }

  std::optional<std::string> message() const;
};

}  // namespace varn
