/*
 * Turns the resolver's settings into an Engine, an ordered list of name server clients, and runs
 * lookups against it. Plain UDP and TCP servers are served by one DNS-library channel per
 * protocol, while each TLS or HTTPS server gets its own client; a part that cannot be set up is
 * replaced by a client that fails every query with the setup error. Each lookup takes the current
 * engine under a shared lock, asks its clients in order within a time bound and parses the answer.
 * reset() builds a fresh engine and swaps it in, while lookups already running keep the engine
 * they started with.
 */
#include "varn-dns/src/dns_resolver.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "runtime/task.hpp"
#include "runtime/trace.hpp"
#include "varn-dns/src/ares_client.hpp"
#include "varn-dns/src/doh_client.hpp"
#include "varn-dns/src/dot_client.hpp"
#include "varn-dns/src/tls_dns_stream.hpp"

namespace varn {

namespace asio = boost::asio;

namespace {

// Trace target for this file's warnings and errors.
constexpr std::string_view kResolverTarget = "varn::dns";

using Addrs = DnsResolver::Addrs;
using Answer = Result<std::vector<std::uint8_t>, NameServerError>;

// Stands in for name servers that could not be set up: every query fails as
// setting them up did.
class UnavailableClient final : public NameServerClient {
 public:
  // Keeps the setup error, so the query loop meets a failure from this slot just as it would from
  // a live server, and moves past it unless that error is definitive.
  explicit UnavailableClient(NameServerError error) : error_(std::move(error)) {}

  asio::awaitable<Answer> query(std::string, RecordType) override { co_return fail(error_); }

 private:
  NameServerError error_;
};

// The name servers built from one set of settings, asked in order.
struct Engine {
  // One client may serve several listed servers (a library channel covers all its addresses), so
  // `servers` can be longer than `clients`; it exists for name_servers().
  std::vector<std::unique_ptr<NameServerClient>> clients;
  std::vector<NameServerConfig> servers;
};

const std::vector<NameServerConfig>& fallback_servers() {
  // Google Public DNS.
  static const std::vector<NameServerConfig> servers{
      {SocketAddr(IpAddr::v4({8, 8, 8, 8}), 53), DnsProtocol::Udp, {}},
      {SocketAddr(IpAddr::v4({8, 8, 4, 4}), 53), DnsProtocol::Udp, {}},
      {SocketAddr(IpAddr::v6({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}), 53),
       DnsProtocol::Udp, {}},
      {SocketAddr(IpAddr::v6({0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x44}), 53),
       DnsProtocol::Udp, {}},
  };
  return servers;
}

// Opens one library channel. If the system configuration cannot be read, it retries once without
// it, asking the fallback addresses first and the configured ones after; with one configured
// server that retry asks five addresses. If it still fails, the addresses are listed anyway and an
// UnavailableClient takes the channel's place.
void add_ares_client(Engine& engine, const asio::any_io_executor& executor, AresConfig config,
                     DnsProtocol protocol) {
  auto client = AresClient::open(executor, config);
  if (!client && config.system) {
    VARN_WARN(kResolverTarget, "Failed to read the system's DNS config, using fallback DNS servers.",
              {"error", client.error().alternate()});
    config.system = false;
    std::vector<SocketAddr> servers;
    for (const auto& fallback : fallback_servers()) servers.push_back(fallback.addr);
    servers.insert(servers.end(), config.servers.begin(), config.servers.end());
    config.servers = std::move(servers);
    client = AresClient::open(executor, config);
  }
  if (!client) {
    VARN_ERROR(kResolverTarget, "cannot set up DNS servers", {"protocol", protocol_name(protocol)},
               {"error", client.error().alternate()});
    // After a failed retry these addresses include the fallback ones.
    for (const auto& addr : config.servers) engine.servers.push_back({addr, protocol, {}});
    engine.clients.push_back(std::make_unique<UnavailableClient>(std::move(client).error()));
    return;
  }
  // On success the listed servers are the ones the channel reports, system servers included.
  for (const auto& addr : (*client)->servers()) engine.servers.push_back({addr, protocol, {}});
  engine.clients.push_back(std::move(*client));
}

// The clients come in this order: the UDP channel (only with system defaults or a UDP server), the
// TCP channel (only with a TCP server), then TLS and HTTPS servers in configuration order. With no
// servers and no system defaults the engine is empty, and every query fails with NoNameServers.
std::shared_ptr<const Engine> build_engine(bool use_system_defaults,
                                           const std::vector<NameServerConfig>& nameservers,
                                           const TlsClientConfig& tls_config,
                                           const std::string& system_config_path,
                                           const asio::any_io_executor& executor) {
  auto engine = std::make_shared<Engine>();
  AresConfig udp;
  udp.system = use_system_defaults;
  udp.system_config_path = system_config_path;
  AresConfig tcp;
  // The TCP channel never reads the system configuration.
  tcp.tcp = true;
  for (const auto& server : nameservers) {
    if (server.protocol == DnsProtocol::Udp) udp.servers.push_back(server.addr);
    if (server.protocol == DnsProtocol::Tcp) tcp.servers.push_back(server.addr);
  }
  if (udp.system || !udp.servers.empty()) add_ares_client(*engine, executor, udp, DnsProtocol::Udp);
  if (!tcp.servers.empty()) add_ares_client(*engine, executor, tcp, DnsProtocol::Tcp);

  std::optional<Result<std::shared_ptr<TlsClientContext>, NameServerError>> tls;
  for (const auto& server : nameservers) {
    if (server.protocol != DnsProtocol::Tls && server.protocol != DnsProtocol::Https) continue;
    if (!tls) {
      tls.emplace(TlsClientContext::load(tls_config));
      if (!*tls) {
        VARN_ERROR(kResolverTarget, "cannot load the TLS roots for DNS", {"error", tls->error().alternate()});
      }
    }
    // Listed whether or not its client could be built.
    engine->servers.push_back(server);
    if (!*tls) {
      engine->clients.push_back(std::make_unique<UnavailableClient>(tls->error()));
    } else if (server.protocol == DnsProtocol::Tls) {
      engine->clients.push_back(std::make_unique<DotClient>(server.addr, server.tls_name, **tls));
    } else {
      engine->clients.push_back(std::make_unique<DohClient>(server.addr, server.tls_name, **tls));
    }
  }
  return engine;
}

// Asks the engine's name servers in order; a final answer or the last
// failure ends the search.
asio::awaitable<Answer> query(std::shared_ptr<const Engine> engine, std::string name,
                              RecordType type) {
  // Stays empty only when the engine has no clients.
  std::optional<NameServerError> last;
  for (const auto& client : engine->clients) {
    auto answer = co_await client->query(name, type);
    // A success, or a failure the client marks definitive, ends the search; any other failure
    // moves on. With clients UDP then DoT, a UDP failure that is not definitive hands the query to
    // DoT, and DoT's failure is what the caller sees.
    if (answer || answer.error().is_definitive()) co_return answer;
    last.emplace(std::move(answer).error());
  }
  if (!last) co_return fail(NameServerError(NameServerErrorKind::NoNameServers));
  co_return fail(std::move(*last));
}

// Every name server failure reaches callers as Resolve, with the original error as its cause.
DnsError resolve_error(NameServerError cause) {
  return DnsError(DnsErrorKind::Resolve).caused_by(std::move(cause));
}

template <class T>
T joined(Result<T, JoinError> result) {
  // Only an exception (a bug) or an abort of this very task ends a child
  // early; pass it on as this task's own failure.
  if (!result) throw std::logic_error("DNS query task ended early: " + result.error().to_string());
  return std::move(*result);
}

}  // namespace

// Shared by all copies of a resolver and by its running lookups: the settings to rebuild from, the
// executor for new channels, and the current engine, guarded by a reader-writer lock.
struct DnsResolver::Shared {
  Builder settings;
  asio::any_io_executor executor;
  mutable std::shared_mutex lock;
  std::shared_ptr<const Engine> engine;

  // Hands out its own shared_ptr under the read lock, so the engine stays alive for the whole
  // lookup even if reset() swaps it out meanwhile.
  std::shared_ptr<const Engine> current() const {
    std::shared_lock read(lock);
    return engine;
  }

  // Runs without the lock; only the swap in reset() takes the write lock.
  std::shared_ptr<const Engine> build() const {
    return build_engine(settings.use_system_defaults_, settings.nameservers_,
                        settings.tls_client_config_, settings.system_config_path_, executor);
  }
};

namespace {

using Shared = DnsResolver::Shared;

// Yields the answer of one query within `limit`.
asio::awaitable<Result<std::vector<std::uint8_t>, DnsError>> ask(std::shared_ptr<Shared> shared,
                                                                 std::string name,
                                                                 RecordType type,
                                                                 Duration limit) {
  // An empty outer result is reported as Timeout; a failed inner result, holding the name servers'
  // error, becomes Resolve.
  auto answer = co_await timeout(limit, query(shared->current(), std::move(name), type));
  if (!answer) co_return fail(DnsError(DnsErrorKind::Timeout));
  if (!*answer) co_return fail(resolve_error(std::move(*answer).error()));
  co_return std::move(*answer).value();
}

asio::awaitable<Result<Addrs, DnsError>> lookup_addresses(std::shared_ptr<Shared> shared,
                                                          std::string host, RecordType type,
                                                          Duration limit) {
  // Errors from ask pass through unchanged; a parse failure is wrapped as Resolve, like a query
  // failure.
  VARN_CO_TRY(answer, co_await ask(std::move(shared), std::move(host), type, limit));
  auto addrs = parse_addresses(answer, type);
  if (!addrs) co_return fail(resolve_error(std::move(addrs).error()));
  co_return std::move(*addrs);
}

struct BothFamilies {
  Result<Addrs, DnsError> ipv4;
  Result<Addrs, DnsError> ipv6;
};

// Runs the A and AAAA lookups as two tasks on the current executor, so they proceed concurrently,
// each with the full `limit`. Both are awaited, so the slower one sets the total time.
asio::awaitable<BothFamilies> lookup_both(std::shared_ptr<Shared> shared, std::string host,
                                          Duration limit) {
  const auto executor = co_await asio::this_coro::executor;
  // `shared` and `host` are passed by value into each task, so each task owns its own copies.
  auto ipv4 = spawn(executor, lookup_addresses(shared, host, RecordType::A, limit));
  auto ipv6 = spawn(executor, lookup_addresses(shared, host, RecordType::AAAA, limit));
  auto ipv4_result = joined(co_await ipv4.join());
  auto ipv6_result = joined(co_await ipv6.join());
  co_return BothFamilies{std::move(ipv4_result), std::move(ipv6_result)};
}

asio::awaitable<Result<Addrs, DnsError>> lookup_ipv4_ipv6(std::shared_ptr<Shared> shared,
                                                          std::string host, Duration limit) {
  auto both = co_await lookup_both(std::move(shared), std::move(host), limit);
  // Both families found addresses: IPv4 first, then IPv6. One family succeeding is enough;
  // ResolveBoth keeps both causes only when both fail.
  if (both.ipv4 && both.ipv6) {
    Addrs addrs = std::move(*both.ipv4);
    addrs.insert(addrs.end(), both.ipv6->begin(), both.ipv6->end());
    co_return addrs;
  }
  if (both.ipv4) co_return std::move(*both.ipv4);
  if (both.ipv6) co_return std::move(*both.ipv6);
  co_return fail(DnsError::resolve_both(std::move(both.ipv4).error(), std::move(both.ipv6).error()));
}

asio::awaitable<Result<std::vector<TxtRecord>, DnsError>> lookup_txt(std::shared_ptr<Shared> shared,
                                                                     std::string name,
                                                                     Duration limit) {
  VARN_CO_TRY(answer, co_await ask(std::move(shared), std::move(name), RecordType::TXT, limit));
  auto records = parse_txt(answer);
  if (!records) co_return fail(resolve_error(std::move(records).error()));
  co_return std::move(*records);
}

// The host of `url`: an address, a name, or nothing.
struct UrlHost {
  std::optional<IpAddr> ip;
  std::string name;
};

std::optional<UrlHost> url_host(std::string_view url) {
  const auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      return UrlHost{IpAddr::v4(parsed->host_ipv4_address().to_bytes()), {}};
    case boost::urls::host_type::ipv6:
      return UrlHost{IpAddr::v6(parsed->host_ipv6_address().to_bytes()), {}};
    case boost::urls::host_type::name: {
      auto name = parsed->host_name();
      if (name.empty()) return std::nullopt;
      return UrlHost{std::nullopt, std::move(name)};
    }
    case boost::urls::host_type::none:
    case boost::urls::host_type::ipvfuture: return std::nullopt;
  }
  // Reached only for host types the switch does not list.
  return std::nullopt;
}

asio::awaitable<Result<IpAddr, DnsError>> resolve_host(std::shared_ptr<Shared> shared,
                                                       std::string url, bool prefer_ipv6,
                                                       Duration limit) {
  const auto host = url_host(url);
  if (!host) co_return fail(DnsError(DnsErrorKind::MissingHost));
  // A literal address is returned without any query.
  if (host->ip) co_return *host->ip;
  auto both = co_await lookup_both(std::move(shared), host->name, limit);
  // Unlike lookup_ipv4_ipv6, only the first address of each family is used, and only a failure of
  // both families is an error.
  if (!both.ipv4 && !both.ipv6) {
    co_return fail(DnsError::resolve_both(std::move(both.ipv4).error(), std::move(both.ipv6).error()));
  }
  const auto first = [](const Result<Addrs, DnsError>& found) -> std::optional<IpAddr> {
    if (!found || found->empty()) return std::nullopt;
    return found->front();
  };
  const auto ipv4 = first(both.ipv4);
  const auto ipv6 = first(both.ipv6);
  // With prefer_ipv6 false, a failed A lookup and an AAAA lookup that found an address, `ipv4` is
  // empty, so the IPv6 address is returned.
  const auto& preferred = prefer_ipv6 ? ipv6 : ipv4;
  const auto& other = prefer_ipv6 ? ipv4 : ipv6;
  if (preferred) co_return *preferred;
  if (other) co_return *other;
  co_return fail(DnsError(DnsErrorKind::NoResponse));
}

// The staggered forms hand `stagger` a named attempt: g++ 12 destroys a
// lambda passed as a temporary to a coroutine twice when the call sits in a
// co_await.
std::vector<std::chrono::milliseconds> to_vector(std::span<const std::chrono::milliseconds> delays) {
  // The span's storage belongs to the caller and need not outlive the returned coroutine, so the
  // delays are copied into an owned vector.
  return {delays.begin(), delays.end()};
}

}  // namespace

// The builder is stored so reset() can rebuild from the same settings; the first engine is built
// at once, so setup failures are logged here.
DnsResolver DnsResolver::Builder::build(const asio::any_io_executor& executor) const {
  auto shared = std::make_shared<Shared>();
  shared->settings = *this;
  shared->executor = executor;
  shared->engine = shared->build();
  return DnsResolver(std::move(shared));
}

DnsResolver DnsResolver::with_system_defaults(const asio::any_io_executor& executor) {
  return Builder().use_system_defaults(true).build(executor);
}

const std::vector<NameServerConfig>& DnsResolver::fallback_name_servers() {
  return fallback_servers();
}

// A copy of the current engine's list, which later resets leave unchanged.
std::vector<NameServerConfig> DnsResolver::name_servers() const {
  return shared_->current()->servers;
}

void DnsResolver::reset() {
  // The new engine is built before the write lock is taken, so running lookups are held up only
  // for the swap.
  auto fresh = shared_->build();
  {
    std::unique_lock write(shared_->lock);
    std::swap(shared_->engine, fresh);
  }
  // `fresh` now holds the old name servers; they close once their last
  // lookup has ended.
}

asio::awaitable<Result<Addrs, DnsError>> DnsResolver::lookup_ipv4(std::string host,
                                                                   Duration timeout) const {
  // The coroutine holds its own shared_ptr to the state, so the state lives as long as the lookup
  // even if the resolver object does not.
  return lookup_addresses(shared_, std::move(host), RecordType::A, timeout);
}

asio::awaitable<Result<Addrs, DnsError>> DnsResolver::lookup_ipv6(std::string host,
                                                                   Duration timeout) const {
  return lookup_addresses(shared_, std::move(host), RecordType::AAAA, timeout);
}

asio::awaitable<Result<Addrs, DnsError>> DnsResolver::lookup_ipv4_ipv6(std::string host,
                                                                        Duration timeout) const {
  return varn::lookup_ipv4_ipv6(shared_, std::move(host), timeout);
}

asio::awaitable<Result<std::vector<TxtRecord>, DnsError>> DnsResolver::lookup_txt(
    std::string name, Duration timeout) const {
  return varn::lookup_txt(shared_, std::move(name), timeout);
}

asio::awaitable<Result<IpAddr, DnsError>> DnsResolver::resolve_host(std::string url,
                                                                    bool prefer_ipv6,
                                                                    Duration timeout) const {
  return varn::resolve_host(shared_, std::move(url), prefer_ipv6, timeout);
}

asio::awaitable<Result<Addrs, DnsResolver::StaggeredDnsError>> DnsResolver::staggered_lookup_ipv4(
    std::string host, Duration timeout, std::span<const std::chrono::milliseconds> delays) const {
  // The attempt captures its own shared state, host and time bound, so every call that stagger
  // makes starts a fresh lookup that does not depend on this frame.
  auto attempt = [shared = shared_, host = std::move(host), timeout] {
    return lookup_addresses(shared, host, RecordType::A, timeout);
  };
  return stagger<Addrs, DnsError>(std::move(attempt), to_vector(delays));
}

asio::awaitable<Result<Addrs, DnsResolver::StaggeredDnsError>> DnsResolver::staggered_lookup_ipv6(
    std::string host, Duration timeout, std::span<const std::chrono::milliseconds> delays) const {
  auto attempt = [shared = shared_, host = std::move(host), timeout] {
    return lookup_addresses(shared, host, RecordType::AAAA, timeout);
  };
  return stagger<Addrs, DnsError>(std::move(attempt), to_vector(delays));
}

asio::awaitable<Result<Addrs, DnsResolver::StaggeredDnsError>>
DnsResolver::staggered_lookup_ipv4_ipv6(std::string host, Duration timeout,
                                        std::span<const std::chrono::milliseconds> delays) const {
  auto attempt = [shared = shared_, host = std::move(host), timeout] {
    return varn::lookup_ipv4_ipv6(shared, host, timeout);
  };
  return stagger<Addrs, DnsError>(std::move(attempt), to_vector(delays));
}

asio::awaitable<Result<std::vector<TxtRecord>, DnsResolver::StaggeredDnsError>>
DnsResolver::staggered_lookup_txt(std::string name, Duration timeout,
                                  std::span<const std::chrono::milliseconds> delays) const {
  // Same shape as the address forms, with TXT records as the value.
  auto attempt = [shared = shared_, name = std::move(name), timeout] {
    return varn::lookup_txt(shared, name, timeout);
  };
  return stagger<std::vector<TxtRecord>, DnsError>(std::move(attempt), to_vector(delays));
}

}  // namespace varn
