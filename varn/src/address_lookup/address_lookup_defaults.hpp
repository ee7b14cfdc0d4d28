// The operator's address-lookup service: where endpoint records are served
// over DNS and where signed packets are published, in production and staging.
//
// The DNS service serves every published endpoint under its origin domain,
// so "_varn.<z-base-32 key>.<origin>" is where a resolver looks. The pkarr
// relay takes signed packets at "<relay URL>/<z-base-32 key>". Staging is
// chosen by the same switch as the staging relays.
#pragma once

#include <cstdint>
#include <string_view>

namespace varn::address_lookup {

// The provenance of items that came from DNS.
inline constexpr std::string_view kDnsProvenance = "dns";

inline constexpr std::string_view kProductionOriginDomain = "dns.varn.network";
inline constexpr std::string_view kStagingOriginDomain = "staging-dns.varn.network";

inline constexpr std::string_view kProductionPkarrRelayUrl = "https://dns.varn.network/pkarr";
inline constexpr std::string_view kStagingPkarrRelayUrl = "https://staging-dns.varn.network/pkarr";

// Seconds a resolver may cache a published TXT record.
inline constexpr std::uint32_t kDefaultPkarrTtl = 30;

constexpr std::string_view default_origin_domain(bool staging) {
  return staging ? kStagingOriginDomain : kProductionOriginDomain;
}

constexpr std::string_view default_pkarr_relay_url(bool staging) {
  return staging ? kStagingPkarrRelayUrl : kProductionPkarrRelayUrl;
}

}  // namespace varn::address_lookup
