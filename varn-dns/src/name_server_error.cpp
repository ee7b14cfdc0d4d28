#include "varn-dns/src/name_server_error.hpp"

namespace varn {

std::string_view NameServerError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::NoRecords: return "NoRecords";
    case Kind::NotFound: return "NotFound";
    case Kind::ServerFailure: return "ServerFailure";
    case Kind::Refused: return "Refused";
    case Kind::Timeout: return "Timeout";
    case Kind::Connection: return "Connection";
    case Kind::Tls: return "Tls";
    case Kind::Http: return "Http";
    case Kind::BadResponse: return "BadResponse";
    case Kind::NoNameServers: return "NoNameServers";
    case Kind::Other: return "Other";
  }
  return "?";
}

std::optional<std::string> NameServerError::message() const {
  switch (kind()) {
    case Kind::NoRecords: return "no records found";
    case Kind::NotFound: return "domain name not found";
    case Kind::ServerFailure: return "name server failure";
    case Kind::Refused: return "query refused";
    case Kind::Timeout: return "name server timed out";
    case Kind::Connection: return "connection to name server failed";
    case Kind::Tls: return "TLS with name server failed";
    case Kind::Http: return "DNS over HTTPS exchange failed";
    case Kind::BadResponse: return "malformed DNS response";
    case Kind::NoNameServers: return "no name servers configured";
    case Kind::Other: return "DNS query failed";
  }
  return std::nullopt;
}

}  // namespace varn
