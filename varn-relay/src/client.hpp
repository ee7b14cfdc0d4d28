// Connecting to a relay: `RelayClientBuilder` holds what every connection
// attempt to one relay needs, and `connect` opens one `RelayClient`.
//
// A connect resolves the relay's host (our DNS resolver, IPv6 first when the
// selector says so), opens TCP (1.5 s bound, no-delay) directly or through an
// HTTP or HTTPS proxy's CONNECT tunnel, adds TLS unless the URL's scheme is
// http or ws, upgrades to WebSocket on "/relay" offering "varn-relay-v1,
// varn-relay-v2" (with the key-export proof header over TLS), reads the
// version the relay chose and runs the relay handshake. Every failure is a
// `ConnectError` (connect_error.hpp); a failed connect leaves no socket
// behind. The connect has no overall time bound of its own: its caller sets
// one. It must run inside a task; cancelling the task abandons it cleanly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/client/conn.hpp"
#include "varn-relay/src/client/connect_error.hpp"
#include "varn-relay/src/key_cache.hpp"

namespace varn::relay {

class TlsConnector;

// The time bound of the TCP connect to the relay or the proxy.
inline constexpr Duration kDialTimeout = std::chrono::milliseconds(1500);
// The payload limit of one incoming WebSocket message.
inline constexpr std::size_t kMaxWebsocketMessage = 1 << 20;
// "varn-relay-v1, varn-relay-v2": the versions offered, oldest first.
std::string offered_subprotocols();

// The URL the WebSocket request goes to: path "/relay", scheme "http" → "ws",
// "ws" stays, any other → "wss"; host, port and query kept. None when the URL
// cannot carry a WebSocket scheme (it has no host).
std::optional<std::string> websocket_url(const RelayUrl& url);

class RelayClientBuilder {
 public:
  RelayClientBuilder(RelayUrl url, SecretKey secret_key, DnsResolver resolver);

  // Trust roots for relays and HTTPS proxies (default: the system's).
  RelayClientBuilder& tls_config(TlsClientConfig config);
  // An "http://" or "https://" proxy URL, with optional user and password.
  // Checked when connecting.
  RelayClientBuilder& proxy_url(std::string url);
  // Asked on every connect whether to prefer IPv6 addresses.
  RelayClientBuilder& prefer_ipv6(std::function<bool()> selector);
  RelayClientBuilder& key_cache(KeyCache cache);

  const RelayUrl& url() const { return url_; }
  const SecretKey& secret_key() const { return secret_key_; }
  const DnsResolver& resolver() const { return resolver_; }
  const std::optional<std::string>& proxy() const { return proxy_url_; }
  bool wants_ipv6() const { return prefer_ipv6_ && prefer_ipv6_(); }
  const KeyCache& keys() const { return key_cache_; }
  TlsConnector& tls() const { return *tls_; }

 private:
  RelayUrl url_;
  SecretKey secret_key_;
  DnsResolver resolver_;
  std::optional<std::string> proxy_url_;
  std::function<bool()> prefer_ipv6_;
  KeyCache key_cache_;
  std::shared_ptr<TlsConnector> tls_;
};

boost::asio::awaitable<Result<RelayClient, ConnectError>> connect(const RelayClientBuilder& builder);

}  // namespace varn::relay
