#include "varn/src/socket/transports/addr.hpp"

namespace varn::transports {

std::string RelayPath::to_string() const { return url.to_string() + ", " + endpoint_id.fmt_short(); }

std::string Addr::to_string() const {
  switch (kind()) {
    case Kind::Ip: return "Ip(" + as_ip()->to_string() + ")";
    case Kind::Relay: return "Relay(" + as_relay()->to_string() + ")";
    case Kind::Custom: return "Custom(" + as_custom()->to_string() + ")";
  }
  // Empty text only when kind() falls outside the three cases.
  return {};
}

}  // namespace varn::transports
