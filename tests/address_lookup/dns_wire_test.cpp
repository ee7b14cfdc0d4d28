// The DNS message codec: exact bytes of a small message with compressed
// names, round trips at the limits, what encoding refuses, and malformed
// messages of every kind the decoder must refuse without reading past them.
#include "varn/src/address_lookup/dns_wire.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace varn::address_lookup::dns_wire {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds TXT record data from the given strings through txt_rdata. A refusal is recorded as a
// non-fatal failure and yields empty bytes, so the calling test keeps running and fails later on
// its own comparison.
Bytes txt(std::initializer_list<std::string> strings) {
  const std::vector<std::string> list(strings);
  auto rdata = txt_rdata(list);
  EXPECT_TRUE(rdata) << rdata.error().to_string();
  return rdata ? *rdata : Bytes{};
}

// Copies the characters only, with no length byte, so callers push each label's length themselves
// before it.
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// A header with the given section counts.
Bytes header(std::uint16_t questions, std::uint16_t answers, std::uint16_t authorities = 0,
             std::uint16_t additionals = 0) {
  // A fixed ID and flags, then the four counts as 16-bit values with the high byte first:
  // questions = 3 gives 0x00, 0x03.
  return Bytes{0x12, 0x34, 0x81, 0x00,
               static_cast<std::uint8_t>(questions >> 8), static_cast<std::uint8_t>(questions),
               static_cast<std::uint8_t>(answers >> 8), static_cast<std::uint8_t>(answers),
               static_cast<std::uint8_t>(authorities >> 8), static_cast<std::uint8_t>(authorities),
               static_cast<std::uint8_t>(additionals >> 8), static_cast<std::uint8_t>(additionals)};
}

// The second answer repeats the first name whole and the third shares only its suffix "ab", so the
// expected bytes hold one bare pointer and one label followed by a pointer. The same bytes must
// also decode back to the message, so both directions are checked.
TEST(DnsWireEncode, WritesRepeatedNamesAndSuffixesAsPointers) {
  Message message;
  message.flags = kFlagResponse;
  message.answers = {
      Record{{"_varn", "ab"}, kTypeTxt, kClassIn, 30, txt({"x=y"})},
      Record{{"_varn", "ab"}, kTypeTxt, kClassIn, 30, txt({"k=v"})},
      Record{{"other", "ab"}, kTypeTxt, kClassIn, 7, txt({"", "z"})},
  };
  // ID 0 from the default Message, flags 0x8000 for kFlagResponse, no questions and three answers.
  Bytes expected = {0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00};
  // "_varn.ab" in full at offset 12, "ab" at offset 18.
  expected.push_back(5);
  append(expected, "_varn");
  expected.push_back(2);
  append(expected, "ab");
  // The root byte ending the name, type 0x0010, class 0x0001, TTL 30 as four bytes, data length 4,
  // then the character-string length 3.
  expected.insert(expected.end(), {0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04, 0x03});
  append(expected, "x=y");
  // The second name is only the pointer 0xc0 0x0c: the two top bits mark a pointer and the other
  // 14 bits give offset 12. The first record spans offsets 12 to 35, so this record starts at 36.
  expected.insert(expected.end(), {0xc0, 0x0c, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04, 0x03});
  append(expected, "k=v");
  // "other" is new, so it goes out in full and is followed by a pointer to "ab" at 12 + 1 + 5 =
  // 18, which is 0xc0 0x12.
  expected.push_back(5);
  append(expected, "other");
  // TTL 7 and data length 3: a zero byte for the empty string, then length 1 and 'z'.
  expected.insert(expected.end(), {0xc0, 0x12, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x03,
                                   0x00, 0x01, 'z'});

  // The encoder's output must match byte for byte, and decoding those bytes must give the message
  // back.
  auto encoded = encode(message);
  ASSERT_TRUE(encoded) << encoded.error().to_string();
  EXPECT_EQ(*encoded, expected);
  auto decoded = decode(expected);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, message);
}

TEST(DnsWireRoundTrip, EveryMessageDecodesToWhatWasEncoded) {
  const std::string label63(63, 'a');
  struct Case {
    const char* name;
    Message message;
  };
  // Types 1 and 2 keep their data as raw bytes, even the second, which holds name-like bytes, and
  // class 3 on a TXT record is kept as well. "_VARN" and "_varn" must both come back as written,
  // so compression must not merge names that differ only in case; a dot and the bytes 0x00 and
  // 0xff stay inside one label. The longest name takes 3 × (1 + 63) + (1 + 61) + 1 = 255 wire
  // bytes, the limit. The root name is an empty label list.
  std::vector<Case> cases = {
      {"header only", Message{0xbeef, 0x0100, {}, {}, {}, {}}},
      {"every section, other record types kept raw",
       Message{1,
               kFlagResponse,
               {Question{{"example", "org"}, 1, kClassIn}},
               {Record{{"example", "org"}, 1, kClassIn, 0xffffffff, {192, 0, 2, 1}}},
               {Record{{"org"}, 2, kClassIn, 60, {3, 'n', 's', '1', 0}}},
               {Record{{"x", "example", "org"}, kTypeTxt, 3, 0, txt({"a", "", std::string(255, 'b')})}}}},
      {"label bytes and letter case kept",
       Message{0, 0, {}, {Record{{"_VARN", "a.b", std::string("\x00\xff", 2)}, kTypeTxt, kClassIn, 1, txt({"q"})},
                          Record{{"_varn", "a.b", std::string("\x00\xff", 2)}, kTypeTxt, kClassIn, 1, txt({"r"})}},
               {}, {}}},
      {"longest label and longest name",
       Message{0, 0, {Question{{label63, label63, label63, std::string(61, 'c')}, kTypeTxt, kClassIn}},
               {}, {}, {}}},
      {"root name", Message{0, 0, {Question{{}, 2, kClassIn}}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode(c.message);
    ASSERT_TRUE(encoded) << encoded.error().to_string();
    auto decoded = decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(DnsWireEncode, RefusesWhatTheWireCannotCarry) {
  const std::string label63(63, 'a');
  struct Case {
    const char* name;
    Message message;
    DnsWireErrorKind kind;
  };
  // Each case exceeds a wire field. An empty label would be written as a zero byte that ends the
  // name early. 64 bytes is over the label limit of 63. 3 × 64 + 63 + 1 = 256 wire bytes is over
  // 255. 65536 is one past what a 16-bit data length or section count can hold.
  const std::vector<Case> cases = {
      {"empty label", Message{0, 0, {Question{{"a", ""}, 1, 1}}, {}, {}, {}}, DnsWireErrorKind::EmptyLabel},
      {"label of 64 bytes", Message{0, 0, {Question{{std::string(64, 'a')}, 1, 1}}, {}, {}, {}},
       DnsWireErrorKind::LabelTooLong},
      {"name of 256 bytes",
       Message{0, 0, {}, {Record{{label63, label63, label63, std::string(62, 'c')}, 1, 1, 0, {}}}, {}, {}},
       DnsWireErrorKind::NameTooLong},
      {"record data of 65536 bytes",
       Message{0, 0, {}, {}, {}, {Record{{"a"}, 1, 1, 0, Bytes(65536, 0)}}}, DnsWireErrorKind::RdataTooLong},
      {"65536 questions", Message{0, 0, std::vector<Question>(65536, Question{{"a"}, 1, 1}), {}, {}, {}},
       DnsWireErrorKind::TooManyEntries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode(c.message);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().kind(), c.kind);
  }
}

TEST(DnsWireTxt, CharacterStringsMustFitAndFillTheData) {
  const std::vector<std::string> too_long = {"ok", std::string(256, 'x')};
  auto long_string = txt_rdata(too_long);
  ASSERT_FALSE(long_string);
  EXPECT_EQ(long_string.error().kind(), DnsWireErrorKind::CharacterStringTooLong);
  EXPECT_EQ(long_string.error().to_string(), "DNS character-string longer than 255 bytes");

  // An empty list is refused: TXT data needs at least one character-string.
  auto none = txt_rdata({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), DnsWireErrorKind::BadTxt);

  struct Case {
    const char* name;
    Bytes rdata;
    std::optional<std::vector<std::string>> strings;  // nullopt: BadTxt
  };
  // A zero length byte is one empty string, while no bytes at all is refused. A length byte that
  // promises more than remains makes the whole data BadTxt, whether it is 3 with two bytes left or
  // a trailing 1 with none.
  const std::vector<Case> cases = {
      {"two strings", {1, 'a', 2, 'b', 'c'}, std::vector<std::string>{"a", "bc"}},
      {"one empty string", {0}, std::vector<std::string>{""}},
      {"no data", {}, std::nullopt},
      {"string longer than the data", {3, 'a', 'b'}, std::nullopt},
      {"second string cut short", {1, 'a', 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto strings = txt_strings(c.rdata);
    if (c.strings) {
      ASSERT_TRUE(strings) << strings.error().to_string();
      EXPECT_EQ(*strings, *c.strings);
    } else {
      ASSERT_FALSE(strings);
      EXPECT_EQ(strings.error().kind(), DnsWireErrorKind::BadTxt);
    }
  }
}

TEST(DnsWireNameText, SplitsAtDotsAndChecksLimits) {
  // A trailing dot marks the name as absolute and adds no label. name_to_text prints the name
  // without that dot, and "." alone is the root, with no labels.
  auto absolute = name_from_text("_varn.ab.dns.varn.network.");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(*absolute, (Name{"_varn", "ab", "dns", "varn", "network"}));
  EXPECT_EQ(name_to_text(*absolute), "_varn.ab.dns.varn.network");
  auto root = name_from_text(".");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->empty());

  auto empty_label = name_from_text("a..b");
  ASSERT_FALSE(empty_label);
  EXPECT_EQ(empty_label.error().kind(), DnsWireErrorKind::EmptyLabel);
  auto long_label = name_from_text(std::string(64, 'a') + ".b");
  ASSERT_FALSE(long_label);
  EXPECT_EQ(long_label.error().kind(), DnsWireErrorKind::LabelTooLong);
}

// A valid message to cut short and to corrupt: a question and two TXT
// answers whose names are pointers.
Bytes sample_message() {
  // The question writes "_varn.key" in full, so the first answer's name can point to it and the
  // second's "other" label can end in a pointer to "key". EXPECT is used here because gtest's
  // ASSERT macros work only in functions returning void; on failure the function returns empty
  // bytes.
  Message message;
  message.flags = kFlagResponse;
  message.questions = {Question{{"_varn", "key"}, kTypeTxt, kClassIn}};
  message.answers = {Record{{"_varn", "key"}, kTypeTxt, kClassIn, 30, txt({"relay=x"})},
                     Record{{"other", "key"}, kTypeTxt, kClassIn, 30, txt({"a", "b"})}};
  auto encoded = encode(message);
  EXPECT_TRUE(encoded);
  return encoded ? *encoded : Bytes{};
}

// Every proper prefix, from zero bytes up to one short of the whole, must be refused as Truncated
// and not as some other error. The header's counts still promise entries, so each cut lands inside
// a field or before an announced entry.
TEST(DnsWireDecode, EveryTruncationIsRefused) {
  const Bytes whole = sample_message();
  ASSERT_TRUE(decode(whole));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    // A copy of exactly `length` bytes, so reading past it is a real fault.
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
    auto decoded = decode(prefix);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), DnsWireErrorKind::Truncated);
  }
}

// One malformed input with the error kind it must produce and, when set, the offset the error must
// report; nullopt leaves the offset unchecked.
struct Malformed {
  const char* name;
  Bytes bytes;
  DnsWireErrorKind kind;
  std::optional<std::size_t> offset;
};

// Puts the given bytes at offset 12, right after a one-question header, followed by type TXT and
// class IN. The bytes are not checked, so any label or pointer can be tried there.
Bytes question_with_name(Bytes name_bytes) {
  Bytes out = header(1, 0);
  out.insert(out.end(), name_bytes.begin(), name_bytes.end());
  out.insert(out.end(), {0x00, 0x10, 0x00, 0x01});
  return out;
}

// The third name is a pointer to offset 19, where "b" sits before a pointer to 12, so the decoder
// must follow two jumps. Each pointer targets an earlier offset, which the decoder accepts.
TEST(DnsWireDecode, FollowsChainsOfPointersToEarlierNames) {
  Bytes bytes = header(3, 0);
  bytes.insert(bytes.end(), {1, 'a', 0, 0x00, 0x10, 0x00, 0x01});        // "a" at 12
  bytes.insert(bytes.end(), {1, 'b', 0xc0, 12, 0x00, 0x10, 0x00, 0x01});  // "b" + "a" at 19
  bytes.insert(bytes.end(), {0xc0, 19, 0x00, 0x10, 0x00, 0x01});           // pointer to a pointer at 27
  auto decoded = decode(bytes);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->questions.size(), 3u);
  EXPECT_EQ(decoded->questions[0].name, (Name{"a"}));
  EXPECT_EQ(decoded->questions[1].name, (Name{"b", "a"}));
  EXPECT_EQ(decoded->questions[2].name, (Name{"b", "a"}));
}

TEST(DnsWireDecode, RefusesMalformedMessages) {
  const Bytes whole = sample_message();
  Bytes trailing = whole;
  // A single zero byte after a complete message: the decoder must end exactly at the last record.
  trailing.push_back(0);

  // Two questions; the second name is "b" followed by a pointer to `target`.
  auto second_name_points_to = [](std::uint8_t target) {
    Bytes out = header(2, 0);
    out.insert(out.end(), {1, 'a', 0, 0x00, 0x10, 0x00, 0x01});  // offsets 12..18
    out.insert(out.end(), {1, 'b', 0xc0, target, 0x00, 0x10, 0x00, 0x01});  // name at 19, pointer at 21
    return out;
  };

  // A first name of 254 wire bytes, valid alone; the second name puts a
  // label before a pointer to it, making 256.
  Bytes long_through_pointer = header(2, 0);
  // Three labels of 1 + 63 bytes and one of 1 + 60, plus the root byte, make 3 × 64 + 61 + 1 =
  // 254.
  for (int i = 0; i < 3; ++i) {
    long_through_pointer.push_back(63);
    long_through_pointer.insert(long_through_pointer.end(), 63, 'a');
  }
  long_through_pointer.push_back(60);
  long_through_pointer.insert(long_through_pointer.end(), 60, 'a');
  long_through_pointer.push_back(0);
  long_through_pointer.insert(long_through_pointer.end(), {0x00, 0x10, 0x00, 0x01});
  // The second question is label "b" (2 bytes) and then a pointer to offset 12, so the name it
  // reaches is 2 + 254 = 256 bytes.
  long_through_pointer.insert(long_through_pointer.end(), {1, 'b', 0xc0, 0x0c, 0x00, 0x10, 0x00, 0x01});

  // Four 63-byte labels and no pointer: 4 × 64 + 1 wire bytes, over 255 before the name ends.
  Bytes long_labels = header(1, 0);
  for (int i = 0; i < 4; ++i) {
    long_labels.push_back(63);
    long_labels.insert(long_labels.end(), 63, 'a');
  }
  long_labels.insert(long_labels.end(), {0, 0x00, 0x10, 0x00, 0x01});

  // One answer named "a", type TXT, class IN, TTL 30. The declared data length is given apart from
  // the data, so the two can disagree.
  auto answer_with_rdata = [](Bytes rdata, std::uint16_t declared) {
    Bytes out = header(0, 1);
    out.insert(out.end(), {1, 'a', 0, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 30});
    out.push_back(static_cast<std::uint8_t>(declared >> 8));
    out.push_back(static_cast<std::uint8_t>(declared));
    out.insert(out.end(), rdata.begin(), rdata.end());
    return out;
  };

  Bytes missing_answer = whole;
  // Byte 7 is the low byte of the answer count. The decoder reads both real answers and then runs
  // out exactly at whole.size(), which is the offset it must report.
  missing_answer[7] = 3;  // announces a third answer that is not there

  // Each offset is where the failing pointer or label sits. At 12 a pointer names 12 itself. At 14
  // a pointer returns to 12. At 21 pointers name 30, past their own position, or 4, inside the
  // 12-byte header. The length bytes 0x41 and 0x81 have top bits 01 and 10, which mark neither a
  // length nor a pointer. The TXT cases show that TXT data is checked while decoding.
  const std::vector<Malformed> cases = {
      {"bytes after the last record", trailing, DnsWireErrorKind::TrailingBytes, whole.size()},
      {"missing announced answer", missing_answer, DnsWireErrorKind::Truncated, whole.size()},
      {"pointer to itself", question_with_name({0xc0, 0x0c}), DnsWireErrorKind::BadPointer, 12},
      // Each jump goes back from where the pointer sits, yet the name never
      // ends: a pointer must land before the name it interrupts.
      {"pointer loop back to the start of its own name", question_with_name({1, 'a', 0xc0, 0x0c}),
       DnsWireErrorKind::BadPointer, 14},
      {"pointer forward", second_name_points_to(30), DnsWireErrorKind::BadPointer, 21},
      {"pointer into the header", second_name_points_to(4), DnsWireErrorKind::BadPointer, 21},
      {"label type 0x40", question_with_name({0x41, 'a', 0}), DnsWireErrorKind::BadLabelType, 12},
      {"label type 0x80", question_with_name({0x81, 'a', 0}), DnsWireErrorKind::BadLabelType, 12},
      {"name of 256 bytes", long_labels, DnsWireErrorKind::NameTooLong, std::nullopt},
      {"name over 255 bytes through a pointer", long_through_pointer, DnsWireErrorKind::NameTooLong, std::nullopt},
      {"record data past the end", answer_with_rdata({1, 'x'}, 3), DnsWireErrorKind::Truncated, std::nullopt},
      {"TXT string longer than its data", answer_with_rdata({5, 'a', 'b', 'c'}, 4), DnsWireErrorKind::BadTxt,
       std::nullopt},
      {"TXT without data", answer_with_rdata({}, 0), DnsWireErrorKind::BadTxt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.kind) << decoded.error().to_string();
    // The offset is compared only when the case gives one.
    if (c.offset) {
      EXPECT_EQ(decoded.error().offset(), *c.offset);
    }
  }
}

}  // namespace
}  // namespace varn::address_lookup::dns_wire
