// Why binding an endpoint failed. Kinds that wrap a lower failure keep it as
// their cause; the display text is the kind's own message only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn {

enum class BindErrorKind {
  Sockets,
  CreateQuicEndpoint,
  CreateNetworkMonitor,
  InvalidTransportConfig,
  InvalidCaRootConfig,
  AddressLookup,
  InvalidCryptoProvider,
  TlsConfigError,
};

class BindError : public ErrorRecord<BindError, BindErrorKind> {
 public:
  using Kind = BindErrorKind;
  using ErrorRecord::ErrorRecord;

  static constexpr std::string_view kTypeName = "BindError";
  static std::string_view kind_name(Kind kind);
  std::optional<std::string> message() const;
};

}  // namespace varn
