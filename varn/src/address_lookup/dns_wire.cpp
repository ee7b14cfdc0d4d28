/*
 * Converts between `Message` structs and DNS wire bytes. Encoding goes through a Writer, which
 * appends big-endian fields and compresses each name by pointing at the first suffix already
 * written. Decoding goes through a Reader, which checks the remaining length before every read and
 * follows compression pointers only backwards. Names meet the same limits both ways: check_name
 * runs before writing, and Reader::name checks as it reads. `decode` reads the six header fields,
 * then the questions and the three record sections in header order, and rejects leftover bytes;
 * read_record also checks TXT data with txt_strings.
 */
#include "varn/src/address_lookup/dns_wire.hpp"

#include <map>
#include <optional>
#include <utility>

namespace varn::address_lookup::dns_wire {

namespace {

// A pointer is a length byte with both top bits set; the other 14 bits of the two-byte field give
// the offset, so targets reach only 0x3FFF.
constexpr std::uint8_t kPointerBits = 0xC0;
constexpr std::size_t kMaxPointerTarget = 0x3FFF;
constexpr std::size_t kMaxSectionEntries = 0xFFFF;
constexpr std::size_t kMaxRdataLength = 0xFFFF;

// The wire size starts at 1 for the root's zero byte, and each label adds its length byte plus its
// bytes: {"_varn","abc"} gives 1 + 6 + 4 = 11. A name with no labels is the root and passes.
Result<void, DnsWireError> check_name(const Name& name) {
  std::size_t wire = 1;  // the root
  for (const auto& label : name) {
    if (label.empty()) return fail(DnsWireError(DnsWireErrorKind::EmptyLabel));
    if (label.size() > kMaxLabelLength) return fail(DnsWireError(DnsWireErrorKind::LabelTooLong));
    wire += 1 + label.size();
  }
  if (wire > kMaxNameLength) return fail(DnsWireError(DnsWireErrorKind::NameTooLong));
  return {};
}

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::uint8_t> data) { out_.insert(out_.end(), data.begin(), data.end()); }

  // For each suffix, starting with the whole name, a match in written_ emits a two-byte pointer
  // and ends the name, since the target carries its own terminator. Example: {"a","b"} written at
  // 12 takes bytes 12..16; then {"c","a","b"} writes "c" at 17 and the pointer 0xC00C for the
  // suffix {"a","b"}.
  Result<void, DnsWireError> name(const Name& name) {
    VARN_TRY_VOID(check_name(name));
    for (std::size_t i = 0; i < name.size(); ++i) {
      const std::string key = suffix_key(name, i);
      if (auto it = written_.find(key); it != written_.end()) {
        // The offset fits in the low 14 bits because only offsets up to 0x3FFF are recorded.
        u16(static_cast<std::uint16_t>((kPointerBits << 8) | it->second));
        return {};
      }
      // The offset is recorded before the label is written, so it marks where this suffix begins;
      // suffixes beyond 0x3FFF are still written in full, just never pointed at.
      if (out_.size() <= kMaxPointerTarget) written_.emplace(key, out_.size());
      u8(static_cast<std::uint8_t>(name[i].size()));
      for (char c : name[i]) u8(static_cast<std::uint8_t>(c));
    }
    // The zero byte is the root; a name with no labels is written as this byte alone.
    u8(0);
    return {};
  }

  // Moves the buffer out, so it is called once, when the message is complete.
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  // The labels from `first` on, each prefixed with its length: one key per
  // distinct suffix, whatever bytes the labels hold.
  static std::string suffix_key(const Name& name, std::size_t first) {
    std::string key;
    for (std::size_t i = first; i < name.size(); ++i) {
      key += static_cast<char>(name[i].size());
      key += name[i];
    }
    return key;
  }

  std::vector<std::uint8_t> out_;
  // Maps each suffix key to the offset in out_ where that suffix starts; keys match byte for byte,
  // so compression is case-sensitive and spans the whole message.
  std::map<std::string, std::size_t> written_;
};

// Each record is its name, type, class and TTL, then a 16-bit data length and the data; a failure
// leaves a partial record in the writer, which encode then discards.
Result<void, DnsWireError> write_records(Writer& writer, const std::vector<Record>& records) {
  for (const auto& record : records) {
    VARN_TRY_VOID(writer.name(record.name));
    writer.u16(record.type);
    writer.u16(record.klass);
    writer.u32(record.ttl);
    if (record.rdata.size() > kMaxRdataLength) return fail(DnsWireError(DnsWireErrorKind::RdataTooLong));
    writer.u16(static_cast<std::uint16_t>(record.rdata.size()));
    writer.bytes(record.rdata);
  }
  return {};
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ == in_.size(); }

  Result<std::uint8_t, DnsWireError> u8() {
    // Comparing the remaining length (size minus pos) instead of pos plus n keeps the test free of
    // overflow, since pos_ never passes the end.
    if (in_.size() - pos_ < 1) return truncated();
    return in_[pos_++];
  }
  Result<std::uint16_t, DnsWireError> u16() {
    if (in_.size() - pos_ < 2) return truncated();
    const auto v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t, DnsWireError> u32() {
    VARN_TRY(high, u16());
    VARN_TRY(low, u16());
    return (static_cast<std::uint32_t>(high) << 16) | low;
  }
  Result<std::span<const std::uint8_t>, DnsWireError> bytes(std::size_t count) {
    if (in_.size() - pos_ < count) return truncated();
    auto out = in_.subspan(pos_, count);
    pos_ += count;
    return out;
  }

  // Follows pointers; the reader moves past the name as it stands at `pos`.
  Result<Name, DnsWireError> name() {
    Name out;
    std::size_t wire = 1;
    // `at` walks the labels apart from pos_ because pointers jump elsewhere; pos_ is set only on
    // success.
    std::size_t at = pos_;
    // Where the run of labels being read began: a pointer must land before
    // it, so every jump goes strictly backwards and no chain can loop.
    std::size_t segment_start = pos_;
    // Set by the first pointer only, so after a chain the reader resumes right after the name's
    // first pointer.
    std::optional<std::size_t> resume;
    for (;;) {
      if (at >= in_.size()) return truncated_at(at);
      const std::uint8_t length = in_[at];
      if ((length & kPointerBits) == kPointerBits) {
        if (at + 1 >= in_.size()) return truncated_at(at);
        // The low six bits of the first byte and the second byte form the offset: C0 0C gives 12.
        const std::size_t target = (static_cast<std::size_t>(length & ~kPointerBits) << 8) | in_[at + 1];
        // Targets inside the header are refused, as are targets not strictly before the current
        // segment: after a jump to 20, the next pointer must land below 20.
        if (target < kHeaderLength || target >= segment_start)
          return fail(DnsWireError(DnsWireErrorKind::BadPointer, at));
        if (!resume) resume = at + 2;
        segment_start = target;
        at = target;
        continue;
      }
      // Length bytes with only 0x40 or 0x80 set are reserved types.
      if ((length & kPointerBits) != 0) return fail(DnsWireError(DnsWireErrorKind::BadLabelType, at));
      if (length == 0) {
        pos_ = resume ? *resume : at + 1;
        return out;
      }
      wire += 1 + length;
      if (wire > kMaxNameLength) return fail(DnsWireError(DnsWireErrorKind::NameTooLong, at));
      // The label's bytes must lie wholly within the input.
      if (in_.size() - at - 1 < length) return truncated_at(at);
      out.emplace_back(reinterpret_cast<const char*>(in_.data() + at + 1), length);
      at += 1 + length;
    }
  }

 private:
  Failure<DnsWireError> truncated() const { return truncated_at(pos_); }
  static Failure<DnsWireError> truncated_at(std::size_t at) {
    return fail(DnsWireError(DnsWireErrorKind::Truncated, at));
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// rdata_at turns a TXT fault's offset, which counts from the start of the data, into a message
// offset: data at 50 with a fault at 3 reports 53. Record data is always kept raw; the parsed
// strings are thrown away.
Result<Record, DnsWireError> read_record(Reader& reader) {
  Record record;
  VARN_TRY(name, reader.name());
  record.name = std::move(name);
  VARN_TRY(type, reader.u16());
  VARN_TRY(klass, reader.u16());
  VARN_TRY(ttl, reader.u32());
  VARN_TRY(length, reader.u16());
  const std::size_t rdata_at = reader.pos();
  VARN_TRY(rdata, reader.bytes(length));
  record.type = type;
  record.klass = klass;
  record.ttl = ttl;
  record.rdata.assign(rdata.begin(), rdata.end());
  if (type == kTypeTxt) {
    if (auto strings = txt_strings(rdata); !strings)
      return fail(DnsWireError(strings.error().kind(), rdata_at + strings.error().offset()));
  }
  return record;
}

// Reads exactly the count the header gave; the first failure ends the whole read.
Result<std::vector<Record>, DnsWireError> read_records(Reader& reader, std::uint16_t count) {
  std::vector<Record> records;
  for (std::uint16_t i = 0; i < count; ++i) {
    VARN_TRY(record, read_record(reader));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

// No trailing dot is added, and the root gives an empty string.
std::string name_to_text(const Name& name) {
  std::string text;
  for (const auto& label : name) {
    if (!text.empty()) text += '.';
    text += label;
  }
  return text;
}

// One trailing dot is dropped, so "" and "." give the root; doubled or leading dots produce an
// empty label that check_name rejects: "a..b" gives {"a","","b"}, which fails with EmptyLabel.
Result<Name, DnsWireError> name_from_text(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  Name name;
  if (text.empty()) return name;
  for (;;) {
    const auto dot = text.find('.');
    // With no dot left, substr takes the rest, so the last label is added before the loop ends.
    name.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  VARN_TRY_VOID(check_name(name));
  return name;
}

// Each string gets one length byte; empty strings are allowed (a single zero byte), but an empty
// list is not. The total size is checked after building.
Result<std::vector<std::uint8_t>, DnsWireError> txt_rdata(std::span<const std::string> strings) {
  if (strings.empty()) return fail(DnsWireError(DnsWireErrorKind::BadTxt));
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    if (s.size() > kMaxCharacterStringLength)
      return fail(DnsWireError(DnsWireErrorKind::CharacterStringTooLong));
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  if (out.size() > kMaxRdataLength) return fail(DnsWireError(DnsWireErrorKind::RdataTooLong));
  return out;
}

// Succeeds only if the last string ends exactly at the end of the data: {3,'a','b'} leaves 1 byte
// for a length of 3, giving BadTxt at 0.
Result<std::vector<std::string>, DnsWireError> txt_strings(std::span<const std::uint8_t> rdata) {
  if (rdata.empty()) return fail(DnsWireError(DnsWireErrorKind::BadTxt));
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < rdata.size()) {
    const std::size_t length = rdata[at];
    if (rdata.size() - at - 1 < length) return fail(DnsWireError(DnsWireErrorKind::BadTxt, at));
    out.emplace_back(reinterpret_cast<const char*>(rdata.data() + at + 1), length);
    at += 1 + length;
  }
  return out;
}

Result<std::vector<std::uint8_t>, DnsWireError> encode(const Message& message) {
  // Counts are checked before anything is written, so the 16-bit casts below cannot truncate.
  for (std::size_t count : {message.questions.size(), message.answers.size(), message.authorities.size(),
                            message.additionals.size()}) {
    if (count > kMaxSectionEntries) return fail(DnsWireError(DnsWireErrorKind::TooManyEntries));
  }
  Writer writer;
  writer.u16(message.id);
  writer.u16(message.flags);
  writer.u16(static_cast<std::uint16_t>(message.questions.size()));
  writer.u16(static_cast<std::uint16_t>(message.answers.size()));
  writer.u16(static_cast<std::uint16_t>(message.authorities.size()));
  writer.u16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& question : message.questions) {
    VARN_TRY_VOID(writer.name(question.name));
    writer.u16(question.type);
    writer.u16(question.klass);
  }
  VARN_TRY_VOID(write_records(writer, message.answers));
  VARN_TRY_VOID(write_records(writer, message.authorities));
  VARN_TRY_VOID(write_records(writer, message.additionals));
  return writer.take();
}

// Input shorter than the 12-byte header fails with Truncated at the field it reaches.
Result<Message, DnsWireError> decode(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  Message message;
  VARN_TRY(id, reader.u16());
  VARN_TRY(flags, reader.u16());
  VARN_TRY(questions, reader.u16());
  VARN_TRY(answers, reader.u16());
  VARN_TRY(authorities, reader.u16());
  VARN_TRY(additionals, reader.u16());
  message.id = id;
  message.flags = flags;
  for (std::uint16_t i = 0; i < questions; ++i) {
    Question question;
    VARN_TRY(name, reader.name());
    VARN_TRY(type, reader.u16());
    VARN_TRY(klass, reader.u16());
    question.name = std::move(name);
    question.type = type;
    question.klass = klass;
    message.questions.push_back(std::move(question));
  }
  VARN_TRY(answer_records, read_records(reader, answers));
  VARN_TRY(authority_records, read_records(reader, authorities));
  VARN_TRY(additional_records, read_records(reader, additionals));
  message.answers = std::move(answer_records);
  message.authorities = std::move(authority_records);
  message.additionals = std::move(additional_records);
  // The offset given is that of the first extra byte.
  if (!reader.at_end()) return fail(DnsWireError(DnsWireErrorKind::TrailingBytes, reader.pos()));
  return message;
}

}  // namespace varn::address_lookup::dns_wire
