/*
 * Builds and runs an endpoint. The Builder gathers options, and bind() turns them into TLS
 * configurations, a socket layer with relays and a DNS resolver, a QUIC endpoint on that socket,
 * and address lookup services. The shared Inner is then wrapped in a HandleGuard that every copy
 * of the Endpoint shares. Dialling runs start_connect, which normalises addresses, runs hooks,
 * resolves the remote through the socket and starts the QUIC client, then Connecting::wait.
 * Dialled and accepted connections both pass through complete(), which checks identity and ALPN,
 * registers the connection with the socket and runs the after_handshake hooks. close() shuts down
 * in stages and runs once per Inner.
 */
#include "varn/src/endpoint/endpoint.hpp"
#include "varn/src/endpoint/endpoint_inner.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quic/endpoint/token_sealer.hpp"
#include "quic/tls/tls_config.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/address_lookup/dns/dns_address_lookup.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_publisher.hpp"
#include "varn/src/defaults.hpp"
#include "varn/src/socket/socket.hpp"
#include "varn/src/tls/raw_key_signature.hpp"
#include "varn/src/tls/server_name.hpp"
#include "varn/src/tls/tls_identity.hpp"
#include "varn/src/tls/token_key.hpp"

#ifndef VARN_PACKAGE_VERSION
// The fallback version applies only when the build does not define one. It appears only in the
// "bound" log line.
#define VARN_PACKAGE_VERSION "0.0.0"
#endif

namespace varn {

using boost::asio::awaitable;

namespace {

// Log targets: general endpoint messages go to kEndpointTarget, while the connecting and connected
// events have their own targets.
constexpr std::string_view kEndpointTarget = "varn::endpoint";
constexpr std::string_view kConnectingEvent = "varn::_events::conn::connecting";
constexpr std::string_view kConnectedEvent = "varn::_events::conn::connected";
// How long a graceful close lets connections tell their peers.
constexpr Duration kCloseDrainTimeout = std::chrono::milliseconds(250);

// Address-validation tokens sealed with the endpoint's token key.
class TokenKeySealer final : public quic::TokenSealer {
 public:
  // The sealer owns the key moved into it. Each endpoint gets a fresh key from bind().
  explicit TokenKeySealer(tls::TokenKey key) : key_(std::move(key)) {}
  Result<void, quic::TokenError> seal(const quic::TokenNonce& nonce, std::vector<std::uint8_t>& data) override {
    // Any sealing failure becomes SealFailed.
    if (!key_.seal(to_nonce(nonce), data)) return quic::TokenError(quic::TokenErrorKind::SealFailed);
    return {};
  }
  Result<void, quic::TokenError> open(const quic::TokenNonce& nonce, std::vector<std::uint8_t>& data) override {
    // Every failure to open is reported as Forged, whatever its cause.
    if (!key_.open(to_nonce(nonce), data)) return quic::TokenError(quic::TokenErrorKind::Forged);
    return {};
  }

 private:
  // Reads the 16 nonce bytes as two little-endian 64-bit halves: bytes 0 to 7 make low, and bytes
  // 8 to 15 make high, the last byte of each group being the most significant. For example,
  // bytes[0]=1 with all else 0 gives low=1, high=0, and bytes[8]=2 gives high=2.
  static tls::TokenNonce to_nonce(const quic::TokenNonce& bytes) {
    tls::TokenNonce n;
    for (int i = 7; i >= 0; --i) n.low = (n.low << 8) | bytes[static_cast<std::size_t>(i)];
    for (int i = 15; i >= 8; --i) n.high = (n.high << 8) | bytes[static_cast<std::size_t>(i)];
    return n;
  }
  tls::TokenKey key_;
};

// Used only to label the "connected" log event.
std::string side_name(quic::Role role) { return role == quic::Role::Client ? "client" : "server"; }

// The endpoint id proven in the handshake: the key in the single raw-key
// certificate the peer presented.
Result<EndpointId, AuthenticationError> remote_id_of(const quic::AsyncConnection& connection) {
  // The peer's certificate list as the QUIC connection reports it.
  const auto certificates = connection.peer_certificates();
  // Every rejection below returns this same error, RemoteId caused by NoRemoteId, so callers
  // cannot tell the reasons apart.
  const auto no_id = [] {
    return AuthenticationError(AuthenticationErrorKind::RemoteId)
        .caused_by(AnyError(RemoteEndpointIdError(RemoteEndpointIdErrorKind::NoRemoteId)));
  };
  // Only a missing certificate logs a warning. The other rejections are silent.
  if (certificates.empty()) {
    VARN_WARN(kEndpointTarget, "no peer certificate found");
    return no_id();
  }
  // Exactly one certificate is required, and it must be of the raw public key type. Two
  // certificates are refused even if the first would be valid.
  if (certificates.size() != 1 || connection.peer_certificate_type() != quic::tls::CertificateType::RawPublicKey) {
    return no_id();
  }
  // Fails when no key can be taken from the certificate's subject public key info.
  auto key = tls::ed25519_key_in_spki(certificates.front());
  if (!key) return no_id();
  // The extracted bytes must still form a valid PublicKey before they count as the endpoint id.
  auto id = PublicKey::from_bytes(*key);
  if (!id) return no_id();
  return *id;
}

}  // namespace

namespace endpoint_detail {

// Owns the endpoint's Inner from the handle side. It is non-copyable, and Endpoint copies share
// one guard through a shared_ptr, so its destructor runs once, when the last Endpoint handle goes.
struct HandleGuard {
  HandleGuard() = default;
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  std::shared_ptr<Inner> inner;
  // The check uses is_closed() only, so an endpoint whose close() has begun but not reached
  // finish_close is still aborted here.
  ~HandleGuard() {
    // A guard whose inner was never set does nothing.
    if (!inner || inner->socket->is_closed()) return;
    VARN_ERROR(kEndpointTarget, "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
    inner->abort();
  }
};

}  // namespace endpoint_detail

using endpoint_detail::HandleGuard;
using endpoint_detail::Inner;

// The defaults accept every dial and every handshake, so a hook overrides only the check it needs.
bool EndpointHooks::before_connect(const EndpointAddr&, std::string_view) { return true; }
HookVerdict EndpointHooks::after_handshake(const Connection&) { return HookVerdict::accepted(); }

// Only the keep-alive interval of 5 seconds is set here. Every other field keeps the driver's
// default.
quic::TransportConfig default_transport_config() {
  quic::TransportConfig config;
  config.keep_alive_interval = quic::Duration::seconds(5);
  return config;
}

// ---------------------------------------------------------------- Builder

struct Endpoint::Builder::Options {
  // Without a key, bind() generates a new one, so the endpoint id differs on each bind.
  std::optional<SecretKey> secret_key;
  // An empty list means bind() builds no server TLS and no listen configuration, so the endpoint
  // accepts nothing.
  std::vector<std::string> alpns;
  // Both an IPv4 and an IPv6 transport by default. bind_addr removes only the same-family configs
  // with prefix length 0 and port 0.
  std::vector<transports::IpConfig> ip_configs{transports::IpConfig::default_v4(),
                                               transports::IpConfig::default_v6()};
  quic::TransportConfig transport = default_transport_config();
  RelayMap relay_map;
  std::vector<std::shared_ptr<EndpointHooks>> hooks;
  std::vector<SocketAddr> configured_addrs;
  std::shared_ptr<const quic::tls::CryptoProvider> crypto_provider;
  // Passed to both the client and the server TLS configuration.
  bool key_log = false;
  std::optional<NameServerConfig> dns_server;
  std::optional<std::string> ca_file;
  // Services the caller added, and those of the default preset.
  std::vector<std::shared_ptr<AddressLookupBuilder>> lookups;
  // self_hosted replaces this list on each call, while lookups only grows. bind() runs the presets
  // first, then the caller's lookups.
  std::vector<std::shared_ptr<AddressLookupBuilder>> preset_lookups;
};

// Options lives behind a unique_ptr, so a moved-from Builder holds none and must not be used
// again.
Endpoint::Builder::Builder() : options_(std::make_unique<Options>()) {}
Endpoint::Builder::Builder(Builder&&) noexcept = default;
Endpoint::Builder& Endpoint::Builder::operator=(Builder&&) noexcept = default;
Endpoint::Builder::~Builder() = default;

Endpoint::Builder Endpoint::builder() { return Builder(); }

// Setters act on an lvalue builder and return it for chaining. bind() needs an rvalue, so it is
// called as std::move(builder).bind().
Endpoint::Builder& Endpoint::Builder::secret_key(SecretKey key) & {
  options_->secret_key = std::move(key);
  return *this;
}
Endpoint::Builder& Endpoint::Builder::alpns(std::vector<std::string> protocols) & {
  options_->alpns = std::move(protocols);
  return *this;
}
Endpoint::Builder& Endpoint::Builder::ip_transports(std::vector<transports::IpConfig> configs) & {
  options_->ip_configs = std::move(configs);
  return *this;
}
Endpoint::Builder& Endpoint::Builder::bind_addr(SocketAddr addr) & {
  addr = socket::canonical_addr(addr);
  auto& configs = options_->ip_configs;
  std::erase_if(configs, [&](const transports::IpConfig& c) {
    return c.is_v4() == addr.is_v4() && c.ip_net().prefix_len() == 0 && c.port() == 0;
  });
  const std::uint8_t full = addr.is_v4() ? 32 : 128;
  auto net = transports::IpNet::make(addr.ip(), full);
  auto config = addr.is_v4() ? transports::IpConfig::v4(*net, addr.port(), true, true)
                             : transports::IpConfig::v6(*net, addr.scope_id(), addr.port(), true, true);
  configs.push_back(*config);
  return *this;
}
Endpoint::Builder& Endpoint::Builder::transport_config(quic::TransportConfig config) & {
  options_->transport = std::move(config);
  return *this;
}
// Only Disabled changes anything: it resets the map to a default-constructed RelayMap. Every other
// mode leaves the current map as it is.
Endpoint::Builder& Endpoint::Builder::relay_mode(RelayMode mode) & {
  if (mode == RelayMode::Disabled) options_->relay_map = RelayMap();
  return *this;
}
Endpoint::Builder& Endpoint::Builder::relay_map(RelayMap map) & {
  options_->relay_map = std::move(map);
  return *this;
}
// Replaces the whole map, giving each URL a default RelayQuicConfig.
Endpoint::Builder& Endpoint::Builder::relay_urls(std::vector<RelayUrl> urls) & {
  std::vector<RelayConfig> relays;
  for (RelayUrl& url : urls) relays.push_back(RelayConfig{std::move(url), RelayQuicConfig{}});
  options_->relay_map = RelayMap(std::move(relays));
  return *this;
}
// Hooks pile up in call order. That order is the order start_connect and complete run them, and
// the first rejection stops the rest.
Endpoint::Builder& Endpoint::Builder::hooks(std::shared_ptr<EndpointHooks> hook) & {
  options_->hooks.push_back(std::move(hook));
  return *this;
}
Endpoint::Builder& Endpoint::Builder::configured_addrs(std::vector<SocketAddr> addrs) & {
  options_->configured_addrs = std::move(addrs);
  return *this;
}
Endpoint::Builder& Endpoint::Builder::crypto_provider(std::shared_ptr<const quic::tls::CryptoProvider> provider) & {
  options_->crypto_provider = std::move(provider);
  return *this;
}
// A configuration error from the environment is returned unchanged. Otherwise the builder starts
// from the self-hosted preset.
Result<Endpoint::Builder, config::ConfigError> Endpoint::Builder::from_env() {
  auto config = config::SelfHostedConfig::from_env();
  if (!config) return std::move(config).error();
  Builder builder;
  builder.self_hosted(*config);
  return builder;
}

Endpoint::Builder& Endpoint::Builder::address_lookup(std::shared_ptr<AddressLookupBuilder> builder) & {
  options_->lookups.push_back(std::move(builder));
  return *this;
}

// Replaces the relay map, the DNS server, the CA file and the preset lookups, even when the config
// leaves the server or CA file unset. Lookups added by the caller stay. When both are present, the
// pkarr publisher comes before the DNS lookup.
Endpoint::Builder& Endpoint::Builder::self_hosted(const config::SelfHostedConfig& config) & {
  DefaultServices services = default_services(config, defaults::force_staging_relays());
  options_->relay_map = std::move(services.relays);
  options_->dns_server = config.dns_server;
  options_->ca_file = config.ca_file;
  options_->preset_lookups.clear();
  if (services.pkarr_relay) {
    options_->preset_lookups.push_back(pkarr_publisher_builder(std::move(*services.pkarr_relay), config.ca_file));
  }
  if (services.lookup_origin) {
    options_->preset_lookups.push_back(dns_lookup_builder(std::move(*services.lookup_origin)));
  }
  return *this;
}

Endpoint::Builder& Endpoint::Builder::key_log(bool on) & {
  options_->key_log = on;
  return *this;
}

// The order below matters. Everything that can fail without a socket is checked first, the socket
// is bound, QUIC starts on it, the Endpoint handle exists before the lookup services are built,
// and the socket starts last.
awaitable<Result<Endpoint, BindError>> Endpoint::Builder::bind() && {
  Options& o = *options_;
  auto executor = co_await boost::asio::this_coro::executor;

  auto inner = std::make_shared<Inner>(o.secret_key ? *o.secret_key : SecretKey::generate());
  inner->alpns = o.alpns;
  inner->hooks = o.hooks;

  // TLS: both configurations and the token key.
  tls::TlsIdentity identity =
      tls::TlsIdentity::create(inner->secret_key, tls::TicketStore::kDefaultCapacity, o.crypto_provider);
  auto client_tls = tls::make_client_config(identity, o.key_log);
  // TLS failures become TlsConfigError, with the original error kept as the cause.
  if (!client_tls) co_return BindError(BindErrorKind::TlsConfigError).caused_by(AnyError(std::move(client_tls).error()));
  // An endpoint that accepts nothing never answers a handshake: building its
  // server configuration (a second key import, ticket keys) would only slow
  // the start of every dialling tool.
  std::optional<quic::tls::ServerConfig> server_tls;
  if (!o.alpns.empty()) {
    auto made = tls::make_server_config(identity, o.key_log);
    if (!made) co_return BindError(BindErrorKind::TlsConfigError).caused_by(AnyError(std::move(made).error()));
    server_tls.emplace(std::move(*made));
    // The server offers only the builder's ALPNs.
    server_tls->set_alpn(o.alpns);
  }
  // The client configuration is stored once. start_connect copies it for each attempt to set that
  // attempt's ALPNs.
  inner->client_tls.emplace(std::move(*client_tls));
  // A new token key comes from the identity's crypto provider at each bind. A failure is reported
  // as InvalidCryptoProvider, without a cause.
  auto token_key = tls::TokenKey::generate(*identity.crypto_provider);
  if (!token_key) co_return BindError(BindErrorKind::InvalidCryptoProvider);

  // QUIC.
  if (auto valid = quic::validate(o.transport); !valid) {
    co_return BindError(BindErrorKind::InvalidTransportConfig).caused_by(AnyError(std::move(valid).error()));
  }
  inner->transport = o.transport;

  // The socket layer, and QUIC on top of it.
  socket::SocketOptions socket_options(inner->id);
  socket_options.ip_configs = o.ip_configs;
  socket_options.configured_addrs = o.configured_addrs;
  // A resolver is built only when there are relays or any lookup services. Otherwise
  // inner->resolver stays null.
  const bool has_relays = !o.relay_map.is_empty();
  std::vector<std::shared_ptr<AddressLookupBuilder>> lookups = o.preset_lookups;
  lookups.insert(lookups.end(), o.lookups.begin(), o.lookups.end());
  const bool wants_resolver = has_relays || !lookups.empty();
  std::shared_ptr<DnsResolver> resolver;
  if (wants_resolver) {
    DnsResolver::Builder resolver_builder;
    // An explicit nameserver replaces the system defaults. A CA file also sets the resolver's TLS
    // client.
    if (o.dns_server) {
      resolver_builder.with_nameserver(*o.dns_server);
    } else {
      resolver_builder.use_system_defaults(true);
    }
    if (o.ca_file) resolver_builder.tls_client_config(TlsClientConfig{*o.ca_file});
    resolver = std::make_shared<DnsResolver>(resolver_builder.build(executor));
  }
  // Relay settings, including the secret key and the resolver, reach the socket only when the
  // relay map is not empty.
  if (has_relays) {
    socket_options.relay_map = o.relay_map;
    socket_options.secret_key = inner->secret_key;
    socket_options.resolver = resolver;
    if (o.ca_file) socket_options.relay_tls = std::make_shared<TlsClientConfig>(TlsClientConfig{*o.ca_file});
  }
  inner->resolver = resolver;
  inner->executor = executor;
  // Address lookup: the services come once the endpoint exists.
  auto lookup = std::make_shared<address_lookup::AddressLookupServices>();
  socket_options.lookup = lookup;
  auto bound = socket::Socket::bind(executor, std::move(socket_options));
  // The socket's bind error is returned as it is.
  if (!bound) co_return std::move(bound).error();
  inner->socket = std::move(*bound);
  auto quic_socket = inner->socket->quic_socket();
  // The socket is already bound at this point, so it is aborted before the error returns.
  if (auto local = quic_socket->local_addr(); !local) {
    inner->socket->abort();
    co_return BindError(BindErrorKind::CreateQuicEndpoint).caused_by(AnyError(std::move(local).error()));
  }
  quic::AsyncEndpointConfig config;
  // A listen configuration exists only when server TLS was built, that is, when alpns is not
  // empty.
  if (server_tls) config.endpoint.listen = quic::ListenConfig{std::move(*server_tls), o.transport};
  config.endpoint.token_sealer = std::make_shared<TokenKeySealer>(std::move(*token_key));
  config.socket = std::move(quic_socket);
  inner->quic.emplace(quic::AsyncEndpoint::start(executor, std::move(config)));

  VARN_INFO(kEndpointTarget, "varn endpoint bound", {"id", inner->id.to_string()},
            {"varn_version", std::string_view(VARN_PACKAGE_VERSION)});
  // From here on, the guard owns inner, so any early return goes through HandleGuard's abort path.
  auto guard = std::make_shared<HandleGuard>();
  guard->inner = inner;
  Endpoint endpoint(std::move(guard));
  // A failure here drops the endpoint unclosed, which says so and aborts it.
  for (const auto& builder : lookups) {
    auto service = builder->build(endpoint);
    if (!service) co_return BindError(BindErrorKind::AddressLookup).caused_by(AnyError(std::move(service).error()));
    // Services are added in the order presets first, then the caller's lookups.
    lookup->add(std::move(*service));
  }
  // The socket starts only after every lookup service is built. A failure above returns before it
  // starts.
  inner->socket->start(executor);
  co_return endpoint;
}

// ---------------------------------------------------------------- Address lookup

namespace {

// The error carries the provenance of the builder that needed the resolver, such as "pkarr" or
// "dns".
address_lookup::AddressLookupBuilderError no_resolver(std::string_view provenance) {
  return address_lookup::AddressLookupBuilderError::user(provenance,
                                                         AnyError::from_message("the endpoint has no DNS resolver"));
}

class PkarrPublisherLookupBuilder final : public AddressLookupBuilder {
 public:
  PkarrPublisherLookupBuilder(std::string pkarr_relay, std::optional<std::string> ca_file)
      : pkarr_relay_(std::move(pkarr_relay)), ca_file_(std::move(ca_file)) {}

  // A closed endpoint is checked first, then the presence of a resolver.
  Result<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError> build(
      const Endpoint& endpoint) override {
    const auto& inner = endpoint.inner();
    if (endpoint.is_closed()) return address_lookup::AddressLookupBuilderError::endpoint_closed();
    if (!inner->resolver) return no_resolver("pkarr");
    address_lookup::PkarrPublisherBuilder publisher;
    // The publisher shares the endpoint's resolver and is built with the endpoint's secret key and
    // executor.
    publisher.pkarr_relay(pkarr_relay_).dns_resolver(*inner->resolver);
    if (ca_file_) publisher.tls_client_config(TlsClientConfig{*ca_file_});
    std::shared_ptr<address_lookup::AddressLookup> service =
        std::make_shared<address_lookup::PkarrPublisher>(publisher.build(inner->secret_key, inner->executor));
    return service;
  }

 private:
  std::string pkarr_relay_;
  std::optional<std::string> ca_file_;
};

class DnsLookupBuilder final : public AddressLookupBuilder {
 public:
  explicit DnsLookupBuilder(std::string origin) : origin_(std::move(origin)) {}

  Result<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError> build(
      const Endpoint& endpoint) override {
    const auto& inner = endpoint.inner();
    if (endpoint.is_closed()) return address_lookup::AddressLookupBuilderError::endpoint_closed();
    if (!inner->resolver) return no_resolver("dns");
    // The DNS lookup shares the endpoint's resolver, and its origin domain is fixed when this
    // builder is made.
    address_lookup::DnsAddressLookupBuilder dns(*inner->resolver);
    dns.origin_domain(origin_);
    std::shared_ptr<address_lookup::AddressLookup> service =
        std::make_shared<address_lookup::DnsAddressLookup>(dns.build(inner->executor));
    return service;
  }

 private:
  std::string origin_;
};

}  // namespace

// The result can be passed to Builder::address_lookup. self_hosted also uses it for its preset.
std::shared_ptr<AddressLookupBuilder> pkarr_publisher_builder(std::string pkarr_relay,
                                                              std::optional<std::string> ca_file) {
  return std::make_shared<PkarrPublisherLookupBuilder>(std::move(pkarr_relay), std::move(ca_file));
}

std::shared_ptr<AddressLookupBuilder> dns_lookup_builder(std::string origin) {
  return std::make_shared<DnsLookupBuilder>(std::move(origin));
}

// ---------------------------------------------------------------- Endpoint

Endpoint::Endpoint(std::shared_ptr<HandleGuard> guard) : guard_(std::move(guard)) {}
Endpoint::~Endpoint() = default;

const std::shared_ptr<Inner>& Endpoint::inner() const { return guard_->inner; }
const EndpointId& Endpoint::id() const { return guard_->inner->id; }

watch::Receiver<std::optional<transports::HomeRelay>> Endpoint::home_relay() const {
  return guard_->inner->socket->home_relay();
}

RelayMap Endpoint::relay_map() const { return guard_->inner->socket->relay_map(); }

// This is a snapshot taken at the time of the call. The relay URL is included only while the home
// relay's state is Connected, and every direct address discovered so far is added.
EndpointAddr Endpoint::addr() const {
  EndpointAddr addr(id());
  if (auto home = guard_->inner->socket->home_relay().value(); home && home->state == transports::RelayConnState::Connected) {
    addr.with_relay_url(home->url);
  }
  for (const socket::DirectAddr& d : guard_->inner->socket->direct_addrs().value().addrs) addr.with_ip_addr(d.addr);
  return addr;
}

std::vector<SocketAddr> Endpoint::bound_sockets() const { return guard_->inner->socket->local_addrs(); }

// Fails with EndpointClosed as soon as closing has begun.
Result<watch::Receiver<socket::DiscoveredDirectAddrs>, StartConnectError> Endpoint::watch_direct_addrs() const {
  if (is_closed()) return StartConnectError(StartConnectErrorKind::EndpointClosed);
  return guard_->inner->socket->direct_addrs();
}

// Becomes true as soon as the socket begins closing, not only once it has finished.
bool Endpoint::is_closed() const {
  const auto& s = guard_->inner->socket;
  return s->is_closing() || s->is_closed();
}

// Combines start_connect and wait. A failure to start is wrapped as Connect, and a failure to
// complete as Connecting, each with the original as its cause.
awaitable<Result<Connection, ConnectError>> Endpoint::connect(EndpointAddr remote, std::string alpn) {
  auto connecting = co_await start_connect(std::move(remote), std::move(alpn));
  if (!connecting) co_return ConnectError(ConnectErrorKind::Connect).caused_by(AnyError(std::move(connecting).error()));
  auto connection = co_await std::move(*connecting).wait();
  if (!connection) co_return ConnectError(ConnectErrorKind::Connecting).caused_by(AnyError(std::move(connection).error()));
  VARN_INFO(kEndpointTarget, "Connection established.", {"me", id().fmt_short()},
            {"remote", connection->remote_id().fmt_short()}, {"alpn", connection->alpn()});
  co_return std::move(*connection);
}

// start_connect sets pending. wait() moves the whole State out, so a Connecting can be waited on
// only once.
struct Connecting::State {
  State(std::shared_ptr<Inner> i, EndpointId r) : inner(std::move(i)), remote(r) {}
  std::shared_ptr<Inner> inner;
  EndpointId remote;
  std::optional<quic::PendingConnection> pending;
};

Connecting::Connecting(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connecting::Connecting(Connecting&&) noexcept = default;
Connecting& Connecting::operator=(Connecting&&) noexcept = default;
Connecting::~Connecting() = default;
const EndpointId& Connecting::remote_id() const { return state_->remote; }

awaitable<Result<Connecting, StartConnectError>> Endpoint::start_connect(EndpointAddr remote, std::string alpn,
                                                                        ConnectSettings settings) {
  const std::shared_ptr<Inner> inner = guard_->inner;
  // The endpoint is re-checked on every dial, so a dial after close() begins fails at once.
  if (is_closed()) co_return StartConnectError(StartConnectErrorKind::EndpointClosed);
  // Addresses given by the application in one form: IPv4 plain.
  EndpointAddr addr(remote.id());
  // IP addresses are made canonical and every other transport address is copied as it is, so hooks
  // and the socket see one form.
  for (const TransportAddr& a : remote.addrs()) {
    if (const SocketAddr* ip = a.ip()) {
      addr.with_ip_addr(socket::canonical_addr(*ip));
    } else {
      addr.with_addr(a);
    }
  }
  // Hooks run before the self-dial check, so a hook sees even a dial to this endpoint's own id.
  // The first false answer ends the attempt.
  for (const auto& hook : inner->hooks) {
    if (!hook->before_connect(addr, alpn)) co_return StartConnectError(StartConnectErrorKind::LocallyRejected);
  }
  if (addr.id() == inner->id) co_return StartConnectError(StartConnectErrorKind::SelfConnect);

  VARN_DEBUG(kConnectingEvent, "connecting", {"remote_id", addr.id().fmt_short()}, {"alpn", alpn});
  // Comma-separated lists built only for the debug log. For example, two IPs give "a, b".
  std::string relay_urls;
  std::string ip_addrs;
  for (const TransportAddr& a : addr.addrs()) {
    std::string& list = a.is_ip() ? ip_addrs : relay_urls;
    if (!list.empty()) list += ", ";
    list += a.is_ip() ? a.ip()->to_string() : a.debug();
  }
  VARN_DEBUG(kEndpointTarget, "connecting", {"relay_url", relay_urls}, {"ip_addresses", ip_addrs});

  const EndpointId remote_id = addr.id();
  // The socket maps the remote to the address that QUIC dials. A stopped actor is treated as an
  // internal fault, and any other failure as NoAddress.
  auto mapped = co_await inner->socket->resolve_remote(std::move(addr));
  if (!mapped) {
    if (mapped.error().kind() == socket::ResolveRemoteErrorKind::ActorStopped) {
      co_return StartConnectError(StartConnectErrorKind::InternalConsistencyError)
          .caused_by(AnyError(std::move(mapped).error()));
    }
    co_return StartConnectError(StartConnectErrorKind::NoAddress).caused_by(AnyError(std::move(mapped).error()));
  }

  // A copy of the client TLS config for each attempt. The requested ALPN comes first, followed by
  // the additional ones in order.
  quic::tls::ClientConfig tls = *inner->client_tls;
  std::vector<std::string> protocols{alpn};
  for (auto& extra : settings.additional_alpns) protocols.push_back(std::move(extra));
  tls.set_alpn(std::move(protocols));
  quic::ClientParams params{.tls = std::move(tls),
                            .server_name = tls::encode_server_name(remote_id),
                            .remote = mapped->socket_addr(),
                            .transport = settings.transport ? *settings.transport : inner->transport,
                            .token = {}};
  auto pending = inner->quic->start_connect(std::move(params));
  if (!pending) {
    // A closed QUIC endpoint is reported without a cause. Every other driver failure becomes Quic,
    // with the driver error attached.
    if (pending.error().kind() == quic::DriverErrorKind::EndpointClosed) {
      co_return StartConnectError(StartConnectErrorKind::EndpointClosed);
    }
    co_return StartConnectError(StartConnectErrorKind::Quic).caused_by(AnyError(std::move(pending).error()));
  }
  auto state = std::make_unique<Connecting::State>(inner, remote_id);
  state->pending.emplace(std::move(*pending));
  co_return Connecting(std::move(state));
}

namespace {

// The checks every new connection passes, dialled or accepted: a proven
// identity, an ALPN, registration with the socket layer, the hooks.
awaitable<Result<Connection, ConnectingError>> complete(Inner& inner, quic::AsyncConnection quic,
                                                        std::optional<EndpointId> expected) {
  // When the connection has already closed, its close reason is reported instead of the check's
  // own failure, and it is not closed a second time.
  const auto closed_error = [&]() -> std::optional<ConnectingError> {
    if (auto reason = quic.close_reason()) {
      return ConnectingError(ConnectingErrorKind::ConnectionError)
          .caused_by(AnyError(quic::DriverError::closed(*reason)));
    }
    return std::nullopt;
  };
  auto remote = remote_id_of(quic);
  // On a dial, a proven id different from the expected one is rejected with the same error as a
  // missing id.
  if (remote && expected && *remote != *expected) {
    remote = AuthenticationError(AuthenticationErrorKind::RemoteId)
                 .caused_by(AnyError(RemoteEndpointIdError(RemoteEndpointIdErrorKind::NoRemoteId)));
  }
  if (!remote) {
    if (auto e = closed_error()) co_return std::move(*e);
    // The connection is closed with code 0 before returning HandshakeFailure, so the peer learns
    // why.
    quic.close(0, "authentication failed");
    co_return ConnectingError(ConnectingErrorKind::HandshakeFailure).caused_by(AnyError(std::move(remote).error()));
  }
  auto alpn = quic.alpn();
  if (!alpn || alpn->empty()) {
    if (auto e = closed_error()) co_return std::move(*e);
    quic.close(0, "no ALPN");
    co_return ConnectingError(ConnectingErrorKind::HandshakeFailure)
        .caused_by(AnyError(AuthenticationError(AuthenticationErrorKind::NoAlpn)));
  }
  // The Connection is built before registration so that the log and the hooks can use it.
  Connection connection(quic, *remote, *alpn);
  VARN_INFO(kConnectedEvent, "connected", {"conn_id", connection.stable_id()}, {"side", side_name(connection.side())},
            {"remote_id", remote->fmt_short()}, {"alpn", *alpn});
  // The socket is given a weak handle, not an owning one.
  quic::WeakAsyncConnection weak = quic.downgrade();
  auto added = co_await inner.socket->add_connection(*remote, std::move(weak));
  if (!added) {
    co_return ConnectingError(ConnectingErrorKind::InternalConsistencyError).caused_by(AnyError(std::move(added).error()));
  }
  // Registration with the socket has already happened when the hooks run. The first rejection
  // closes the connection with that hook's code and reason, and the later hooks do not run.
  for (const auto& hook : inner.hooks) {
    HookVerdict verdict = hook->after_handshake(connection);
    if (!verdict.accept) {
      connection.close(verdict.error_code, verdict.reason);
      co_return ConnectingError(ConnectingErrorKind::LocallyRejected);
    }
  }
  co_return connection;
}

}  // namespace

awaitable<Result<Connection, ConnectingError>> Connecting::wait() && {
  auto state = std::move(state_);
  // pending is cleared right after the wait, whatever the outcome.
  auto quic = co_await std::move(*state->pending).wait();
  state->pending.reset();
  if (!quic) co_return ConnectingError(ConnectingErrorKind::ConnectionError).caused_by(AnyError(std::move(quic).error()));
  // The stored remote is passed as the expected id, so dialled connections get the id-mismatch
  // check. accept passes none.
  co_return co_await complete(*state->inner, std::move(*quic), state->remote);
}

// Connections that fail complete() are logged and skipped. The method returns nullopt only when
// the endpoint is closed or the QUIC accept gives nothing.
awaitable<std::optional<Connection>> Endpoint::accept() {
  const std::shared_ptr<Inner> inner = guard_->inner;
  for (;;) {
    if (is_closed()) co_return std::nullopt;
    auto quic = co_await inner->quic->accept();
    if (!quic) co_return std::nullopt;
    auto connection = co_await complete(*inner, std::move(*quic), std::nullopt);
    if (connection) co_return std::move(*connection);
    // The alternate form includes the whole cause chain.
    VARN_DEBUG(kEndpointTarget, "refused incoming connection", {"error", connection.error().alternate()});
  }
}

// The flag, guarded by the mutex, lets only the first caller shut down. Concurrent and later
// callers return at once, without waiting for that shutdown to finish.
awaitable<void> Endpoint::close() {
  const std::shared_ptr<Inner> inner = guard_->inner;
  {
    std::lock_guard lock(inner->close_mutex);
    if (inner->close_started) co_return;
    inner->close_started = true;
  }
  VARN_DEBUG(kEndpointTarget, "closing endpoint", {"me", inner->id.fmt_short()});
  // Closes every QUIC connection with code 0 and an empty reason.
  inner->quic->close(0, "");
  // Connections send their close at once; give them a moment to go out.
  auto idle = spawn(inner->quic->wait_idle());
  co_await select_biased(on::joined(idle), on::sleep(kCloseDrainTimeout));
  // From this call on, is_closing() is true, so is_closed() on the endpoint reports closed.
  inner->socket->begin_close();
  // Relay connections close on the signal; their actor waits for them a
  // bounded time.
  co_await inner->socket->relays_stopped();
  // Once this runs, the socket reports closed, and the HandleGuard destructor no longer aborts.
  inner->socket->finish_close();
}

}  // namespace varn
