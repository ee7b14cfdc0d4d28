// TlsConfigError: why the endpoint's TLS configurations could not be made
// from its crypto provider. The cause is the TLS layer's own error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::tls {

enum class TlsConfigErrorKind {
  // The provider cannot do TLS 1.3 (no usable suite or key-exchange group).
  CryptoProviderIncompatible,
  // The provider lacks TLS_AES_128_GCM_SHA256, which QUIC Initial packets use.
  CryptoProviderNoInitialCipherSuite,
};

class TlsConfigError : public ErrorRecord<TlsConfigError, TlsConfigErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "TlsConfigError";
  static std::string_view kind_name(TlsConfigErrorKind kind) {
    return kind == TlsConfigErrorKind::CryptoProviderIncompatible ? "CryptoProviderIncompatible"
                                                                  : "CryptoProviderNoInitialCipherSuite";
  }
  std::optional<std::string> message() const {
    if (kind() == TlsConfigErrorKind::CryptoProviderIncompatible) {
      return "The configured crypto provider is incompatible with varn and QUIC encryption";
    }
    return "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is "
           "required for QUIC initial packets.";
  }
};

}  // namespace varn::tls
