/*
 * Maps each name server error kind to its name and its fixed message through one table, which
 * `kind_name` and `message` read.
 */
#include "varn-dns/src/name_server_error.hpp"

#include "runtime/kind_table.hpp"

namespace varn {

namespace {

constexpr auto kNameServerErrorKinds = kind_table<NameServerErrorKind>({
    {NameServerErrorKind::NoRecords, "NoRecords", "no records found"},
    {NameServerErrorKind::NotFound, "NotFound", "domain name not found"},
    {NameServerErrorKind::ServerFailure, "ServerFailure", "name server failure"},
    {NameServerErrorKind::Refused, "Refused", "query refused"},
    {NameServerErrorKind::Timeout, "Timeout", "name server timed out"},
    {NameServerErrorKind::Connection, "Connection", "connection to name server failed"},
    {NameServerErrorKind::Tls, "Tls", "TLS with name server failed"},
    {NameServerErrorKind::Http, "Http", "DNS over HTTPS exchange failed"},
    {NameServerErrorKind::BadResponse, "BadResponse", "malformed DNS response"},
    {NameServerErrorKind::NoNameServers, "NoNameServers", "no name servers configured"},
    {NameServerErrorKind::Other, "Other", "DNS query failed"},
});
// The build stops here if `covers_every_kind` is false for the table, so a new kind needs a row.
static_assert(kNameServerErrorKinds.covers_every_kind());

}  // namespace

std::string_view NameServerError::kind_name(Kind kind) { return kNameServerErrorKinds.name(kind); }

// The message depends on the kind only; a cause attached to the error does not change it.
std::optional<std::string> NameServerError::message() const { return kNameServerErrorKinds.message(kind()); }

}  // namespace varn
