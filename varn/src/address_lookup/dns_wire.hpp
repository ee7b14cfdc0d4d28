// A small, strict DNS message codec (RFC 1035): what a signed packet needs
// and nothing more.
//
// A `Message` is the header's ID and flags and the four sections. Names are
// held as their labels without the root ({"_varn", "<key>"}); label bytes
// are kept as they are, letter case included. Record data is kept as raw
// bytes; TXT data is built and read with `txt_rdata` and `txt_strings`.
//
// Encoding compresses repeated names (exact, case-sensitive suffix matches)
// with pointers, and refuses anything the wire form cannot carry: empty or
// over-long labels, names over 255 bytes, strings over 255 bytes, record data
// over 65535 bytes, more than 65535 entries in a section.
//
// Decoding accepts only a complete, well-formed message: every section the
// header announces, nothing after it, labels of the two defined types,
// compression pointers only to earlier bytes than the name segment they
// interrupt (so no chain of pointers can loop), names within 255 bytes, and
// TXT data made exactly of character-strings. The first fault fails the
// whole message. The decoder never reads outside its input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"
#include "varn/src/address_lookup/dns_wire_error.hpp"

namespace varn::address_lookup::dns_wire {

inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kClassIn = 1;
// The QR bit: the message is a response.
inline constexpr std::uint16_t kFlagResponse = 0x8000;

inline constexpr std::size_t kHeaderLength = 12;
inline constexpr std::size_t kMaxLabelLength = 63;
inline constexpr std::size_t kMaxNameLength = 255;
inline constexpr std::size_t kMaxCharacterStringLength = 255;

using Name = std::vector<std::string>;

// Labels joined with dots; the root name is "".
std::string name_to_text(const Name& name);
// Splits at dots (one trailing dot allowed) and checks what encoding would.
Result<Name, DnsWireError> name_from_text(std::string_view text);

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;

  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;

  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  friend bool operator==(const Message&, const Message&) = default;
};

// TXT data of the given character-strings: at least one, each at most 255
// bytes (BadTxt, CharacterStringTooLong).
Result<std::vector<std::uint8_t>, DnsWireError> txt_rdata(std::span<const std::string> strings);
// The character-strings of TXT data (BadTxt unless they fill it exactly).
Result<std::vector<std::string>, DnsWireError> txt_strings(std::span<const std::uint8_t> rdata);

Result<std::vector<std::uint8_t>, DnsWireError> encode(const Message& message);
Result<Message, DnsWireError> decode(std::span<const std::uint8_t> bytes);

}  // namespace varn::address_lookup::dns_wire
