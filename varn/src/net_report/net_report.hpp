// NetReportClient: measures the local network on behalf of the socket
// layer, one `Report` per run, and chooses the preferred (home) relay.
//
// A run (`get_report`) starts the reportgen actor (reportgen.hpp: HTTPS
// latency and the captive-portal check), runs the address-discovery (QAD)
// phase through the `QadPhase` seam, then collects the actor's messages and
// the kept QAD connections' address updates until the reports suffice
// (`enough_reports`) or the actor ends. Finishing (`finish_report`) merges
// the reports of the last `kHistoryWindow` to pick the relay with the best
// recent latency, and keeps the previous relay unless the new one is at
// least a third faster (hysteresis).
//
// A run is full on the client's first run, when forced, when more than
// `kFullReportInterval` passed since the last full run, or when the last
// report had no UDP but a captive portal. A full run forgets the last report,
// so it plans HTTPS probes and the captive-portal check and keeps the
// previous relay by no hysteresis.
//
// Runs never overlap: the caller (the socket actor) awaits one before it
// starts the next, and the client must outlive the run. A run never fails:
// failed, timed-out or cancelled probes leave their fields at the defaults.
// Probe failures are logged at trace level.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/cancellation.hpp"
#include "runtime/clock.hpp"
#include "runtime/watch.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn-relay/src/relay_map.hpp"
#include "varn/src/net_report/http_probe.hpp"
#include "varn/src/net_report/report.hpp"

namespace varn::net_report {

// Reports older than this leave the history, and a run is full when the last
// full run is older than this.
inline constexpr Duration kHistoryWindow = std::chrono::seconds(300);
inline constexpr Duration kFullReportInterval = std::chrono::seconds(300);
// The QAD phase may stop once this many relays (or all, when fewer) answered.
inline constexpr std::size_t kEnoughQadRelays = 3;

// The address updates of one kept QAD connection: the latest observation
// as an observable value (none until the first). A receiver whose holder is
// gone is a stream that has ended.
using QadUpdates = watch::Receiver<std::optional<QadProbeReport>>;

// A stream that has ended already: for a family without a kept connection.
QadUpdates ended_qad_updates();

// The QUIC address-discovery phase of a run, provided by the socket layer.
// It owns the kept connections (at most one per family) between runs.
class QadPhase {
 public:
  virtual ~QadPhase() = default;

  // The families it probes; each enables its probe kind.
  virtual bool probes_ipv4() const = 0;
  virtual bool probes_ipv6() const = 0;

  // Runs the phase to its end and returns its observations (`QadIpv4` and
  // `QadIpv6` only). `enough` is the number of observations after which it
  // may stop; a full run closes the kept connections and probes afresh. It
  // ends early when `cancel` fires. Must not throw.
  virtual boost::asio::awaitable<std::vector<ProbeReport>> run(IfStateDetails if_state, std::size_t enough,
                                                               bool do_full, CancellationToken cancel) = 0;

  // The changes of the kept connection's observation after this call; an
  // ended stream when the family has no kept connection.
  virtual QadUpdates updates_v4() = 0;
  virtual QadUpdates updates_v6() = 0;
};

// What finishing remembers between runs.
struct ReportHistory {
  // The most recent finished report.
  std::optional<Report> last;
  // Finished reports by their finish instant.
  std::map<Instant, Report> prev;
};

// Whether the reports in `report` suffice for this run (see the table in
// net_report.cpp), given the relay count read at the start of the run.
bool enough_reports(const Report& report, std::size_t relay_count, bool do_full, IfStateDetails if_state);

// Whether a run is full by request or schedule: forced, requested by the
// client, or the last full run more than `kFullReportInterval` before `now`.
bool full_by_schedule(bool force_full, bool next_full, Instant last_full, Instant now);
// Whether the last report asks for a full run: no UDP, and a captive portal.
bool full_after_captive_portal(const std::optional<Report>& last);

// Finishes `report` at `now`: copies the mapping-variation flags it lacks
// from the last report, chooses its preferred relay from the best latencies
// of the history window (dropping older reports) with hysteresis towards
// the last report's preferred relay, and records it as the last report and
// in the history.
void finish_report(Report& report, ReportHistory& history, Instant now);

class NetReportClient {
 public:
  struct Options {
    RelayMap relay_map;
    std::shared_ptr<DnsResolver> resolver;
    // Null: the system's trust store.
    std::shared_ptr<TlsClientConfig> tls;
    // Null: no address discovery; reports then carry no QAD data.
    std::shared_ptr<QadPhase> qad;
    // The clock of the full-run schedule and the history; the runtime's by
    // default.
    std::function<Instant()> now;
    // Where the captive-portal check connects.
    std::uint16_t captive_portal_port = kCaptivePortalPort;
  };

  NetReportClient(boost::asio::any_io_executor executor, Options options);
  NetReportClient(const NetReportClient&) = delete;
  NetReportClient& operator=(const NetReportClient&) = delete;

  // One run; see above. `cancel` ends the QAD phase and the reportgen
  // actor; the run then finishes with what it has.
  boost::asio::awaitable<Report> get_report(IfStateDetails if_state, bool force_full, CancellationToken cancel);

  // Runs started, and full runs.
  std::uint64_t reports() const { return reports_.load(std::memory_order_relaxed); }
  std::uint64_t reports_full() const { return reports_full_.load(std::memory_order_relaxed); }
  // The most recent finished report. Read between runs.
  const std::optional<Report>& last() const { return history_.last; }
  const std::set<Probe>& enabled_probes() const { return enabled_; }

 private:
  Instant now() const { return options_.now ? options_.now() : Clock::now(); }

  boost::asio::any_io_executor executor_;
  Options options_;
  std::shared_ptr<const ProbeHttpClient> http_;
  std::set<Probe> enabled_;
  ReportHistory history_;
  bool next_full_ = true;
  Instant last_full_;
  std::atomic<std::uint64_t> reports_{0};
  std::atomic<std::uint64_t> reports_full_{0};
};

}  // namespace varn::net_report
