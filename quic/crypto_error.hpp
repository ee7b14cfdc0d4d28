// Failures of packet protection: key derivation, sealing, opening, header
// protection and Retry integrity.
//
// `AuthenticationFailed` is the ordinary outcome for a forged, corrupted or
// misrouted packet (and for the first packet after a key update tried with the
// old keys): the caller drops the packet and counts it toward the integrity
// limit. The other kinds mean a caller mistake or a library failure.
#pragma once

#include <string_view>

#include "runtime/error.hpp"

namespace varn::quic {

enum class CryptoErrorKind {
  InvalidKeyLength,      // a key, IV or secret of the wrong size for the suite
  InvalidArgument,       // a connection ID, token or label the operation cannot take
  LibraryFailure,        // the crypto library refused an operation
  BufferTooSmall,        // no room for the tag or the output
  PacketTooShort,        // not enough bytes after the packet number for a sample
  AuthenticationFailed,  // the AEAD tag does not match
};

class CryptoError : public ErrorRecord<CryptoError, CryptoErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "CryptoError";
  static std::string_view kind_name(CryptoErrorKind kind);
};

}  // namespace varn::quic
