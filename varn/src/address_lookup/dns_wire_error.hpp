// DnsWireError: why bytes are not a DNS message, or a message cannot be
// written as one.
//
// Decoding errors carry the offset in the message at which the fault was
// found; encoding errors carry zero.
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::address_lookup {

enum class DnsWireErrorKind {
  Truncated,               // the message ends inside a field
  LabelTooLong,            // a label over 63 bytes
  EmptyLabel,              // an empty label before the end of a name
  NameTooLong,             // a name over 255 bytes in wire form
  BadLabelType,            // a length byte with the reserved 0x40 or 0x80 bits
  BadPointer,              // a compression pointer that does not point back
  CharacterStringTooLong,  // a TXT string over 255 bytes
  BadTxt,                  // TXT data that is not one or more character-strings
  RdataTooLong,            // record data over 65535 bytes
  TooManyEntries,          // more than 65535 entries in one section
  TrailingBytes,           // bytes after the last record the header announces
};

class DnsWireError : public ErrorRecord<DnsWireError, DnsWireErrorKind> {
 public:
  using Kind = DnsWireErrorKind;
  static constexpr std::string_view kTypeName = "DnsWireError";
  static std::string_view kind_name(Kind kind);

  explicit DnsWireError(Kind kind, std::size_t offset = 0,
                        std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), offset_(offset) {}

  std::size_t offset() const { return offset_; }
  std::optional<std::string> message() const;

 private:
  std::size_t offset_;
};

}  // namespace varn::address_lookup
