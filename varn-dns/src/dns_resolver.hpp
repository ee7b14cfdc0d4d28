// DnsResolver: the endpoint's one DNS resolver, a shared handle (copies share
// one resolver) around the name servers it was built for.
//
// Plain lookups ask the name servers once, bounded by the given timeout
// (expiry is `DnsError` `Timeout`; a failure of the name servers is
// `Resolve`, caused by a `NameServerError`). Staggered lookups run their plain
// form under the stagger rule of stagger.hpp and fail with a `StaggeredError`
// holding every attempt's error (a `DnsError`, or for endpoint records a
// `LookupError`). Endpoint records are the TXT records that address lookup
// publishes; they are read by its rules (txt_attrs.hpp).
//
// Name servers are asked in this order until one answers: the UDP ones (the
// system's first, then those added with `Udp`, with the DNS library's own
// retransmission and server rotation), then those added with `Tcp`, then
// each `Tls` and each `Https` server in the order added. An answer that the
// name does not exist, or has no records of the type asked, is final.
//
// With `use_system_defaults`, the system's resolver configuration (name
// servers, search domains, options) is read from `system_config_path`; when
// it cannot be read, the failure is logged and a public recursive service
// (`fallback_name_servers`) takes its place.
//
// `reset` builds the name servers anew from the same settings, under the
// handle's write lock, so the system configuration is read again; lookups
// already running finish on the old ones. Lookups may run concurrently from
// any task; the lock is held only to pick up the current name servers.
//
// Lookups must run inside a task. A resolver must not outlive the execution
// context of the executor it was built with.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "runtime/time.hpp"
#include "varn-base/src/endpoint_info/endpoint_info.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/dns_error.hpp"
#include "varn-dns/src/dns_message.hpp"
#include "varn-dns/src/name_server_config.hpp"
#include "varn-dns/src/stagger.hpp"

namespace varn {

// The delays at which the callers of this system stagger their lookups.
inline constexpr std::array<std::chrono::milliseconds, 6> kDnsStaggerDelays{
    std::chrono::milliseconds(200),  std::chrono::milliseconds(300),
    std::chrono::milliseconds(600),  std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(3000)};

// The time bound of each lookup attempt made by the callers of this system.
inline constexpr Duration kDnsTimeout = std::chrono::seconds(3);

class DnsResolver {
 public:
  using Addrs = std::vector<IpAddr>;
  using StaggeredDnsError = StaggeredError<DnsError>;

  class Builder {
   public:
    Builder() = default;

    // Start from the system's configuration (default: off, start from nothing).
    Builder& use_system_defaults(bool on) {
      use_system_defaults_ = on;
      return *this;
    }
    Builder& with_nameserver(SocketAddr addr, DnsProtocol protocol) {
      nameservers_.push_back(NameServerConfig{addr, protocol, {}});
      return *this;
    }
    Builder& with_nameserver(NameServerConfig config) {
      nameservers_.push_back(std::move(config));
      return *this;
    }
    // The trust roots for `Tls` and `Https` servers (default: the system's).
    Builder& tls_client_config(TlsClientConfig config) {
      tls_client_config_ = std::move(config);
      return *this;
    }
    // Where the system's resolver configuration is read from.
    Builder& system_config_path(std::string path) {
      system_config_path_ = std::move(path);
      return *this;
    }

    // Failures to reach a configuration or a trust store are logged and show
    // up as lookup errors; building itself does not fail.
    DnsResolver build(const boost::asio::any_io_executor& executor) const;

   private:
    friend class DnsResolver;

    bool use_system_defaults_ = false;
    std::vector<NameServerConfig> nameservers_;
    TlsClientConfig tls_client_config_;
    std::string system_config_path_ = "/etc/resolv.conf";
  };

  // A resolver from the system's configuration alone.
  static DnsResolver with_system_defaults(const boost::asio::any_io_executor& executor);

  // Used when the system's configuration cannot be read: two IPv4 and two
  // IPv6 servers of one public service, over UDP.
  static const std::vector<NameServerConfig>& fallback_name_servers();

  // The name servers in the order they are asked, the system's shown as UDP.
  std::vector<NameServerConfig> name_servers() const;

  boost::asio::awaitable<Result<Addrs, DnsError>> lookup_ipv4(std::string host,
                                                              Duration timeout) const;
  boost::asio::awaitable<Result<Addrs, DnsError>> lookup_ipv6(std::string host,
                                                              Duration timeout) const;
  // Both queries at once; IPv4 addresses first. One failed query is ignored,
  // both failing is `ResolveBoth`.
  boost::asio::awaitable<Result<Addrs, DnsError>> lookup_ipv4_ipv6(std::string host,
                                                                   Duration timeout) const;
  boost::asio::awaitable<Result<std::vector<TxtRecord>, DnsError>> lookup_txt(
      std::string name, Duration timeout) const;

  // One address for the host of `url`: an IP literal as it is, without a
  // query; a name by both queries at once, the first address of the
  // preferred family if there is one, else of the other. No host (or no URL)
  // is `MissingHost`, both queries failing `ResolveBoth`, no address
  // `NoResponse`.
  boost::asio::awaitable<Result<IpAddr, DnsError>> resolve_host(std::string url, bool prefer_ipv6,
                                                                Duration timeout) const;

  boost::asio::awaitable<Result<Addrs, StaggeredDnsError>> staggered_lookup_ipv4(
      std::string host, Duration timeout, std::span<const std::chrono::milliseconds> delays) const;
  boost::asio::awaitable<Result<Addrs, StaggeredDnsError>> staggered_lookup_ipv6(
      std::string host, Duration timeout, std::span<const std::chrono::milliseconds> delays) const;
  boost::asio::awaitable<Result<Addrs, StaggeredDnsError>> staggered_lookup_ipv4_ipv6(
      std::string host, Duration timeout, std::span<const std::chrono::milliseconds> delays) const;
  boost::asio::awaitable<Result<std::vector<TxtRecord>, StaggeredDnsError>> staggered_lookup_txt(
      std::string name, Duration timeout, std::span<const std::chrono::milliseconds> delays) const;

  // An endpoint's published record: the TXT records of
  // "_varn.<z-base-32 id>.<origin>", asked once within `timeout`, decoded.
  // A failed query is `LookupFailed` (cause the `DnsError`), records that do
  // not decode are `ParseError` (cause the decoding error).
  boost::asio::awaitable<Result<EndpointInfo, LookupError>> lookup_endpoint(
      EndpointId endpoint_id, std::string origin, Duration timeout = kDnsTimeout) const;
  // The same under the stagger rule, each attempt bounded by `kDnsTimeout`.
  boost::asio::awaitable<Result<EndpointInfo, StaggeredError<LookupError>>> staggered_lookup_endpoint(
      EndpointId endpoint_id, std::string origin,
      std::span<const std::chrono::milliseconds> delays) const;

  void reset();

  struct Shared;

 private:
  explicit DnsResolver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace varn
