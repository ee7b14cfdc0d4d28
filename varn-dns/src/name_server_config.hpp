// Which name servers a resolver asks, and how.
//
// A name server is a socket address with a protocol: plain UDP or TCP, DNS
// over TLS (a TLS stream with two-byte length framing, normally port 853) or
// DNS over HTTPS (POST of application/dns-message to `kDohPath`, normally
// port 443). The TLS of both is checked against `TlsClientConfig`'s roots:
// the server's certificate must carry `tls_name` when one is given (which is
// then also sent as the server name and, for HTTPS, as the Host), and the
// server's IP address otherwise.
#pragma once

#include <string>
#include <string_view>

#include "varn-base/src/socket_addr.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"

namespace varn {

enum class DnsProtocol { Udp, Tcp, Tls, Https };

// "udp", "tcp", "tls", "https".
std::string_view protocol_name(DnsProtocol protocol);

// The request path of DNS over HTTPS.
inline constexpr std::string_view kDohPath = "/dns-query";

struct NameServerConfig {
  SocketAddr addr;
  DnsProtocol protocol = DnsProtocol::Udp;
  // For `Tls` and `Https`; see above.
  std::string tls_name;

  friend bool operator==(const NameServerConfig&, const NameServerConfig&) = default;
};

}  // namespace varn
