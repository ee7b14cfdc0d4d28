// DNS messages as the resolver writes and reads them: queries with one
// question and recursion desired, and the address and TXT records of an
// answer. Name servers reached over plain UDP and TCP get their queries from
// the DNS library itself; those reached over TLS or HTTPS get them from here,
// and every answer, whatever carried it, is read here.
//
// A TXT record is a list of character strings (each at most 255 bytes); its
// text is their concatenation.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/name_server_error.hpp"

namespace varn {

enum class RecordType : std::uint16_t { A = 1, TXT = 16, AAAA = 28 };

struct TxtRecord {
  std::vector<std::string> strings;

  // The character strings joined.
  std::string text() const;

  friend bool operator==(const TxtRecord&, const TxtRecord&) = default;
};

// A query for `name` (absolute or not; no search domain is applied) with the
// given message id.
Result<std::vector<std::uint8_t>, NameServerError> encode_query(std::string_view name,
                                                                RecordType type,
                                                                std::uint16_t id);

// Checks that `response` answers `query`: same id, a response bit, the same
// question (letter case aside), not truncated. The response code becomes
// `NotFound`, `ServerFailure`, `Refused` or `Other`; a success without answer
// records is `NoRecords`.
Result<void, NameServerError> check_response(std::span<const std::uint8_t> query,
                                             std::span<const std::uint8_t> response);

// The A (`type` A) or AAAA (`type` AAAA) addresses of an answer, following
// CNAMEs inside it, in answer order. None is `NoRecords`.
Result<std::vector<IpAddr>, NameServerError> parse_addresses(std::span<const std::uint8_t> response,
                                                             RecordType type);

// The TXT records of an answer, in answer order. None is `NoRecords`.
Result<std::vector<TxtRecord>, NameServerError> parse_txt(std::span<const std::uint8_t> response);

// The error for a status code of the DNS library.
NameServerError name_server_error_from_status(int status);

}  // namespace varn
