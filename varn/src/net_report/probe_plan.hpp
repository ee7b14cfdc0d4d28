// ProbePlan: which HTTPS latency probes one net-report run starts, to which
// relays, after which delays.
//
// Without a last report, or after one without any latency, every relay gets
// one `Https` set of `kHttpsProbeAttempts` probes at 200, 300 and 400 ms
// (the attempt number times 100 ms after 200 ms), in relay-map order. A run
// that follows a report with latencies plans nothing: address discovery
// keeps those current. A kind that is not enabled is never planned.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.hpp"
#include "varn-relay/src/relay_map.hpp"
#include "varn/src/net_report/report.hpp"

namespace varn::net_report {

inline constexpr std::size_t kHttpsProbeAttempts = 3;
inline constexpr Duration kHttpsProbeFirstDelay = std::chrono::milliseconds(200);
inline constexpr Duration kHttpsProbeDelayStep = std::chrono::milliseconds(100);

struct PlannedProbe {
  Duration delay{};
  std::shared_ptr<const RelayConfig> relay;
};

struct ProbeSet {
  Probe kind = Probe::Https;
  std::vector<PlannedProbe> probes;
};

struct ProbePlan {
  std::vector<ProbeSet> sets;

  bool empty() const { return sets.empty(); }
  // The multi-line form for the "probe plan" log.
  std::string to_string() const;
};

ProbePlan build_probe_plan(const RelayMap& relay_map, const std::optional<Report>& last,
                           const std::set<Probe>& enabled);

}  // namespace varn::net_report
