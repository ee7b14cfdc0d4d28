/*
 * Gives each DnsWireErrorKind a fixed name and a readable message; the return after each switch
 * handles a value outside the listed enumerators.
 */
#include "varn/src/address_lookup/dns_wire_error.hpp"

namespace varn::address_lookup {

// Each name is spelled exactly like its enumerator, so the log text can be matched back to the
// code.
std::string_view DnsWireError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Truncated: return "Truncated";
    case Kind::LabelTooLong: return "LabelTooLong";
    case Kind::EmptyLabel: return "EmptyLabel";
    case Kind::NameTooLong: return "NameTooLong";
    case Kind::BadLabelType: return "BadLabelType";
    case Kind::BadPointer: return "BadPointer";
    case Kind::CharacterStringTooLong: return "CharacterStringTooLong";
    case Kind::BadTxt: return "BadTxt";
    case Kind::RdataTooLong: return "RdataTooLong";
    case Kind::TooManyEntries: return "TooManyEntries";
    case Kind::TrailingBytes: return "TrailingBytes";
  }
  return "Unknown";
}

// The texts leave out the offset; callers read it from offset(). The limits quoted match
// kMaxLabelLength, kMaxNameLength and the 16-bit counts.
std::optional<std::string> DnsWireError::message() const {
  switch (kind()) {
    case Kind::Truncated: return "DNS message truncated";
    case Kind::LabelTooLong: return "DNS label longer than 63 bytes";
    case Kind::EmptyLabel: return "empty DNS label inside a name";
    case Kind::NameTooLong: return "DNS name longer than 255 bytes";
    case Kind::BadLabelType: return "DNS label of a reserved type";
    case Kind::BadPointer: return "DNS compression pointer does not point to an earlier name";
    case Kind::CharacterStringTooLong: return "DNS character-string longer than 255 bytes";
    case Kind::BadTxt: return "TXT data is not a sequence of character-strings";
    case Kind::RdataTooLong: return "DNS record data longer than 65535 bytes";
    case Kind::TooManyEntries: return "more than 65535 entries in one DNS section";
    case Kind::TrailingBytes: return "bytes after the last DNS record";
  }
  return std::nullopt;
}

}  // namespace varn::address_lookup
