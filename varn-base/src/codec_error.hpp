// CodecError: why a text could not be decoded by one of the binary-to-text
// codecs (hex, base32, z-base-32, base64url).
//
// Decoders never read outside their input and never abort: every malformed
// text ends in one of these kinds. `position()` is the byte offset of the
// first offending character for `InvalidCharacter` and zero otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn {

enum class CodecErrorKind {
  // The text's length cannot be produced by the encoder.
  InvalidLength,
  // A character outside the alphabet (padding included where none is allowed).
  InvalidCharacter,
  // The bits past the last whole byte are not all zero, so the text is not
  // the encoder's output for any byte string.
  NonZeroTrailingBits,
};

class CodecError : public ErrorRecord<CodecError, CodecErrorKind> {
 public:
  explicit CodecError(CodecErrorKind kind, std::size_t position = 0,
                      std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), position_(position) {}

  static constexpr std::string_view kTypeName = "CodecError";
  static std::string_view kind_name(CodecErrorKind kind) {
    switch (kind) {
      case CodecErrorKind::InvalidLength: return "InvalidLength";
      case CodecErrorKind::InvalidCharacter: return "InvalidCharacter";
      case CodecErrorKind::NonZeroTrailingBits: return "NonZeroTrailingBits";
    }
    return "Unknown";
  }
  std::optional<std::string> message() const {
    switch (kind()) {
      case CodecErrorKind::InvalidLength: return "invalid length";
      case CodecErrorKind::InvalidCharacter:
        return "invalid character at offset " + std::to_string(position_);
      case CodecErrorKind::NonZeroTrailingBits: return "non-zero trailing bits";
    }
    return std::nullopt;
  }

  std::size_t position() const { return position_; }

 private:
  std::size_t position_;
};

}  // namespace varn
