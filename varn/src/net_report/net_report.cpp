/*
 * Runs one net-report pass and holds the pure decisions around it: when a run is full, when its
 * reports suffice, and which relay a finished report prefers. `get_report` starts the reportgen
 * actor before awaiting the QAD phase, so both probe at the same time. It then waits on the QAD
 * update streams and the actor's channel until the reports suffice or the channel closes.
 * `finish_report` then updates the history that the next run reads.
 */
#include "varn/src/net_report/net_report.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/select.hpp"
#include "runtime/trace.hpp"
#include "varn/src/net_report/reportgen.hpp"

namespace varn::net_report {

namespace asio = boost::asio;

// The holder is destroyed on return, so the receiver's stream has already ended and the collecting
// loop switches its branch off on the first wait.
QadUpdates ended_qad_updates() {
  auto [holder, updates] = watch::channel<std::optional<QadProbeReport>>(std::nullopt);
  return std::move(updates);
}

// Enough reports, by the run's kind and the families it has:
//
//   do_full  have_v4  have_v6  enough when
//   true     false    any      have_v6 and IPv6 count >= 2
//   true     true     true     (IPv4 >= 2 and IPv6 >= 1) or (IPv6 >= 2 and IPv4 >= 1)
//   true     true     false    IPv4 count >= 2
//   false    false    any      have_v6 and IPv6 count >= 1
//   false    true     true     IPv4 >= 1 and IPv6 >= 1
//   false    true     false    IPv4 count >= 1
//
// and otherwise when every relay has an HTTPS latency.
bool enough_reports(const Report& report, std::size_t relay_count, bool do_full, IfStateDetails if_state) {
  const std::size_t v4 = report.relay_latency.ipv4().size();
  const std::size_t v6 = report.relay_latency.ipv6().size();
  const std::size_t https = report.relay_latency.https().size();
  bool by_family;
  if (do_full) {
    if (!if_state.have_v4) {
      by_family = if_state.have_v6 && v6 >= 2;
    } else if (if_state.have_v6) {
      // In a full run with both families, 2 IPv4 and 0 IPv6 reports are not enough, while 2 and 1
      // are.
      by_family = (v4 >= 2 && v6 >= 1) || (v6 >= 2 && v4 >= 1);
    } else {
      by_family = v4 >= 2;
    }
  } else {
    if (!if_state.have_v4) {
      by_family = if_state.have_v6 && v6 >= 1;
    } else if (if_state.have_v6) {
      by_family = v4 >= 1 && v6 >= 1;
    } else {
      by_family = v4 >= 1;
    }
  }
  // With an empty relay map the HTTPS fallback holds at once, since any count is at least zero.
  return by_family || https >= relay_count;
}

bool full_by_schedule(bool force_full, bool next_full, Instant last_full, Instant now) {
  return force_full || next_full || now - last_full > kFullReportInterval;
}

bool full_after_captive_portal(const std::optional<Report>& last) {
  // Only a captive-portal field equal to true counts, and no last report never asks for a full
  // run.
  return last && !last->has_udp() && last->captive_portal == true;
}

void finish_report(Report& report, ReportHistory& history, Instant now) {
  std::optional<RelayUrl> prev_relay;
  if (history.last) {
    prev_relay = history.last->preferred_relay;
    // Flags this run left unset keep the last report's finding.
    if (!report.mapping_varies_by_dest_ipv4) {
      report.mapping_varies_by_dest_ipv4 = history.last->mapping_varies_by_dest_ipv4;
    }
    if (!report.mapping_varies_by_dest_ipv6) {
      report.mapping_varies_by_dest_ipv6 = history.last->mapping_varies_by_dest_ipv6;
    }
  }

  // Holds the window's latencies merged with this report's; the preferred relay is chosen by
  // these.
  RelayLatencies best_recent;
  std::vector<Instant> expired;
  for (const auto& [at, old] : history.prev) {
    if (now - at > kHistoryWindow) {
      // Expired instants are erased after the loop so the map is not changed while it is iterated.
      expired.push_back(at);
    } else {
      best_recent.merge(old.relay_latency);
    }
  }
  best_recent.merge(report.relay_latency);
  for (const Instant at : expired) history.prev.erase(at);

  Duration best_any = Duration::zero();
  Duration prev_relay_current = Duration::zero();
  // The previous relay's current latency is the one of the last kind that
  // has it, in iteration order.
  report.relay_latency.for_each([&](Probe, const RelayUrl& relay, Duration latency) {
    if (prev_relay && relay == *prev_relay) prev_relay_current = latency;
    // The first relay with a recent latency is taken even though best_any starts at zero; a later
    // one replaces it only when strictly lower, so ties keep the earlier relay.
    if (auto best = best_recent.get(relay); best && (!report.preferred_relay || *best < best_any)) {
      report.preferred_relay = relay;
      best_any = *best;
    }
  });

  // The previous relay stays unless the new best is at most two thirds of its current latency: a
  // current 90 ms gives a bar of 60 ms, so a best of 70 ms keeps it and 55 ms switches. Without a
  // current latency it is not kept.
  if (prev_relay && report.preferred_relay != prev_relay && prev_relay_current != Duration::zero() &&
      best_any > prev_relay_current / 3 * 2) {
    report.preferred_relay = prev_relay;
  }

  history.prev.insert_or_assign(now, report);
  history.last = report;
}

namespace {

// A select branch that may be switched off: off, it is never ready.
template <class B>
class OptionalBranch {
 public:
  using Output = typename B::Output;
  explicit OptionalBranch(std::optional<B> branch) : branch_(std::move(branch)) {}

  std::optional<Output> poll() {
    if (!branch_) return std::nullopt;
    return branch_->poll();
  }
  auto arm(const std::shared_ptr<detail::Waiter>& waiter, const asio::any_io_executor& executor) {
    using Guard = decltype(branch_->arm(waiter, executor));
    std::optional<Guard> guard;
    // An off branch registers nothing with the waiter, so it can never wake the select.
    if (branch_) guard.emplace(branch_->arm(waiter, executor));
    return guard;
  }

 private:
  std::optional<B> branch_;
};

template <class T>
OptionalBranch<watch::ChangedBranch<T>> changed_if(bool on, watch::Receiver<T>& receiver) {
  if (!on) return OptionalBranch<watch::ChangedBranch<T>>(std::nullopt);
  return OptionalBranch<watch::ChangedBranch<T>>(on::changed(receiver));
}

}  // namespace

NetReportClient::NetReportClient(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  http_ = std::make_shared<const ProbeHttpClient>(options_.tls);
  // HTTPS is always enabled; each QAD kind only when a phase is configured and probes that family.
  enabled_.insert(Probe::Https);
  if (options_.qad && options_.qad->probes_ipv4()) enabled_.insert(Probe::QadIpv4);
  if (options_.qad && options_.qad->probes_ipv6()) enabled_.insert(Probe::QadIpv6);
  // next_full_ starts true, so the first run is full whatever this instant is.
  last_full_ = now();
}

asio::awaitable<Report> NetReportClient::get_report(IfStateDetails if_state, bool force_full,
                                                    CancellationToken cancel) {
  const Instant start = now();
  const Instant start_clock = Clock::now();
  bool do_full = full_by_schedule(force_full, next_full_, last_full_, start);
  VARN_DEBUG(kLogTarget, "net_report starting", {"do_full", do_full});
  if (!do_full && full_after_captive_portal(history_.last)) do_full = true;
  if (do_full) {
    // With no last report the plan schedules HTTPS probes and the captive-portal check, and
    // finishing has no previous relay or flags to carry over.
    history_.last.reset();
    next_full_ = false;
    last_full_ = start;
    reports_full_.fetch_add(1, std::memory_order_relaxed);
  }
  reports_.fetch_add(1, std::memory_order_relaxed);

  const std::size_t relay_count = options_.relay_map.len();
  Report report;
  auto [sender, receiver] = mpsc::channel<ReportgenMessage>(kReportgenChannelCapacity);
  ReportgenInputs inputs{history_.last,      options_.relay_map, if_state, options_.resolver, http_,
                         enabled_,           cancel,             options_.captive_portal_port};
  // Until the loop below reads them, the actor's messages wait in the channel, bounded by
  // kReportgenChannelCapacity.
  ReportgenHandle reportgen = start_reportgen(executor_, std::move(inputs), std::move(sender));

  if (options_.qad) {
    // The phase may stop after min(relay_count, kEnoughQadRelays) observations: 2 with two relays,
    // 3 with five.
    auto phase = options_.qad->run(if_state, std::min(relay_count, kEnoughQadRelays), do_full, cancel);
    const std::vector<ProbeReport> qad_reports = co_await std::move(phase);
    for (const ProbeReport& qad_report : qad_reports) apply_probe_report(report, qad_report);
  }

  // When QAD alone suffices, the actor's channel is never read, so no HTTPS latency or
  // captive-portal result from it enters this report.
  if (enough_reports(report, relay_count, do_full, if_state)) {
    VARN_TRACE(kLogTarget, "have enough probe reports, aborting further probes");
    reportgen.stop();
  } else {
    QadUpdates v4 = options_.qad ? options_.qad->updates_v4() : ended_qad_updates();
    QadUpdates v6 = options_.qad ? options_.qad->updates_v6() : ended_qad_updates();
    bool v4_open = true;
    bool v6_open = true;
    for (bool collecting = true; collecting;) {
      auto event = co_await select_biased(changed_if(v4_open, v4), changed_if(v6_open, v6), on::recv(receiver));
      switch (event.index()) {
        case 0:
          // An empty result means the stream ended; clearing the flag leaves it out of later
          // waits. A change to no observation is ignored.
          if (!std::get<0>(event)) {
            v4_open = false;
          } else if (auto update = v4.value()) {
            VARN_TRACE(kLogTarget, "new report from QAD V4");
            apply_probe_report(report, QadIpv4{*update});
          }
          break;
        case 1:
          if (!std::get<1>(event)) {
            v6_open = false;
          } else if (auto update = v6.value()) {
            VARN_TRACE(kLogTarget, "new report from QAD V6");
            apply_probe_report(report, QadIpv6{*update});
          }
          break;
        default: {
          auto& message = std::get<2>(event);
          // An empty message means the channel closed because the actor ended.
          if (!message) {
            collecting = false;
            break;
          }
          if (auto* regular = std::get_if<RegularMessage>(&*message)) {
            if (!regular->result) {
              VARN_TRACE(kLogTarget, "probe failed: " + regular->result.error().to_string(),
                         {"error", regular->result.error().alternate()});
              // This break leaves only the switch, so collecting goes on after a failed probe.
              break;
            }
            apply_probe_report(report, *regular->result);
            if (enough_reports(report, relay_count, do_full, if_state)) {
              VARN_TRACE(kLogTarget, "have enough probe reports, aborting further probes");
              reportgen.stop();
              collecting = false;
            }
          } else {
            report.captive_portal = std::get<CaptivePortalMessage>(*message).found;
          }
          break;
        }
      }
    }
  }

  // Finishing always runs with whatever was collected, which is how a run never fails.
  finish_report(report, history_, now());
  VARN_DEBUG(kLogTarget, "net_report generated", {"report", report}, {"duration", Clock::now() - start_clock});
  co_return report;
}

}  // namespace varn::net_report
