// TlsClientConfig: the trust roots every TLS client of the endpoint checks
// servers against (DNS over TLS and HTTPS, relays, pkarr relays). A plain
// value without any TLS library behind it, so headers can carry it freely.
#pragma once

#include <optional>
#include <string>

namespace varn {

struct TlsClientConfig {
  // A PEM file of root certificates; none: the system's trust store.
  std::optional<std::string> root_ca_file;
};

}  // namespace varn
