// Any bytes as the answer a name server sends the resolver: the check against
// the query, and the address and TXT records read from it.
//
// Checked: nothing crashes or reads outside the answer; an answer accepted
// for a query is a response to it (same id, response bit, not truncated,
// success, the same question in any letter case, some answer records);
// addresses read are of the family asked; every TXT string fits its length
// byte. And the resolver's reader agrees with the strict codec of signed
// packets: for any answer with one question that the codec accepts, the TXT
// records read are exactly the TXT answers the codec sees of class IN (or
// CHAOS, which the DNS library reads as well), in order.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "varn-dns/src/dns_message.hpp"
#include "varn/src/address_lookup/dns_wire.hpp"

namespace {

using namespace varn;
namespace dns_wire = varn::address_lookup::dns_wire;

constexpr std::uint16_t kClassChaos = 3;

// Ends the run at a property that does not hold, naming its line.
void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// A letter-case-blind comparison of the question sections of two messages
// with one uncompressed question each, which `check_response` has already
// found in both.
bool same_question(std::span<const std::uint8_t> query, std::span<const std::uint8_t> response) {
  auto lower = [](std::uint8_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  std::size_t at = 12;
  while (query[at] != 0) at += 1 + query[at];
  const std::size_t end = at + 1 + 4;
  if (response.size() < end) return false;
  for (std::size_t i = 12; i < end; ++i) {
    if (lower(query[i]) != lower(response[i])) return false;
  }
  return true;
}

void check_answer_to(std::span<const std::uint8_t> query, std::span<const std::uint8_t> input) {
  auto checked = check_response(query, input);
  if (!checked) {
    require(!checked.error().to_string().empty());
    return;
  }
  require(input.size() >= 12);
  require(read_u16(input, 0) == read_u16(query, 0));
  require((input[2] & 0x80) != 0 && (input[2] & 0x02) == 0 && (input[3] & 0x0f) == 0);
  require(read_u16(input, 4) == 1 && read_u16(input, 6) > 0);
  require(same_question(query, input));
}

void check_txt_agrees(std::span<const std::uint8_t> input,
                      const Result<std::vector<TxtRecord>, NameServerError>& read) {
  auto strict = dns_wire::decode(input);
  if (!strict || strict->questions.size() != 1) return;
  std::vector<TxtRecord> expected;
  for (const auto& record : strict->answers) {
    // The DNS library takes CHAOS-class TXT records too.
    if (record.type != dns_wire::kTypeTxt ||
        (record.klass != dns_wire::kClassIn && record.klass != kClassChaos)) {
      continue;
    }
    auto strings = dns_wire::txt_strings(record.rdata);
    require(strings.has_value());
    expected.push_back(TxtRecord{*strings});
  }
  if (expected.empty()) {
    require(!read && read.error().kind() == NameServerErrorKind::NoRecords);
  } else {
    require(read.has_value() && *read == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

  // Our own query, with the answer's id so that the fuzzer need not guess it.
  const std::uint16_t id = size >= 2 ? read_u16(input, 0) : 0;
  for (const auto type : {RecordType::TXT, RecordType::A}) {
    static const std::string kName = "_varn.kjyfr5nqrbogatbd6x8acc8ipmqecabt7hp4x1wt9ohi34rfzc1o.dns.example";
    auto query = encode_query(kName, type, id);
    require(query.has_value());
    check_answer_to(*query, input);
  }
  // The answer as its own query: only the question and id of a query count.
  if (size >= 12) check_answer_to(input, input);

  for (const auto type : {RecordType::A, RecordType::AAAA}) {
    auto addrs = parse_addresses(input, type);
    if (!addrs) continue;
    require(!addrs->empty());
    for (const auto& addr : *addrs) require(addr.is_v6() == (type == RecordType::AAAA));
  }

  auto txt = parse_txt(input);
  if (txt) {
    require(!txt->empty());
    for (const auto& record : *txt) {
      require(!record.strings.empty());
      for (const auto& s : record.strings) require(s.size() <= 255);
    }
  }
  check_txt_agrees(input, txt);
  return 0;
}
