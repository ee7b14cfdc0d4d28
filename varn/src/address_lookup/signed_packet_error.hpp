// SignedPacketError: why bytes are not a signed packet of an endpoint.
//
//   TooShort        fewer than 104 bytes (`len`)
//   TooLarge        more than 1104 bytes (`len`)
//   InvalidKey      the first 32 bytes are not an Ed25519 public key
//   SignatureError  the signature does not verify under that key
//   DnsError        the signed bytes are not a DNS message; the codec's
//                   error is the cause
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::address_lookup {

enum class SignedPacketErrorKind { TooShort, TooLarge, SignatureError, DnsError, InvalidKey };

class SignedPacketError : public ErrorRecord<SignedPacketError, SignedPacketErrorKind> {
 public:
  using Kind = SignedPacketErrorKind;
  static constexpr std::string_view kTypeName = "SignedPacketError";
  static std::string_view kind_name(Kind kind);

  explicit SignedPacketError(Kind kind, std::size_t len = 0,
                             std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), len_(len) {}

  // TooShort and TooLarge: the length of the bytes given.
  std::size_t len() const { return len_; }
  std::optional<std::string> message() const;

 private:
  std::size_t len_;
};

}  // namespace varn::address_lookup
