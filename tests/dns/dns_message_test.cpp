/*
 * Checks check_response and the record parsers against DNS wire messages built by hand. answer_to
 * turns a query from encode_query into a reply with one record. Each case then changes single
 * header or question bytes before check_response compares the reply with the query. A second test
 * parses a reply that carries two TXT records. Offsets follow the DNS wire format: a 12-byte
 * header, with the question name starting at byte 12.
 */
#include "varn-dns/src/dns_message.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The answer a server would give to `query`: one A record for 192.0.2.1.
Bytes answer_to(const Bytes& query) {
  Bytes answer = query;
  answer[2] = 0x81;  // response, recursion desired
  answer[3] = 0x80;  // recursion available, no error
  answer[7] = 1;     // one answer record
  // A compression pointer back to the question name at offset 12, then type A, class IN, TTL 60
  // and a 4-byte address.
  answer.insert(answer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
  return answer;
}

std::string outcome(const Result<void, NameServerError>& checked) {
  return checked ? "ok" : checked.error().alternate();
}

TEST(CheckResponseTest, AcceptsOnlyAnAnswerToTheQuestionAsked) {
  const auto query = encode_query("v4.test", RecordType::A, 0x1234);
  ASSERT_TRUE(query);
  const auto& asked = *query;
  struct Case {
    std::string what;
    std::function<void(Bytes&)> change;
    std::string expected;
  };
  // For "v4.test", byte 13 is 'v', byte 14 is '4', byte 16 is the 't' of "test", and byte 22 is
  // the low byte of the query type (28 is AAAA). The response code is the low four bits of byte 3
  // (3, 2, 5). Bytes 5 and 7 are the low bytes of the question and answer counts.
  const std::vector<Case> cases{
      {"the answer itself", [](Bytes&) {}, "ok"},
      {"another letter case", [](Bytes& a) { a[13] = 'V'; a[16] = 'T'; }, "ok"},
      {"another message id", [](Bytes& a) { a[1] ^= 1; }, "malformed DNS response: message id mismatch"},
      {"a query, not a response", [](Bytes& a) { a[2] &= 0x7f; }, "malformed DNS response: not a response"},
      {"truncated", [](Bytes& a) { a[2] |= 0x02; }, "malformed DNS response: truncated"},
      {"another name", [](Bytes& a) { a[14] = '5'; }, "malformed DNS response: question mismatch"},
      {"another type", [](Bytes& a) { a[22] = 28; }, "malformed DNS response: question mismatch"},
      {"no question", [](Bytes& a) { a[5] = 0; }, "malformed DNS response: question mismatch"},
      {"cut short", [](Bytes& a) { a.resize(11); }, "malformed DNS response: shorter than a DNS header"},
      {"NXDOMAIN", [](Bytes& a) { a[3] |= 3; }, "domain name not found"},
      {"SERVFAIL", [](Bytes& a) { a[3] |= 2; }, "name server failure"},
      {"REFUSED", [](Bytes& a) { a[3] |= 5; }, "query refused"},
      {"no answer records", [](Bytes& a) { a[7] = 0; }, "no records found"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh reply, so changes from earlier cases do not pile up.
    Bytes answer = answer_to(asked);
    c.change(answer);
    EXPECT_EQ(outcome(check_response(asked, answer)), c.expected) << c.what;
  }
}

TEST(DnsMessageTest, RecordsAreReadInAnswerOrder) {
  const auto query = encode_query("txt.test", RecordType::TXT, 7);
  ASSERT_TRUE(query);
  Bytes answer = *query;
  answer[2] = 0x81;
  answer[3] = 0x80;
  answer[7] = 2;
  // ("ab", "c") and ("k=v").
  answer.insert(answer.end(), {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60, 0, 5, 2, 'a', 'b', 1, 'c'});
  answer.insert(answer.end(), {0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 60, 0, 4, 3, 'k', '=', 'v'});
  ASSERT_TRUE(check_response(*query, answer));
  const auto records = parse_txt(answer);
  ASSERT_TRUE(records) << records.error().alternate();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].strings, (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ((*records)[0].text(), "abc");
  EXPECT_EQ((*records)[1].strings, (std::vector<std::string>{"k=v"}));

  // Asking for addresses in a TXT answer finds none.
  const auto addrs = parse_addresses(answer, RecordType::A);
  ASSERT_FALSE(addrs);
  EXPECT_EQ(addrs.error().kind(), NameServerErrorKind::NoRecords);
}

}  // namespace
}  // namespace varn
