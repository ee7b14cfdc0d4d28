/*
 * Gives each DNS protocol its lowercase display name; a value outside the four enumerators yields
 * "?".
 */
#include "varn-dns/src/name_server_config.hpp"

namespace varn {

std::string_view protocol_name(DnsProtocol protocol) {
  switch (protocol) {
    case DnsProtocol::Udp: return "udp";
    case DnsProtocol::Tcp: return "tcp";
    case DnsProtocol::Tls: return "tls";
    case DnsProtocol::Https: return "https";
  }
  return "?";
}

}  // namespace varn
