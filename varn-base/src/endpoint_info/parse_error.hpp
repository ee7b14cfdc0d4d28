// ParseError: why a record name and its TXT records are not an endpoint's
// address record.
//
// Kinds and what they carry:
//   UnexpectedFormat  a TXT text without "=" (`text`)
//   AttrFromString    a key that names no attribute (`key`)
//   NumLabels         a record name with fewer than two labels (`num_labels`)
//   Utf8              a record name that is not UTF-8
//   NotAnVarnRecord   a first label other than "_varn" (`label`)
//   DecodingError     a second label that is not a z-base-32 public key; the
//                     key error is the cause
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::address_lookup {

enum class ParseErrorKind { UnexpectedFormat, AttrFromString, NumLabels, Utf8, NotAnVarnRecord, DecodingError };

class ParseError : public ErrorRecord<ParseError, ParseErrorKind> {
 public:
  using Kind = ParseErrorKind;
  static constexpr std::string_view kTypeName = "ParseError";
  static std::string_view kind_name(Kind kind);

  static ParseError unexpected_format(std::string text,
                                      std::source_location where = std::source_location::current());
  static ParseError attr_from_string(std::string key,
                                     std::source_location where = std::source_location::current());
  static ParseError num_labels(std::size_t count,
                               std::source_location where = std::source_location::current());
  static ParseError utf8(std::source_location where = std::source_location::current());
  static ParseError not_an_varn_record(std::string label,
                                       std::source_location where = std::source_location::current());
  static ParseError decoding_error(AnyError cause,
                                   std::source_location where = std::source_location::current());

  // UnexpectedFormat: the TXT text; AttrFromString: the key;
  // NotAnVarnRecord: the label. Empty for the other kinds.
  const std::string& text() const { return text_; }
  // NumLabels: how many labels the name had.
  std::size_t num_labels() const { return num_labels_; }

  std::optional<std::string> message() const;

 private:
  ParseError(Kind kind, std::string text, std::size_t count, std::source_location where)
      : ErrorRecord(kind, where), text_(std::move(text)), num_labels_(count) {}
  std::string text_;
  std::size_t num_labels_ = 0;
};

}  // namespace varn::address_lookup
