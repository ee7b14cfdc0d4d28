// Report: what one net-report run learnt about the local network, and the
// probe outcomes it is built from.
//
// A `Report` says whether UDP over IPv4 and IPv6 reached the relays, the
// public address and port that relays saw (the first one per family), whether
// relays disagreed about it, the latency to every relay per probe kind,
// whether plain HTTP is intercepted by a captive portal, and the preferred
// (home) relay.
//
// `RelayLatencies` keeps, per probe kind, at most one latency per relay: the
// smallest seen. Iteration visits the `https` map first, then `ipv4`, then
// `ipv6`, each in relay order; the choice of the preferred relay depends on
// that order.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/clock.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn::net_report {

inline constexpr std::string_view kLogTarget = "varn::net_report";

// The kind of a probe.
enum class Probe { Https, QadIpv4, QadIpv6 };

// "Https", "QadIpv4", "QadIpv6".
std::string_view to_string(Probe probe);

// One QUIC address-discovery observation: the relay that saw this endpoint
// at `addr`, with the round-trip time of that connection.
struct QadProbeReport {
  RelayUrl relay;
  Duration latency{};
  SocketAddr addr;

  friend bool operator==(const QadProbeReport&, const QadProbeReport&) = default;
};

// One HTTPS latency measurement to a relay.
struct HttpsProbeReport {
  RelayUrl relay;
  Duration latency{};

  friend bool operator==(const HttpsProbeReport&, const HttpsProbeReport&) = default;
};

struct QadIpv4 {
  QadProbeReport report;
  friend bool operator==(const QadIpv4&, const QadIpv4&) = default;
};
struct QadIpv6 {
  QadProbeReport report;
  friend bool operator==(const QadIpv6&, const QadIpv6&) = default;
};
struct Https {
  HttpsProbeReport report;
  friend bool operator==(const Https&, const Https&) = default;
};

// The outcome of one successful probe.
using ProbeReport = std::variant<QadIpv4, QadIpv6, Https>;

Probe probe_of(const ProbeReport& report);
std::string to_string(const ProbeReport& report);

class RelayLatencies {
 public:
  using Map = std::map<RelayUrl, Duration>;

  // Stores `latency` for `relay` under `kind` unless a smaller or equal one
  // is already stored.
  void update(const RelayUrl& relay, Duration latency, Probe kind);
  // Updates with every entry of `other`: its https, then ipv4, then ipv6 map.
  void merge(const RelayLatencies& other);
  // The smallest latency of `relay` over all kinds; none without an entry.
  std::optional<Duration> get(const RelayUrl& relay) const;
  bool is_empty() const { return ipv4_.empty() && ipv6_.empty() && https_.empty(); }

  // Every entry as (kind, relay, latency): https, then ipv4, then ipv6.
  void for_each(const std::function<void(Probe, const RelayUrl&, Duration)>& visit) const;

  const Map& ipv4() const { return ipv4_; }
  const Map& ipv6() const { return ipv6_; }
  const Map& https() const { return https_; }

  std::string to_string() const;

  friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;

 private:
  Map& map_of(Probe kind);

  Map ipv4_;
  Map ipv6_;
  Map https_;
};

struct Report {
  bool udp_v4 = false;
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<RelayUrl> preferred_relay;
  RelayLatencies relay_latency;
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  // None: not checked or no answer.
  std::optional<bool> captive_portal;

  bool has_udp() const { return udp_v4 || udp_v6; }
  // None when neither family knows; the known one when only one does;
  // otherwise whether either varies.
  std::optional<bool> mapping_varies_by_dest() const;

  // One line, every field named, for logs.
  std::string to_string() const;

  friend bool operator==(const Report&, const Report&) = default;
};

// The caller's view of the local interfaces for one run.
struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;

  std::string to_string() const;
  friend bool operator==(const IfStateDetails&, const IfStateDetails&) = default;
};

// Adds one probe outcome to `report`: its latency always; for an address
// observation of the right family also reachability, the public address and
// whether it varies between relays. An observation of the wrong family is
// logged as a warning and counts for latency only.
void apply_probe_report(Report& report, const ProbeReport& probe_report);

}  // namespace varn::net_report
