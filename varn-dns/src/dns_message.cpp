/*
 * Builds DNS queries through the DNS library, checks raw answers against them, and reads address
 * and TXT records out of the answers. encode_query produces the query bytes, and check_response
 * compares an answer's header and question with that query and turns response codes into
 * NameServerError kinds. parse_addresses and parse_txt hand an answer to the library's parsers and
 * copy the results into owned values. name_server_error_from_status translates library status
 * codes in one place, so every path reports the same kinds.
 */
#include "varn-dns/src/dns_message.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <memory>

#include <ares.h>
#include <arpa/nameser.h>
#include <netdb.h>

namespace varn {
namespace {

// The header is the id, the flag bytes and four 16-bit counts.
constexpr std::size_t kHeaderSize = 12;

// Big-endian: bytes 0x12, 0x34 at `at` give 0x1234; the caller must keep `at + 1` inside `bytes`.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// BadResponse with the reason attached as its cause.
NameServerError bad_response(const char* why) {
  return NameServerError(NameServerErrorKind::BadResponse).caused_by(AnyError::from_message(why));
}

// The end of the question section of a message with one question.
std::optional<std::size_t> question_end(std::span<const std::uint8_t> message) {
  // Walks the labels right after the header. For the name "a.bc" the question is 1 'a' 2 'b' 'c' 0
  // followed by type and class, so the end is 12 + 2 + 3 + 1 + 4 = 22.
  std::size_t at = kHeaderSize;
  while (at < message.size()) {
    const std::uint8_t length = message[at];
    if (length == 0) {
      at += 1 + 4;  // root label, then type and class
      // If the type and class would run past the message, the question is incomplete.
      return at <= message.size() ? std::optional(at) : std::nullopt;
    }
    // A query's question is never compressed.
    if ((length & 0xc0) != 0) return std::nullopt;
    at += 1 + length;
  }
  // Running off the end before the root label means there is no complete question.
  return std::nullopt;
}

// Lengths must match, and bytes compare through tolower, so "Example" and "example" count as the
// same name.
bool same_ignoring_case(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](std::uint8_t x, std::uint8_t y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// Deleter that frees the library's hostent through the library on every return path.
struct HostentFree {
  void operator()(hostent* host) const { ares_free_hostent(host); }
};

}  // namespace

// Joins without a separator: strings {"ab", "cd"} give "abcd".
std::string TxtRecord::text() const {
  std::string out;
  for (const auto& part : strings) out += part;
  return out;
}

// Statuses that have a matching kind map to it directly; any other status becomes Other, with the
// library's text for it as the cause.
NameServerError name_server_error_from_status(int status) {
  using Kind = NameServerErrorKind;
  switch (status) {
    case ARES_ENODATA: return NameServerError(Kind::NoRecords);
    case ARES_ENOTFOUND: return NameServerError(Kind::NotFound);
    case ARES_ESERVFAIL: return NameServerError(Kind::ServerFailure);
    case ARES_EREFUSED: return NameServerError(Kind::Refused);
    case ARES_ETIMEOUT: return NameServerError(Kind::Timeout);
    case ARES_ECONNREFUSED: return NameServerError(Kind::Connection);
    case ARES_EBADRESP:
    case ARES_EFORMERR: return NameServerError(Kind::BadResponse);
    default:
      return NameServerError(Kind::Other).caused_by(AnyError::from_message(ares_strerror(status)));
  }
}

Result<std::vector<std::uint8_t>, NameServerError> encode_query(std::string_view name,
                                                                RecordType type,
                                                                std::uint16_t id) {
  // The library takes a NUL-terminated string, which a string_view need not be.
  const std::string owned(name);
  unsigned char* buffer = nullptr;
  int length = 0;
  // Class IN with recursion desired; the library allocates the buffer it returns.
  const int status = ares_create_query(owned.c_str(), ns_c_in, static_cast<int>(type), id,
                                       /*rd=*/1, &buffer, &length, /*max_udp_size=*/0);
  if (status != ARES_SUCCESS) {
    return fail(NameServerError(NameServerErrorKind::Other)
                    .caused_by(AnyError::from_message(ares_strerror(status))));
  }
  // Copied into a vector so the library's buffer can be freed at once.
  std::vector<std::uint8_t> out(buffer, buffer + length);
  ares_free_string(buffer);
  return out;
}

Result<void, NameServerError> check_response(std::span<const std::uint8_t> query,
                                             std::span<const std::uint8_t> response) {
  using Kind = NameServerErrorKind;
  // The header must be present before any of its fields are read.
  if (response.size() < kHeaderSize) return fail(bad_response("shorter than a DNS header"));
  // The answer must echo the query's message id.
  if (read_u16(response, 0) != read_u16(query, 0)) return fail(bad_response("message id mismatch"));
  const std::uint8_t flags = response[2];
  // Bit 0x80 of byte 2 is the response flag and 0x02 the truncation flag; a truncated answer is
  // rejected rather than parsed in part.
  if ((flags & 0x80) == 0) return fail(bad_response("not a response"));
  if ((flags & 0x02) != 0) return fail(bad_response("truncated"));
  // The low four bits of byte 3 are the response code; only NOERROR goes on to the question check.
  switch (response[3] & 0x0f) {
    case ns_r_noerror: break;
    case ns_r_nxdomain: return fail(NameServerError(Kind::NotFound));
    case ns_r_servfail: return fail(NameServerError(Kind::ServerFailure));
    case ns_r_refused: return fail(NameServerError(Kind::Refused));
    case ns_r_formerr: return fail(bad_response("the server could not read the query"));
    default:
      return fail(NameServerError(Kind::Other).caused_by(AnyError::from_message(
          "response code " + std::to_string(response[3] & 0x0f))));
  }
  const auto query_question = question_end(query);
  const auto answer_question = question_end(response);
  // Byte 4 holds the question count, which must be exactly 1. Equal end offsets mean equal name
  // lengths, so the case-insensitive byte comparison then covers the whole question, type and
  // class included.
  if (!query_question || read_u16(response, 4) != 1 || answer_question != query_question ||
      !same_ignoring_case(query.subspan(kHeaderSize, *query_question - kHeaderSize),
                          response.subspan(kHeaderSize, *answer_question - kHeaderSize))) {
    return fail(bad_response("question mismatch"));
  }
  // Bytes 6 and 7 hold the answer count; NOERROR with no answers becomes NoRecords.
  if (read_u16(response, 6) == 0) return fail(NameServerError(Kind::NoRecords));
  return {};
}

Result<std::vector<IpAddr>, NameServerError> parse_addresses(std::span<const std::uint8_t> response,
                                                             RecordType type) {
  hostent* raw = nullptr;
  const int length = static_cast<int>(response.size());
  // Any type other than AAAA is parsed as A.
  const int status = type == RecordType::AAAA
                         ? ares_parse_aaaa_reply(response.data(), length, &raw, nullptr, nullptr)
                         : ares_parse_a_reply(response.data(), length, &raw, nullptr, nullptr);
  if (status != ARES_SUCCESS) return fail(name_server_error_from_status(status));
  // Owned from here on, so the hostent is freed on every return.
  const std::unique_ptr<hostent, HostentFree> host(raw);
  std::vector<IpAddr> out;
  // Each entry points at raw address bytes: 16 when the family is AF_INET6, otherwise 4.
  for (char** entry = host->h_addr_list; entry != nullptr && *entry != nullptr; ++entry) {
    if (host->h_addrtype == AF_INET6) {
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), *entry, bytes.size());
      out.push_back(IpAddr::v6(bytes));
    } else {
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), *entry, bytes.size());
      out.push_back(IpAddr::v4(bytes));
    }
  }
  // A parse that succeeds but yields no address still counts as NoRecords.
  if (out.empty()) return fail(NameServerError(NameServerErrorKind::NoRecords));
  return out;
}

Result<std::vector<TxtRecord>, NameServerError> parse_txt(std::span<const std::uint8_t> response) {
  ares_txt_ext* list = nullptr;
  const int status =
      ares_parse_txt_reply_ext(response.data(), static_cast<int>(response.size()), &list);
  if (status != ARES_SUCCESS) return fail(name_server_error_from_status(status));
  std::vector<TxtRecord> out;
  for (const ares_txt_ext* part = list; part != nullptr; part = part->next) {
    // The library returns one flat list of character strings in which record_start marks the first
    // string of each record; a list that opens without that mark still gets a record, so back()
    // always exists. Parts (start "ab"), ("cd"), (start "ef") give records {"ab","cd"} and {"ef"}.
    if (part->record_start || out.empty()) out.emplace_back();
    // Built from pointer and length, so zero bytes inside a string are kept.
    out.back().strings.emplace_back(reinterpret_cast<const char*>(part->txt), part->length);
  }
  // Freed only after every string has been copied out.
  ares_free_data(list);
  if (out.empty()) return fail(NameServerError(NameServerErrorKind::NoRecords));
  return out;
}

}  // namespace varn
