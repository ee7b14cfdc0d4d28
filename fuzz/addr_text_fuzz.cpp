// Any text as the address forms that arrive from outside: relay URLs (in
// endpoint records and relay maps), IP and socket addresses (in endpoint
// records), and the TLS server name a dialling client sends.
//
// Checked: nothing crashes; a relay URL's normal text parses to itself, and
// its parts are slices of that text in order (scheme, "://", host, the port
// when one is written, then the path, then only a query or fragment); the
// scheme's default port is never written; addresses come back unchanged
// through their text; a server name is accepted only in the form the encoder
// writes (in either letter case) and names the key that encodes to it.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "varn-base/src/relay_url.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn/src/tls/server_name.hpp"

namespace {

using namespace varn;

// Ends the run at a property that does not hold, naming its line.
void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

void check_relay_url(std::string_view text) {
  auto url = RelayUrl::parse(text);
  if (!url) {
    require(url.error().message().has_value());
    return;
  }
  const std::string_view normal = url->as_str();
  const std::string_view scheme = url->scheme();
  require(scheme == ascii_lower(text.substr(0, text.find(':'))));
  require(normal.substr(0, scheme.size() + 1) == std::string(scheme) + ":");

  auto again = RelayUrl::parse(normal);
  require(again.has_value() && *again == *url);
  require(again->host() == url->host() && again->port() == url->port() && again->path() == url->path());

  const auto defaults = default_port(scheme);
  require(!url->port() || url->port() != defaults);
  require(url->port_or_default() == url->port().value_or(defaults.value_or(0)));
  require(url->is_secure() == (defaults == 443));

  const std::string_view host = url->host();
  const std::string_view path = url->path();
  require(host.data() >= normal.data() && path.data() >= host.data() + host.size() &&
          path.data() + path.size() <= normal.data() + normal.size());
  if (!defaults) return;

  // A web URL: scheme "://" [userinfo "@"] host [":" port] path [? query] [# fragment].
  require(!host.empty());
  require(normal.substr(scheme.size(), 3) == "://");
  const std::size_t host_at = static_cast<std::size_t>(host.data() - normal.data());
  require(host_at == scheme.size() + 3 || normal[host_at - 1] == '@');
  std::string_view after = normal.substr(host_at + host.size());
  if (url->port()) {
    const std::string written = ":" + std::to_string(*url->port());
    require(after.substr(0, written.size()) == written);
    after.remove_prefix(written.size());
  }
  require(after.data() == path.data());
  require(!path.empty() && path.front() == '/');
  after.remove_prefix(path.size());
  require(after.empty() || after.front() == '?' || after.front() == '#');
  require(url->host_without_brackets().size() + (host.front() == '[' ? 2 : 0) == host.size());
}

void check_addrs(std::string_view text) {
  if (auto ip = IpAddr::parse(text)) {
    auto again = IpAddr::parse(ip->to_string());
    require(again.has_value() && *again == *ip);
    require(ip->to_string() == again->to_string());
  }
  if (auto addr = SocketAddr::parse(text)) {
    auto again = SocketAddr::parse(addr->to_string());
    require(again.has_value() && *again == *addr);
    require(addr->is_v6() == (addr->to_string().front() == '['));
  }
}

void check_server_name(std::string_view text) {
  auto id = tls::decode_server_name(text);
  if (!id) return;
  require(text.size() == tls::kServerNameLength);
  require(tls::encode_server_name(*id) == ascii_lower(text.substr(0, text.size() - tls::kServerNameSuffix.size())) +
                                              std::string(tls::kServerNameSuffix));
  require(text.substr(text.size() - tls::kServerNameSuffix.size()) == tls::kServerNameSuffix);
  require(tls::decode_server_name(tls::encode_server_name(*id)) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_relay_url(text);
  check_addrs(text);
  check_server_name(text);
  return 0;
}
