// PkarrPublisher: the address-lookup service that makes an endpoint
// findable by publishing its record, signed with its key, to a pkarr relay,
// whose DNS service then serves it under its origin domain.
//
// `publish` only filters the addresses (relay URLs alone by default, so no
// direct address is made public) and stores the endpoint info in an
// observable value; it never blocks. The publisher's one task does the
// rest, following `PublishSchedule`: it publishes new information at once
// (information that changes while a publication is in flight goes out right
// after it), republishes unchanged information every `republish_interval`,
// and after a failure retries after 1 s, then 2 s, 3 s, ... Failures never
// stop the task; they are logged as warnings ("Failed to publish to pkarr"
// with `err`, `url`, `retry_after`, `failed_attempts`).
//
// The publisher owns its task: destroying it stops publishing at once. The
// service does not resolve.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "runtime/watch.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/address_lookup/addr_filter.hpp"
#include "varn/src/address_lookup/address_lookup_defaults.hpp"
#include "varn/src/address_lookup/address_lookup.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_relay_error.hpp"
#include "varn/src/address_lookup/signed_packet.hpp"

namespace varn::address_lookup {

inline constexpr std::chrono::seconds kDefaultRepublishInterval{300};

// Where the publishing task sends a packet: the relay client, or a test's
// stand-in. Called from the task only, one packet at a time.
using PacketSink = std::function<boost::asio::awaitable<Result<void, PkarrRelayError>>(SignedPacket)>;

struct PublishSettings {
  std::uint32_t ttl = kDefaultPkarrTtl;
  Duration republish_interval = kDefaultRepublishInterval;
  // For the log only: where the sink publishes.
  std::string relay_url;
};

// The publishing task: follows `infos` until its holder is gone, signing
// with `key` and publishing through `sink` on the schedule above.
boost::asio::awaitable<void> publish_task(watch::Receiver<std::optional<EndpointInfo>> infos,
                                          SecretKey key, PublishSettings settings, PacketSink sink);

class PkarrPublisher final : public AddressLookup {
 public:
  // Starts the publishing task on `executor`.
  PkarrPublisher(SecretKey key, AddrFilter filter, PublishSettings settings, PacketSink sink,
                 const boost::asio::any_io_executor& executor);

  const EndpointId& endpoint_id() const { return endpoint_id_; }

  void publish(const EndpointData& data) override;

 private:
  using Channel = std::pair<watch::Sender<std::optional<EndpointInfo>>,
                            watch::Receiver<std::optional<EndpointInfo>>>;
  PkarrPublisher(SecretKey key, AddrFilter filter, PublishSettings settings, PacketSink sink,
                 const boost::asio::any_io_executor& executor, Channel channel);

  EndpointId endpoint_id_;
  AddrFilter filter_;
  watch::Sender<std::optional<EndpointInfo>> watchable_;
  JoinHandle<void> task_;
};

class PkarrPublisherBuilder {
 public:
  // Publishes to the production relay, records living `kDefaultPkarrTtl`,
  // republished every `kDefaultRepublishInterval`, relay URLs only, host
  // names through the system's resolver, HTTPS checked against the
  // system's trust store.
  PkarrPublisherBuilder();

  PkarrPublisherBuilder& pkarr_relay(std::string url) {
    pkarr_relay_ = std::move(url);
    return *this;
  }
  PkarrPublisherBuilder& ttl(std::uint32_t seconds) {
    settings_.ttl = seconds;
    return *this;
  }
  PkarrPublisherBuilder& republish_interval(Duration interval) {
    settings_.republish_interval = interval;
    return *this;
  }
  PkarrPublisherBuilder& filter(AddrFilter filter) {
    filter_ = std::move(filter);
    return *this;
  }
  PkarrPublisherBuilder& dns_resolver(DnsResolver resolver) {
    dns_resolver_ = std::move(resolver);
    return *this;
  }
  PkarrPublisherBuilder& tls_client_config(TlsClientConfig config) {
    tls_client_config_ = std::move(config);
    return *this;
  }

  // Logs "creating pkarr publisher that publishes to <url>" and starts the
  // task.
  PkarrPublisher build(const SecretKey& key, const boost::asio::any_io_executor& executor) const;

 private:
  std::string pkarr_relay_;
  PublishSettings settings_;
  AddrFilter filter_;
  std::optional<DnsResolver> dns_resolver_;
  TlsClientConfig tls_client_config_;
};

}  // namespace varn::address_lookup
