/*
 * Runs one reportgen actor. It builds the probe plan, spawns one task per planned probe and, when
 * there is no last report, a captive-portal task. It then forwards each finished task's message
 * down the channel. A probe runs as `probe_body` (optional delay, then an HTTPS latency
 * measurement) inside `run_probe`, which bounds it by `kProbeTimeout` and turns expiry into a
 * Timeout error. `actor_body` counts regular outcomes and may cancel the portal check once all of
 * them are in. `run_actor` bounds everything by `kReportgenTimeout` and then closes the sender.
 */
#include "varn/src/net_report/reportgen.hpp"

#include <random>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/select.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"
#include "varn/src/net_report/probe_plan.hpp"

namespace varn::net_report {

namespace asio = boost::asio;

namespace {

// `bound` must be at least 1, and the one caller checks for an empty list first. With bound 3 the
// result is 0, 1 or 2. Each thread seeds its own generator once.
std::size_t random_below(std::size_t bound) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

// Sleeps the planned delay (skipped when zero), then measures HTTPS latency. A failure is wrapped
// as an Https `ProbeError` inside a ProbeFailure `ProbesError`.
asio::awaitable<Result<ProbeReport, ProbesError>> probe_body(Probe kind, PlannedProbe probe,
                                                             std::shared_ptr<const ProbeHttpClient> http,
                                                             std::shared_ptr<DnsResolver> resolver) {
  const RelayUrl relay = probe.relay->url;
  if (probe.delay != Duration::zero()) {
    VARN_TRACE(kLogTarget, "delaying probe", {"delay", probe.delay});
    co_await sleep(probe.delay);
  }
  VARN_DEBUG(kLogTarget, "starting probe", {"proto", to_string(kind)}, {"delay", probe.delay},
             {"relay", relay.as_str()});
  auto measured = co_await http->measure_https_latency(relay, resolver);
  VARN_DEBUG(kLogTarget, "probe finished", {"relay", relay.as_str()}, {"ok", measured.has_value()});
  if (!measured) {
    ProbeError cause = ProbeError(ProbeErrorKind::Https).caused_by(std::move(measured).error());
    co_return fail(ProbesError(ProbesErrorKind::ProbeFailure).caused_by(std::move(cause)));
  }
  ProbeReport report = Https{HttpsProbeReport{relay, *measured}};
  co_return report;
}

asio::awaitable<ReportgenMessage> run_probe(Probe kind, PlannedProbe probe,
                                            std::shared_ptr<const ProbeHttpClient> http,
                                            std::shared_ptr<DnsResolver> resolver) {
  // The delay runs inside `body`, so `kProbeTimeout` covers the delay plus the measurement. A 1 s
  // delay leaves 2 s for the request.
  auto body = probe_body(kind, std::move(probe), std::move(http), std::move(resolver));
  auto bounded = co_await timeout(kProbeTimeout, std::move(body));
  // Even on expiry the probe yields a `RegularMessage`, so the actor's outstanding count still
  // drops.
  if (!bounded) {
    Result<ProbeReport, ProbesError> timed_out = fail(ProbesError(ProbesErrorKind::Timeout));
    co_return RegularMessage{std::move(timed_out)};
  }
  co_return RegularMessage{std::move(*bounded)};
}

// The captive-portal check on a relay picked at random.
asio::awaitable<std::optional<bool>> captive_portal_check(RelayMap relay_map,
                                                          std::shared_ptr<const ProbeHttpClient> http,
                                                          std::shared_ptr<DnsResolver> resolver,
                                                          std::uint16_t port) {
  co_await sleep(kCaptivePortalDelay);
  const auto relays = relay_map.relays();
  // With no relays the answer is false, not none.
  if (relays.empty()) {
    VARN_DEBUG(kLogTarget, "No suitable relay for captive portal check");
    co_return false;
  }
  const RelayUrl relay = relays[random_below(relays.size())]->url;
  auto check = http->check_captive_portal(relay, std::move(resolver), port);
  auto bounded = co_await timeout(kCaptivePortalTimeout, std::move(check));
  // Expiry and a check error both give none; only a completed check gives true or false.
  if (!bounded) {
    VARN_DEBUG(kLogTarget, "probe timed out");
    co_return std::nullopt;
  }
  if (!*bounded) {
    VARN_DEBUG(kLogTarget, "check_captive_portal error: " + bounded->error().to_string(),
               {"error", bounded->error().alternate()});
    co_return std::nullopt;
  }
  // Unwraps the timeout's optional, then the check's Result.
  co_return **bounded;
}

asio::awaitable<ReportgenMessage> run_captive_portal(RelayMap relay_map, std::shared_ptr<const ProbeHttpClient> http,
                                                     std::shared_ptr<DnsResolver> resolver, std::uint16_t port,
                                                     CancellationToken cancel) {
  const auto executor = co_await asio::this_coro::executor;
  // The check runs as its own task so the select below can stop waiting on it when cancellation
  // fires.
  auto check = spawn(executor, captive_portal_check(std::move(relay_map), std::move(http), std::move(resolver), port));
  // Biased: if cancellation and completion are both ready, cancellation wins and the answer is
  // none.
  auto which = co_await select_biased(on::cancelled(cancel), on::joined(check));
  if (which.index() == 0) {
    VARN_DEBUG(kLogTarget, "probe cancelled");
    co_return CaptivePortalMessage{std::nullopt};
  }
  auto& joined = std::get<1>(which);
  // A failed join gives none rather than dropping the portal message.
  if (!joined) co_return CaptivePortalMessage{std::nullopt};
  co_return CaptivePortalMessage{*joined};
}

// Text for the trace line only; a join error, a probe result or error, and each portal answer each
// get a form.
std::string message_text(const Result<ReportgenMessage, JoinError>& result) {
  if (!result) return result.error().to_string();
  if (const auto* regular = std::get_if<RegularMessage>(&*result)) {
    return regular->result ? to_string(*regular->result) : regular->result.error().alternate();
  }
  const auto& found = std::get<CaptivePortalMessage>(*result).found;
  return found ? (*found ? "CaptivePortal(true)" : "CaptivePortal(false)") : "CaptivePortal(none)";
}

asio::awaitable<void> actor_body(ReportgenInputs inputs, mpsc::Sender<ReportgenMessage> sender) {
  const auto executor = co_await asio::this_coro::executor;
  VARN_DEBUG(kLogTarget, "reportgen actor starting");
  VARN_DEBUG(kLogTarget, "local interface details", {"if_state", inputs.if_state});
  const ProbePlan plan = build_probe_plan(inputs.relay_map, inputs.last, inputs.enabled);
  VARN_DEBUG(kLogTarget, "probe plan", {"plan", plan.to_string()});

  TaskSet<ReportgenMessage> tasks;
  // Counts only regular probes; the portal task is not counted, so reaching zero can leave the
  // portal check still running.
  std::size_t outstanding = 0;
  for (const ProbeSet& set : plan.sets) {
    for (const PlannedProbe& probe : set.probes) {
      tasks.spawn(executor, run_probe(set.kind, probe, inputs.http, inputs.resolver));
      ++outstanding;
    }
  }
  CancellationToken captive_cancel;
  // The portal check is planned only on a run without a last report.
  if (!inputs.last) {
    tasks.spawn(executor, run_captive_portal(inputs.relay_map, inputs.http, inputs.resolver,
                                             inputs.captive_portal_port, captive_cancel));
  }
  bool any_qad = false;
  while (!tasks.empty()) {
    // Cancellation is checked before any finished task, and ends the actor without forwarding
    // more.
    auto next = co_await select_biased(on::cancelled(inputs.cancel), on::join_next(tasks));
    if (next.index() == 0) {
      VARN_DEBUG(kLogTarget, "reportgen cancelled");
      co_return;
    }
    auto& result = std::get<1>(next);
    VARN_TRACE(kLogTarget, "processing finished probe", {"result", message_text(result)},
               {"outstanding", outstanding});
    // A task that failed to join sends nothing to the run.
    if (!result) {
      VARN_DEBUG(kLogTarget, "probes task join error: " + result.error().to_string());
      continue;
    }
    if (auto* regular = std::get_if<RegularMessage>(&*result)) {
      // The guard keeps the count from wrapping below zero.
      if (outstanding > 0) --outstanding;
      if (regular->result && !std::holds_alternative<Https>(*regular->result)) any_qad = true;
      if (outstanding == 0) {
        VARN_TRACE(kLogTarget, "all regular probes done");
        // The portal task is cancelled only when every regular probe is in and at least one
        // successful outcome was not HTTPS.
        if (any_qad) captive_cancel.cancel();
      }
    }
    ReportgenMessage message = std::move(*result);
    auto sent = co_await sender.send(std::move(message));
    if (!sent) co_return;  // the run is gone
  }
}

asio::awaitable<void> run_actor(ReportgenInputs inputs, mpsc::Sender<ReportgenMessage> sender) {
  // `sender` is copied into the body so this frame still holds one to close after the body ends or
  // times out.
  auto body = actor_body(std::move(inputs), sender);
  auto ended = co_await timeout(kReportgenTimeout, std::move(body));
  if (!ended) {
    VARN_WARN(kLogTarget, "reportgen timed out");
  } else {
    VARN_DEBUG(kLogTarget, "reportgen actor finished");
  }
  sender.close();
}

}  // namespace

ReportgenHandle start_reportgen(const asio::any_io_executor& executor, ReportgenInputs inputs,
                                mpsc::Sender<ReportgenMessage> sender) {
  // Inputs and sender move into the spawned coroutine; the caller keeps only the handle.
  return ReportgenHandle(spawn(executor, run_actor(std::move(inputs), std::move(sender))));
}

}  // namespace varn::net_report
