/*
 * Names each parse error kind and builds errors through one private constructor, storing only the
 * text or label count that kind uses and an empty string or zero otherwise. message() renders the
 * readable text from those stored fields. DecodingError has no text of its own and carries the
 * public-key error as its cause instead.
 */
#include "varn-base/src/endpoint_info/parse_error.hpp"

#include <utility>

namespace varn::address_lookup {

std::string_view ParseError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::UnexpectedFormat: return "UnexpectedFormat";
    case Kind::AttrFromString: return "AttrFromString";
    case Kind::NumLabels: return "NumLabels";
    case Kind::Utf8: return "Utf8";
    case Kind::NotAnVarnRecord: return "NotAnVarnRecord";
    case Kind::DecodingError: return "DecodingError";
  }
  // Reached only when the kind holds a value outside the enumerators.
  return "Unknown";
}

ParseError ParseError::unexpected_format(std::string text, std::source_location where) {
  return ParseError(Kind::UnexpectedFormat, std::move(text), 0, where);
}

ParseError ParseError::attr_from_string(std::string key, std::source_location where) {
  return ParseError(Kind::AttrFromString, std::move(key), 0, where);
}

ParseError ParseError::num_labels(std::size_t count, std::source_location where) {
  return ParseError(Kind::NumLabels, {}, count, where);
}

ParseError ParseError::utf8(std::source_location where) { return ParseError(Kind::Utf8, {}, 0, where); }

ParseError ParseError::not_an_varn_record(std::string label, std::source_location where) {
  return ParseError(Kind::NotAnVarnRecord, std::move(label), 0, where);
}

ParseError ParseError::decoding_error(AnyError cause, std::source_location where) {
  ParseError error(Kind::DecodingError, {}, 0, where);
  // The cause is attached after construction, so the key's own error is the explanation and
  // message() gives nothing for this kind.
  error.caused_by(std::move(cause));
  return error;
}

std::optional<std::string> ParseError::message() const {
  switch (kind()) {
    case Kind::UnexpectedFormat: return "Expected format `key=value`, received `" + text_ + "`";
    case Kind::AttrFromString: return "Could not convert key to Attr";
    // A name "_varn." loses its trailing dot and splits into one label, giving "Expected 2 labels,
    // received 1".
    case Kind::NumLabels: return "Expected 2 labels, received " + std::to_string(num_labels_);
    case Kind::Utf8: return "Could not parse labels";
    case Kind::NotAnVarnRecord:
      return "Record is not an `varn` record, expected `_varn`, got `" + text_ + "`";
    case Kind::DecodingError: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace varn::address_lookup
