// EncodingError: why an endpoint's record could not be built into a signed
// packet.
//
//   PacketTooLarge        the DNS message is over 1000 bytes (`len` holds
//                         its size)
//   DnsError              the records cannot be written as DNS at all, for
//                         example a TXT string over 255 bytes; the codec's
//                         error is the cause
//   FailedBuildingPacket  the record name is not a DNS name
#pragma once

#include <cstddef>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::address_lookup {

enum class EncodingErrorKind { PacketTooLarge, DnsError, FailedBuildingPacket };

class EncodingError : public ErrorRecord<EncodingError, EncodingErrorKind> {
 public:
  using Kind = EncodingErrorKind;
  static constexpr std::string_view kTypeName = "EncodingError";
  static std::string_view kind_name(Kind kind);

  explicit EncodingError(Kind kind, std::size_t len = 0,
                         std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), len_(len) {}

  // PacketTooLarge: the size of the DNS message.
  std::size_t len() const { return len_; }
  std::optional<std::string> message() const;

 private:
  std::size_t len_;
};

}  // namespace varn::address_lookup
