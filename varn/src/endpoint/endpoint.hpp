// Endpoint: one identity on the network, and the handle applications hold.
//
// An endpoint is an Ed25519 secret key (its public half is the `EndpointId`),
// the socket layer that carries its datagrams (IP transports now; relays and
// hole-punched paths beneath the same socket), one QUIC endpoint on top of
// that socket, and the TLS configurations that prove the identity with raw
// public keys. It is made by `Endpoint::builder()...bind()`.
//
// Handles are cheap copies of one shared state. The state lives until the last
// handle goes. `close()` is the graceful end: connections are closed with
// code 0 and given a moment to tell their peers, then the socket layer stops.
// Releasing the last handle of an endpoint that was never closed logs "Endpoint
// dropped without calling `Endpoint::close`. Aborting ungracefully." once and
// tears everything down at once.
//
// Dialling (`connect`, `start_connect`) names the remote by its id: QUIC
// dials a synthetic address that stands for the remote, the socket layer
// decides where the datagrams go, and TLS only accepts a server whose key is
// that id. Accepting (`accept`) needs the ALPN protocols the endpoint serves,
// set on the builder; the remote id of an accepted connection is the key the
// client proved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/connection/transport_config.hpp"
#include "runtime/result.hpp"
#include "runtime/watch.hpp"
#include "varn-base/src/endpoint_addr.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/relay_map.hpp"
#include "varn/src/address_lookup/address_lookup.hpp"
#include "varn/src/address_lookup/address_lookup_error.hpp"
#include "varn/src/config/config_error.hpp"
#include "varn/src/config/self_hosted.hpp"
#include "varn/src/endpoint/bind_error.hpp"
#include "varn/src/endpoint/connection.hpp"
#include "varn/src/endpoint/connection/connect_errors.hpp"
#include "varn/src/socket/direct_addrs.hpp"
#include "varn/src/socket/transports/ip_config.hpp"
#include "varn/src/socket/transports/relay.hpp"

namespace varn::quic::tls {
struct CryptoProvider;
}

namespace varn {

namespace endpoint_detail {
struct Inner;
struct HandleGuard;
}  // namespace endpoint_detail

// The QUIC transport configuration every endpoint starts from: the QUIC
// stack's defaults with a 5 s keep-alive.
quic::TransportConfig default_transport_config();

// Options of one outgoing connection.
struct ConnectSettings {
  // Offered after the main ALPN, in this order.
  std::vector<std::string> additional_alpns;
  // Replaces the endpoint's transport configuration for this connection.
  std::optional<quic::TransportConfig> transport;
};

// What an after-handshake hook answers.
struct HookVerdict {
  bool accept = true;
  std::uint64_t error_code = 0;
  std::string reason;

  static HookVerdict accepted() { return {}; }
  static HookVerdict rejected(std::uint64_t code, std::string reason) { return {false, code, std::move(reason)}; }
};

// Observes and may veto connections; hooks are asked in the order they were
// added. Both questions default to accepting.
class EndpointHooks {
 public:
  virtual ~EndpointHooks() = default;
  // Before any packet goes out for a dial: false rejects it.
  virtual bool before_connect(const EndpointAddr& remote, std::string_view alpn);
  // Once a handshake completed (dialled or accepted).
  virtual HookVerdict after_handshake(const Connection& connection);
};

// Where the endpoint finds relay servers: none, or the relay map given to the
// builder (network reports choose the home relay among them).
enum class RelayMode { Disabled, Custom };

class Connecting;
class Endpoint;

// Makes one address-lookup service for a bound endpoint. `bind` runs every
// builder once the endpoint exists (a failure fails the bind with
// `AddressLookup`); the services then publish the endpoint's addresses and
// find the remotes it dials.
class AddressLookupBuilder {
 public:
  virtual ~AddressLookupBuilder() = default;
  // `EndpointClosed` when the endpoint is closed.
  virtual Result<std::shared_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError> build(
      const Endpoint& endpoint) = 0;
};

// The default preset's services: publishing this endpoint's home relay to a
// pkarr relay (trusting the roots in `ca_file` too, when given), and looking
// remotes up over DNS under `origin`. Both use the endpoint's DNS resolver.
std::shared_ptr<AddressLookupBuilder> pkarr_publisher_builder(std::string pkarr_relay,
                                                              std::optional<std::string> ca_file);
std::shared_ptr<AddressLookupBuilder> dns_lookup_builder(std::string origin);

class Endpoint {
 public:
  class Builder;
  static Builder builder();

  Endpoint(const Endpoint&) = default;
  Endpoint& operator=(const Endpoint&) = default;
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&&) noexcept = default;
  ~Endpoint();

  const EndpointId& id() const;
  // Where this endpoint can be reached now: its id, its home relay once
  // connected, and its direct addresses.
  EndpointAddr addr() const;
  // The home relay and its connection state: none without relays, and none
  // until the first network report has chosen one.
  watch::Receiver<std::optional<transports::HomeRelay>> home_relay() const;
  // The relays this endpoint may use (empty: none).
  RelayMap relay_map() const;
  // The addresses the IP transports are bound to.
  std::vector<SocketAddr> bound_sockets() const;
  // The endpoint's direct addresses as they change. "Endpoint is closed"
  // (EndpointClosed) once the endpoint closed.
  Result<watch::Receiver<socket::DiscoveredDirectAddrs>, StartConnectError> watch_direct_addrs() const;

  // Dials `remote` with `alpn` and waits for the handshake:
  // `start_connect` with default settings, then the `Connecting`.
  boost::asio::awaitable<Result<Connection, ConnectError>> connect(EndpointAddr remote, std::string alpn);
  boost::asio::awaitable<Result<Connecting, StartConnectError>> start_connect(EndpointAddr remote,
                                                                             std::string alpn,
                                                                             ConnectSettings settings = {});

  // The next connection a client made to this endpoint, once its handshake
  // completed and its identity and ALPN were checked; connections that fail
  // those checks are closed and skipped. None once the endpoint is closed.
  boost::asio::awaitable<std::optional<Connection>> accept();

  bool is_closed() const;
  // Graceful close: refuses new connections, closes the open ones with code 0
  // and waits (a bounded time) for them to finish closing, then stops the
  // socket layer. Closing twice is harmless.
  boost::asio::awaitable<void> close();

  // The endpoint's own parts reach its state through this.
  const std::shared_ptr<endpoint_detail::Inner>& inner() const;

 private:
  friend class Builder;
  explicit Endpoint(std::shared_ptr<endpoint_detail::HandleGuard> guard);
  std::shared_ptr<endpoint_detail::HandleGuard> guard_;
};

class Endpoint::Builder {
 public:
  // A builder with the default preset (the built-in relays, publishing to
  // the built-in pkarr relay, DNS lookup under the built-in origin; their
  // staging counterparts under VARN_FORCE_STAGING_RELAYS), pointed at a
  // self-hosted deployment by the environment (VARN_RELAYS, VARN_DNS_SERVER,
  // VARN_CA_FILE, ...): what every endpoint built with the defaults uses. A
  // malformed variable is an error that names it.
  static Result<Builder, config::ConfigError> from_env();

  Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;
  ~Builder();

  // None: `bind` draws a fresh key.
  Builder& secret_key(SecretKey key) &;
  Builder&& secret_key(SecretKey key) && { return std::move(secret_key(key)); }
  // The protocols this endpoint accepts connections for; none: it only dials.
  Builder& alpns(std::vector<std::string> protocols) &;
  Builder&& alpns(std::vector<std::string> protocols) && { return std::move(alpns(std::move(protocols))); }
  // Replaces the IP transports (by default IPv4 on 0.0.0.0, required, and
  // IPv6 on [::], not required, both on a port the system picks).
  Builder& ip_transports(std::vector<transports::IpConfig> configs) &;
  Builder&& ip_transports(std::vector<transports::IpConfig> configs) && {
    return std::move(ip_transports(std::move(configs)));
  }
  // Binds one socket on `addr` (required) that serves every destination of
  // its family, in place of that family's default transport.
  Builder& bind_addr(SocketAddr addr) &;
  Builder&& bind_addr(SocketAddr addr) && { return std::move(bind_addr(addr)); }
  Builder& transport_config(quic::TransportConfig config) &;
  Builder&& transport_config(quic::TransportConfig config) && { return std::move(transport_config(config)); }
  // `Disabled` drops the relays; `Custom` keeps those given.
  Builder& relay_mode(RelayMode mode) &;
  Builder&& relay_mode(RelayMode mode) && { return std::move(relay_mode(mode)); }
  Builder& relay_map(RelayMap map) &;
  Builder&& relay_map(RelayMap map) && { return std::move(relay_map(std::move(map))); }
  // These relays, each answering address discovery on the default port.
  Builder& relay_urls(std::vector<RelayUrl> urls) &;
  Builder&& relay_urls(std::vector<RelayUrl> urls) && { return std::move(relay_urls(std::move(urls))); }
  Builder& hooks(std::shared_ptr<EndpointHooks> hook) &;
  Builder&& hooks(std::shared_ptr<EndpointHooks> hook) && { return std::move(hooks(std::move(hook))); }
  // Addresses to announce as this endpoint's own besides the discovered ones.
  Builder& configured_addrs(std::vector<SocketAddr> addrs) &;
  Builder&& configured_addrs(std::vector<SocketAddr> addrs) && { return std::move(configured_addrs(std::move(addrs))); }
  // Null: the TLS library's standard provider.
  Builder& crypto_provider(std::shared_ptr<const quic::tls::CryptoProvider> provider) &;
  Builder&& crypto_provider(std::shared_ptr<const quic::tls::CryptoProvider> provider) && {
    return std::move(crypto_provider(std::move(provider)));
  }
  // Adds an address-lookup service, made when the endpoint is bound.
  Builder& address_lookup(std::shared_ptr<AddressLookupBuilder> builder) &;
  Builder&& address_lookup(std::shared_ptr<AddressLookupBuilder> builder) && {
    return std::move(address_lookup(std::move(builder)));
  }
  // The default preset with the relays, lookup services, name server and
  // trust roots of a self-hosted deployment where it names them.
  Builder& self_hosted(const config::SelfHostedConfig& config) &;
  Builder&& self_hosted(const config::SelfHostedConfig& config) && { return std::move(self_hosted(config)); }
  // Writes TLS secrets to the file named by SSLKEYLOGFILE.
  Builder& key_log(bool on) &;
  Builder&& key_log(bool on) && { return std::move(key_log(on)); }

  // Binds the sockets and starts the endpoint on the calling task's executor.
  boost::asio::awaitable<Result<Endpoint, BindError>> bind() &&;

  struct Options;

 private:
  std::unique_ptr<Options> options_;
};

// An outgoing connection whose handshake is under way; awaiting it gives the
// connection. Dropping it abandons the attempt.
class Connecting {
 public:
  Connecting(Connecting&&) noexcept;
  Connecting& operator=(Connecting&&) noexcept;
  ~Connecting();

  const EndpointId& remote_id() const;
  boost::asio::awaitable<Result<Connection, ConnectingError>> wait() &&;

  struct State;
  explicit Connecting(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace varn
