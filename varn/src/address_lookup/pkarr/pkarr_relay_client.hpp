// PkarrRelayClient: sends signed packets to a pkarr relay over HTTP.
//
// One publication is one HTTP/1.1 PUT to the relay URL with one path
// segment added, the packet's public key in z-base-32; the body is the
// packet without its key (signature, timestamp, DNS message: 72 + n bytes).
// A 2xx status is success and its body is not read. Each publication opens
// its own connection and is bounded by `kRequestTimeout` as a whole.
//
// "https" URLs are checked against the configured roots (the system's trust
// store unless a root file is given), the certificate naming the URL's host;
// "http" is for relays on the local machine and tests. Host names are looked
// up through the given resolver, or the system's when there is none.
//
// Thread-safe: `publish` may run from several tasks at once. A client whose
// TLS roots cannot be loaded logs "failed to create request client" and
// fails every HTTPS publication with `HttpSend`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_relay_error.hpp"
#include "varn/src/address_lookup/signed_packet.hpp"

namespace varn::address_lookup {

class PkarrRelayClient {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{30};

  PkarrRelayClient(std::string relay_url, TlsClientConfig tls_config,
                   std::optional<DnsResolver> dns_resolver = std::nullopt);

  const std::string& relay_url() const { return relay_url_; }

  // Where a packet of `key` is published: the relay URL with the key's
  // z-base-32 form as one more path segment (a trailing slash gives no
  // empty segment). `InvalidRelayUrl` unless the URL is an absolute http or
  // https URL with a host.
  static Result<std::string, PkarrRelayError> publish_url(std::string_view relay_url,
                                                          const PublicKey& key);

  // The client must outlive the call.
  boost::asio::awaitable<Result<void, PkarrRelayError>> publish(SignedPacket packet) const;

  struct Shared;

 private:
  std::string relay_url_;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace varn::address_lookup
