/*
 * Turns probe outcomes, latency tables and reports into log text, keeps the smallest latency per
 * relay for each probe kind, and folds each probe outcome into a `Report`. `apply_probe_report`
 * picks the variant's alternative. An HTTPS outcome only updates latency. A QAD outcome goes
 * through `apply_qad` with a `FamilyFields` that holds references to that family's report fields,
 * so one routine serves both IPv4 and IPv6. The latency maps are `std::map`s keyed by relay, so
 * every text rendering and every iteration follows relay order.
 */
#include "varn/src/net_report/report.hpp"

#include <chrono>
#include <utility>

#include "runtime/trace.hpp"

namespace varn::net_report {

namespace {

// Casts to whole nanoseconds, truncating any finer unit, and renders that count with the trace
// library's renderer.
std::string duration_text(Duration d) {
  return trace::detail::render_nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  // `bool` has no `to_string` member, so it gets its own branch; every other `T` used here must
  // provide one.
  if constexpr (std::is_same_v<T, bool>) {
    return *value ? "Some(true)" : "Some(false)";
  } else {
    return "Some(" + value->to_string() + ")";
  }
}

// Entries come out in key order, separated by ", "; an empty map gives "{}".
std::string map_text(const RelayLatencies::Map& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [relay, latency] : map) {
    if (!first) out += ", ";
    first = false;
    out += relay.as_str() + ": " + duration_text(latency);
  }
  return out + "}";
}

}  // namespace

std::string_view to_string(Probe probe) {
  switch (probe) {
    case Probe::Https: return "Https";
    case Probe::QadIpv4: return "QadIpv4";
    case Probe::QadIpv6: return "QadIpv6";
  }
  // Reached only for a value outside the three enumerators, such as one cast from an integer.
  return "?";
}

// These indices follow the order of `ProbeReport`'s alternatives (QadIpv4, QadIpv6, Https);
// reordering the variant changes this mapping without any compile error.
Probe probe_of(const ProbeReport& report) {
  switch (report.index()) {
    case 0: return Probe::QadIpv4;
    case 1: return Probe::QadIpv6;
    default: return Probe::Https;
  }
}

std::string to_string(const ProbeReport& report) {
  if (const auto* https = std::get_if<Https>(&report)) {
    return "Https(" + https->report.relay.as_str() + ", " + duration_text(https->report.latency) + ")";
  }
  // Past the HTTPS case the index is 0 or 1. For example, an IPv6 observation renders as
  // "QadIpv6(relay, latency, addr)".
  const QadProbeReport& qad =
      report.index() == 0 ? std::get<QadIpv4>(report).report : std::get<QadIpv6>(report).report;
  return std::string(to_string(probe_of(report))) + "(" + qad.relay.as_str() + ", " +
         duration_text(qad.latency) + ", " + qad.addr.to_string() + ")";
}

// `Https`, and any value outside the enumerators, falls through to `https_`.
RelayLatencies::Map& RelayLatencies::map_of(Probe kind) {
  switch (kind) {
    case Probe::QadIpv4: return ipv4_;
    case Probe::QadIpv6: return ipv6_;
    case Probe::Https: break;
  }
  return https_;
}

void RelayLatencies::update(const RelayUrl& relay, Duration latency, Probe kind) {
  Map& map = map_of(kind);
  // `try_emplace` inserts only when the relay is absent; otherwise only a strictly smaller latency
  // replaces the stored one. With 40ms stored, 30ms replaces it and 50ms leaves 40ms.
  auto [it, inserted] = map.try_emplace(relay, latency);
  if (!inserted && latency < it->second) it->second = latency;
}

void RelayLatencies::merge(const RelayLatencies& other) {
  // Because `update` keeps the minimum, the final values don't depend on which side already held
  // an entry.
  other.for_each([this](Probe kind, const RelayUrl& relay, Duration latency) { update(relay, latency, kind); });
}

std::optional<Duration> RelayLatencies::get(const RelayUrl& relay) const {
  std::optional<Duration> best;
  // For example, ipv4 30ms and https 45ms give 30ms. A relay absent from all three maps gives
  // none.
  for (const Map* map : {&ipv4_, &ipv6_, &https_}) {
    if (auto it = map->find(relay); it != map->end() && (!best || it->second < *best)) best = it->second;
  }
  return best;
}

void RelayLatencies::for_each(const std::function<void(Probe, const RelayUrl&, Duration)>& visit) const {
  for (const auto& [relay, latency] : https_) visit(Probe::Https, relay, latency);
  for (const auto& [relay, latency] : ipv4_) visit(Probe::QadIpv4, relay, latency);
  for (const auto& [relay, latency] : ipv6_) visit(Probe::QadIpv6, relay, latency);
}

std::string RelayLatencies::to_string() const {
  return "RelayLatencies { ipv4: " + map_text(ipv4_) + ", ipv6: " + map_text(ipv6_) +
         ", https: " + map_text(https_) + " }";
}

// For example, v4 false and v6 none give false; v4 false and v6 true give true.
std::optional<bool> Report::mapping_varies_by_dest() const {
  const auto& v4 = mapping_varies_by_dest_ipv4;
  const auto& v6 = mapping_varies_by_dest_ipv6;
  if (!v4) return v6;
  if (!v6) return v4;
  return *v4 || *v6;
}

std::string Report::to_string() const {
  std::string out = "Report { udp_v4: ";
  out += udp_v4 ? "true" : "false";
  out += ", udp_v6: ";
  out += udp_v6 ? "true" : "false";
  out += ", mapping_varies_by_dest_ipv4: " + optional_text(mapping_varies_by_dest_ipv4);
  out += ", mapping_varies_by_dest_ipv6: " + optional_text(mapping_varies_by_dest_ipv6);
  out += ", preferred_relay: " + optional_text(preferred_relay);
  out += ", relay_latency: " + relay_latency.to_string();
  out += ", global_v4: " + optional_text(global_v4);
  out += ", global_v6: " + optional_text(global_v6);
  out += ", captive_portal: " + optional_text(captive_portal);
  return out + " }";
}

std::string IfStateDetails::to_string() const {
  return std::string("IfStateDetails { have_v4: ") + (have_v4 ? "true" : "false") +
         ", have_v6: " + (have_v6 ? "true" : "false") + " }";
}

namespace {

// The address-observation rule of one family.
struct FamilyFields {
  Probe kind;
  // True for the IPv4 family; an observed address whose `is_v4()` differs from this is rejected.
  bool want_v4;
  // These three fields are references into the `Report`, so a `FamilyFields` must not outlive the
  // report it was built from.
  bool& udp;
  std::optional<SocketAddr>& global;
  std::optional<bool>& mapping_varies;
  // Prefix of the warning; the offending address text is appended to it.
  std::string_view wrong_family_text;
  std::string_view varies_text;
};

void apply_qad(Report& report, const QadProbeReport& qad, FamilyFields family) {
  // Latency is recorded before the family check, so an observation of the wrong family still
  // counts for latency.
  report.relay_latency.update(qad.relay, qad.latency, family.kind);
  if (qad.addr.is_v4() != family.want_v4) {
    VARN_WARN(kLogTarget, std::string(family.wrong_family_text) + qad.addr.to_string());
    return;
  }
  family.udp = true;
  // The first observed address becomes the public address and later ones never replace it.
  if (!family.global) {
    family.global = qad.addr;
  } else if (*family.global == qad.addr) {
    // A matching address sets false only when the value is unknown, so an earlier true is never
    // cleared. If relays see A, A, B, A, the value goes none→false→true and then stays true.
    if (!family.mapping_varies) family.mapping_varies = false;
  } else {
    family.mapping_varies = true;
    VARN_WARN(kLogTarget, std::string(family.varies_text));
  }
  VARN_TRACE(kLogTarget, "stored report", {"stored", family.global}, {"mapping_varies", family.mapping_varies},
             {"new", qad.addr});
}

}  // namespace

void apply_probe_report(Report& report, const ProbeReport& probe_report) {
  // The warning texts are passed per family so each log names the probe family that misbehaved.
  if (const auto* https = std::get_if<Https>(&probe_report)) {
    report.relay_latency.update(https->report.relay, https->report.latency, Probe::Https);
  } else if (const auto* v4 = std::get_if<QadIpv4>(&probe_report)) {
    apply_qad(report, v4->report,
              {Probe::QadIpv4, true, report.udp_v4, report.global_v4, report.mapping_varies_by_dest_ipv4,
               "received IPv6 address from IPv4 QAD: ", "IPv4 address detected by QAD varies by destination"});
  } else if (const auto* v6 = std::get_if<QadIpv6>(&probe_report)) {
    apply_qad(report, v6->report,
              {Probe::QadIpv6, false, report.udp_v6, report.global_v6, report.mapping_varies_by_dest_ipv6,
               "received IPv4 address from IPv6 QAD: ", "IPv6 address detected by QAD varies by destination"});
  }
}

}  // namespace varn::net_report
