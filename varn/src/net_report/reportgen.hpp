// The reportgen actor: the task that one net-report run starts to measure
// HTTPS latency to the relays and to look for a captive portal, reporting
// each outcome to the run as it arrives.
//
// It builds the probe plan (probe_plan.hpp), starts one task per planned
// probe (its delay and work bounded together by `kProbeTimeout`), and,
// when the run has no last report, a captive-portal task that waits
// `kCaptivePortalDelay` and then checks within `kCaptivePortalTimeout`.
// Every probe outcome goes to the run as a `RegularMessage`, the portal's
// answer as one `CaptivePortalMessage`. The channel closes when the actor
// ends: when its tasks are done, after `kReportgenTimeout`, when the run's
// cancellation token fires, or when its handle is dropped or stopped, which
// stops every task it started.
//
//   start ──▶ plan ──▶ probes (+ portal) ──▶ forward each outcome ──▶ end
//                                     (any time: timeout / cancel / drop)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/relay_map.hpp"
#include "varn/src/net_report/http_probe.hpp"
#include "varn/src/net_report/probe_errors.hpp"
#include "varn/src/net_report/report.hpp"

namespace varn::net_report {

// The capacity of the channel from the actor to its run.
inline constexpr std::size_t kReportgenChannelCapacity = 32;
// The longest the actor runs.
inline constexpr Duration kReportgenTimeout = std::chrono::seconds(5);
// The bound of one probe, its delay included.
inline constexpr Duration kProbeTimeout = std::chrono::seconds(3);
inline constexpr Duration kCaptivePortalDelay = std::chrono::milliseconds(200);
inline constexpr Duration kCaptivePortalTimeout = std::chrono::seconds(2);

// The outcome of one probe.
struct RegularMessage {
  Result<ProbeReport, ProbesError> result;
};

// The captive-portal answer; none when the check failed, timed out or was
// cancelled.
struct CaptivePortalMessage {
  std::optional<bool> found;
};

using ReportgenMessage = std::variant<RegularMessage, CaptivePortalMessage>;

struct ReportgenInputs {
  // The run's last report after its full-run decision; none plans HTTPS
  // probes and the captive-portal check.
  std::optional<Report> last;
  RelayMap relay_map;
  IfStateDetails if_state;
  std::shared_ptr<DnsResolver> resolver;
  std::shared_ptr<const ProbeHttpClient> http;
  std::set<Probe> enabled;
  CancellationToken cancel;
  // Where the captive-portal check sends its plain HTTP request.
  std::uint16_t captive_portal_port = kCaptivePortalPort;
};

// Owns the running actor: destroying it (or `stop`) stops the actor and
// every task it started. The run's receiver then sees the channel end.
class ReportgenHandle {
 public:
  ReportgenHandle() = default;
  explicit ReportgenHandle(JoinHandle<void> task) : task_(std::move(task)) {}

  void stop() { task_.abort(); }
  bool is_finished() const { return !task_.valid() || task_.is_finished(); }

 private:
  JoinHandle<void> task_;
};

ReportgenHandle start_reportgen(const boost::asio::any_io_executor& executor, ReportgenInputs inputs,
                                mpsc::Sender<ReportgenMessage> sender);

}  // namespace varn::net_report
