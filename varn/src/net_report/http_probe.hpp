// ProbeHttpClient: the small HTTP(S) client behind the HTTPS latency probe
// and the captive-portal check.
//
// Every request opens its own connection to exactly the addresses given for
// the URL's host (a name is resolved first through the endpoint's resolver;
// an IP literal is used as it is), tried in order, while the URL's host
// stays the TLS server name, the name the certificate must carry and the
// Host header. HTTPS checks the server's certificate against the configured
// roots (the system's when none are configured), loaded once on first use.
//
// An exchange runs as its own coroutine that owns the connection and is
// bounded by `kHttpExchangeLimit`; a caller that is aborted or times out
// stops it by closing its socket, never by cancelling an operation inside
// the TLS layer.
//
// Thread-safe: calls may run from several tasks at once. Calls must run
// inside a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/relay_map.hpp"
#include "varn/src/net_report/probe_errors.hpp"

namespace varn::net_report {

// The longest one exchange (connect, TLS, request, response head, body)
// may take before its socket is closed.
inline constexpr Duration kHttpExchangeLimit = std::chrono::seconds(3);
// At most this much of a latency probe's response body is read.
inline constexpr std::size_t kMaxProbeBodyBytes = 8192;
// Captive portals intercept plain HTTP on its default port.
inline constexpr std::uint16_t kCaptivePortalPort = 80;

inline constexpr std::string_view kChallengeHeader = "X-Varn-Challenge";
inline constexpr std::string_view kChallengeResponseHeader = "X-Varn-Response";

class ProbeHttpClient {
 public:
  // `tls` null: the system's trust store.
  explicit ProbeHttpClient(std::shared_ptr<const TlsClientConfig> tls);

  // The time from starting a GET of the relay URL with its path replaced by
  // "/ping" until the response head arrived; a success status is required,
  // and up to `kMaxProbeBodyBytes` of the body are read and dropped.
  // `resolver` may be null when the URL's host is an IP literal.
  boost::asio::awaitable<Result<Duration, MeasureHttpsLatencyError>> measure_https_latency(
      RelayUrl relay, std::shared_ptr<DnsResolver> resolver) const;

  // Whether plain HTTP to `relay`'s host on `port` is intercepted: a GET of
  // "/generate_204" with the challenge "ts_" + host must be answered with
  // 204 and "response " + challenge, anything else is a captive portal.
  boost::asio::awaitable<Result<bool, CaptivePortalError>> check_captive_portal(
      RelayUrl relay, std::shared_ptr<DnsResolver> resolver, std::uint16_t port = kCaptivePortalPort) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace varn::net_report
