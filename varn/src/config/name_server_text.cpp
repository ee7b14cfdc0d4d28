/*
 * Parses a name server's text into a NameServerConfig and renders the two ways that can fail.
 * parse_name_server splits off the protocol word after the last slash and maps it to a
 * DnsProtocol. It then hands the rest to SocketAddr::parse. Either failure becomes a
 * NameServerTextError that carries the refused piece, and message() quotes that piece.
 */
#include "varn/src/config/name_server_text.hpp"

#include <utility>

#include "runtime/kind_table.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn::config {

namespace {

constexpr auto kNameServerTextKinds = kind_table<NameServerTextErrorKind>({
    {NameServerTextErrorKind::UnknownProtocol, "UnknownProtocol"},
    {NameServerTextErrorKind::NotASocketAddr, "NotASocketAddr"},
});
static_assert(kNameServerTextKinds.covers_every_kind());

}  // namespace

std::string_view NameServerTextError::kind_name(Kind kind) { return kNameServerTextKinds.name(kind); }

std::optional<std::string> NameServerTextError::message() const {
  switch (kind()) {
    case Kind::UnknownProtocol:
      return "unknown protocol \"" + text_ + "\" (expected udp, tcp, tls or https)";
    case Kind::NotASocketAddr: return "\"" + text_ + "\" is not an IP address with a port";
  }
  return std::nullopt;
}

Result<NameServerConfig, NameServerTextError> parse_name_server(std::string_view text,
                                                                std::string tls_name) {
  // Stays Udp when the text holds no slash.
  DnsProtocol protocol = DnsProtocol::Udp;
  std::string_view addr = text;
  // The last "/": an IPv6 address in brackets holds none.
  if (const auto slash = text.rfind('/'); slash != std::string_view::npos) {
    // For "[::1]:853/tls", addr becomes "[::1]:853" and suffix becomes "tls".
    const std::string_view suffix = text.substr(slash + 1);
    addr = text.substr(0, slash);
    if (suffix == "udp") {
      protocol = DnsProtocol::Udp;
    } else if (suffix == "tcp") {
      protocol = DnsProtocol::Tcp;
    } else if (suffix == "tls") {
      protocol = DnsProtocol::Tls;
    } else if (suffix == "https") {
      protocol = DnsProtocol::Https;
    } else {
      // A trailing slash leaves an empty suffix, which is refused here as well.
      return fail(NameServerTextError(NameServerTextErrorKind::UnknownProtocol, std::string(suffix)));
    }
  }
  auto socket_addr = SocketAddr::parse(addr);
  if (!socket_addr) {
    return fail(NameServerTextError(NameServerTextErrorKind::NotASocketAddr, std::string(addr)));
  }
  // tls_name passes through untouched, including when the protocol is not TLS.
  return NameServerConfig{*socket_addr, protocol, std::move(tls_name)};
}

}  // namespace varn::config
