/*
 * Builds a run's HTTPS probe plan from the relay map and the last report, and renders a plan as
 * the indented text of the probe-plan log.
 */
#include "varn/src/net_report/probe_plan.hpp"

#include "runtime/trace.hpp"

namespace varn::net_report {

std::string ProbePlan::to_string() const {
  std::string out = "ProbePlan {\n";
  for (const ProbeSet& set : sets) {
    out += "    ProbeSet(\"";
    out += net_report::to_string(set.kind);
    out += "\") {\n";
    for (const PlannedProbe& probe : set.probes) {
      out += "        ";
      out += trace::to_text(probe.delay);
      out += " to ";
      // A planned probe without a relay prints as "?".
      out += probe.relay ? probe.relay->url.as_str() : std::string("?");
      out += ",\n";
    }
    out += "    }\n";
  }
  out += "}";
  return out;
}

ProbePlan build_probe_plan(const RelayMap& relay_map, const std::optional<Report>& last,
                           const std::set<Probe>& enabled) {
  ProbePlan plan;
  // Any latency of any kind in the last report suppresses the whole plan.
  if (last && !last->relay_latency.is_empty()) return plan;
  if (!enabled.contains(Probe::Https)) return plan;
  for (const auto& relay : relay_map.relays()) {
    ProbeSet set{Probe::Https, {}};
    for (std::size_t attempt = 0; attempt < kHttpsProbeAttempts; ++attempt) {
      // Attempts 0, 1 and 2 give delays of 200, 300 and 400 ms.
      set.probes.push_back({kHttpsProbeFirstDelay + kHttpsProbeDelayStep * static_cast<int>(attempt), relay});
    }
    if (!set.probes.empty()) plan.sets.push_back(std::move(set));
  }
  return plan;
}

}  // namespace varn::net_report
