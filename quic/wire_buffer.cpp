/*
 * Maps each EncodeErrorKind to its enumerator name as text; "?" covers any value outside the
 * enumeration.
 */
#include "quic/wire_buffer.hpp"

namespace varn::quic {

std::string_view EncodeError::kind_name(EncodeErrorKind kind) {
  switch (kind) {
    case EncodeErrorKind::BufferTooSmall:
      return "BufferTooSmall";
    case EncodeErrorKind::ValueTooLarge:
      return "ValueTooLarge";
    case EncodeErrorKind::InvalidValue:
      return "InvalidValue";
  }
  return "?";
}

}  // namespace varn::quic
