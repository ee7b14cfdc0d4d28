/*
 * Maps each crypto error kind to its enumerator's name, for messages and logs.
 */
#include "quic/crypto_error.hpp"

namespace varn::quic {

std::string_view CryptoError::kind_name(CryptoErrorKind kind) {
  switch (kind) {
    case CryptoErrorKind::InvalidKeyLength:
      return "InvalidKeyLength";
    case CryptoErrorKind::InvalidArgument:
      return "InvalidArgument";
    case CryptoErrorKind::LibraryFailure:
      return "LibraryFailure";
    case CryptoErrorKind::BufferTooSmall:
      return "BufferTooSmall";
    case CryptoErrorKind::PacketTooShort:
      return "PacketTooShort";
    case CryptoErrorKind::AuthenticationFailed:
      return "AuthenticationFailed";
  }
  // A value outside the enumerators, such as an integer cast to the enum, falls out of the switch
  // and gets this placeholder.
  return "?";
}

}  // namespace varn::quic
