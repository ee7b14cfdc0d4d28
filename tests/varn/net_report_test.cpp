// The net-report client: the latency maps and their merge rules, how probe
// outcomes change a report, when reports suffice, how a run picks its
// preferred relay from the history with hysteresis, when a run is full, the
// probe plan, the probe errors' texts, relay address lookup, and the probes
// and whole runs against small HTTP(S) servers on 127.0.0.1.
#include "varn/src/net_report/net_report.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/time.hpp"
#include "runtime/trace_capture.hpp"
#include "tests/runtime/async_test_support.hpp"
#include "varn/src/net_report/probe_plan.hpp"
#include "varn/src/net_report/relay_addr.hpp"
#include "varn/src/net_report/reportgen.hpp"

namespace varn::net_report {
namespace net_report_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using varn::testing::bounded;
using varn::testing::run_async;

// Replaces ASSERT_* inside coroutines, where the plain return those macros use is not allowed: it
// records a failure and co_returns.
#define CO_ASSERT(cond)                     \
  if (!(cond)) {                            \
    ADD_FAILURE() << "expected: " << #cond; \
    co_return;                              \
  }

// Parse helpers; value() throws on malformed text, so a bad literal aborts the test.
RelayUrl relay(const std::string& text) { return RelayUrl::parse(text).value(); }
SocketAddr sa(const char* text) { return SocketAddr::parse(text).value(); }

// Four relay URLs used as keys throughout; they are only parsed, never contacted.
const RelayUrl kA = relay("https://a.example/");
const RelayUrl kB = relay("https://b.example/");
const RelayUrl kC = relay("https://c.example/");
const RelayUrl kD = relay("https://d.example/");

Duration ms(int n) { return std::chrono::milliseconds(n); }

// ---------------------------------------------------------------------------
// RelayLatencies

TEST(RelayLatencies, UpdateKeepsTheSmallestPerRelayAndKind) {
  // One update call: the relay, its latency in milliseconds and the probe kind.
  struct Step {
    const RelayUrl* relay;
    int latency_ms;
    Probe kind;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<const RelayUrl*, std::optional<int>>> best;  // get() per relay
    // Expected number of entries in the HTTPS, IPv4 and IPv6 tables after all steps.
    std::size_t https, ipv4, ipv6;
  };
  // Each kind keeps its own minimum per relay, and get() returns the smallest over all kinds: 30,
  // 10 and 20 ms by Https, QadIpv6 and QadIpv4 give 10, with one entry in each table.
  const std::vector<Case> cases = {
      {"a larger latency does not replace a smaller one",
       {{&kA, 20, Probe::Https}, {&kA, 30, Probe::Https}},
       {{&kA, 20}},
       1, 0, 0},
      {"a smaller latency replaces a larger one",
       {{&kA, 30, Probe::Https}, {&kA, 20, Probe::Https}},
       {{&kA, 20}},
       1, 0, 0},
      {"kinds are kept apart; best is the smallest over all kinds",
       {{&kA, 30, Probe::Https}, {&kA, 10, Probe::QadIpv6}, {&kA, 20, Probe::QadIpv4}},
       {{&kA, 10}},
       1, 1, 1},
      {"a relay without any entry has no best latency",
       {{&kA, 5, Probe::QadIpv4}},
       {{&kA, 5}, {&kB, std::nullopt}},
       0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayLatencies latencies;
    for (const Step& step : c.steps) latencies.update(*step.relay, ms(step.latency_ms), step.kind);
    for (const auto& [url, want] : c.best) {
      const auto got = latencies.get(*url);
      // Presence is compared first, so a missing latency and a wrong value fail with different
      // messages.
      EXPECT_EQ(got.has_value(), want.has_value()) << url->as_str();
      if (got && want) {
        EXPECT_EQ(*got, ms(*want)) << url->as_str();
      }
    }
    EXPECT_EQ(latencies.https().size(), c.https);
    EXPECT_EQ(latencies.ipv4().size(), c.ipv4);
    EXPECT_EQ(latencies.ipv6().size(), c.ipv6);
    // Every case makes at least one update, so the map is never empty here.
    EXPECT_FALSE(latencies.is_empty());
  }
}

// merge keeps the minimum per relay and kind: A's Https 30 against 10 gives 10, and B's QadIpv4 5
// against 50 stays 5. Entries found only in the other map (B by Https at 8, C by QadIpv6 at 7) are
// added. for_each walks the Https table, then IPv4, then IPv6.
TEST(RelayLatencies, MergeTakesTheSmallerOfBothAndIterationIsHttpsThenIpv4ThenIpv6) {
  RelayLatencies mine;
  mine.update(kA, ms(30), Probe::Https);
  mine.update(kB, ms(5), Probe::QadIpv4);
  RelayLatencies other;
  other.update(kA, ms(10), Probe::Https);
  other.update(kB, ms(50), Probe::QadIpv4);
  other.update(kC, ms(7), Probe::QadIpv6);
  other.update(kB, ms(8), Probe::Https);
  mine.merge(other);

  std::vector<std::string> seen;
  mine.for_each([&](Probe kind, const RelayUrl& url, Duration latency) {
    seen.push_back(std::string(to_string(kind)) + " " + url.as_str() + " " +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
  });
  const std::vector<std::string> want = {"Https https://a.example/ 10", "Https https://b.example/ 8",
                                         "QadIpv4 https://b.example/ 5", "QadIpv6 https://c.example/ 7"};
  EXPECT_EQ(seen, want);
  // A default-constructed map has no entries.
  EXPECT_TRUE(RelayLatencies().is_empty());
}

// ---------------------------------------------------------------------------
// Report queries and applying probe outcomes

TEST(Report, DerivedQueries) {
  // has_udp is true when either UDP flag is set. mapping_varies_by_dest is true when either
  // family's flag is true, and false when at least one is false and neither is true. It stays
  // nullopt only when both are unset, whatever the UDP flags.
  struct Case {
    bool udp_v4, udp_v6;
    std::optional<bool> v4, v6;
    bool has_udp;
    std::optional<bool> varies;
  };
  const Case cases[] = {
      {false, false, std::nullopt, std::nullopt, false, std::nullopt},
      {true, false, false, std::nullopt, true, false},
      {false, true, std::nullopt, true, true, true},
      {true, true, false, true, true, true},
      {true, true, false, false, true, false},
      {true, true, true, false, true, true},
  };
  for (const Case& c : cases) {
    Report report;
    report.udp_v4 = c.udp_v4;
    report.udp_v6 = c.udp_v6;
    report.mapping_varies_by_dest_ipv4 = c.v4;
    report.mapping_varies_by_dest_ipv6 = c.v6;
    EXPECT_EQ(report.has_udp(), c.has_udp);
    EXPECT_EQ(report.mapping_varies_by_dest(), c.varies);
  }
}

// Builders for probe outcomes: a QAD report holds the relay, the latency and the observed public
// address, an HTTPS report only the relay and the latency.
ProbeReport qad4(const RelayUrl& url, int latency, const char* addr) {
  return QadIpv4{QadProbeReport{url, ms(latency), sa(addr)}};
}
ProbeReport qad6(const RelayUrl& url, int latency, const char* addr) {
  return QadIpv6{QadProbeReport{url, ms(latency), sa(addr)}};
}
ProbeReport https(const RelayUrl& url, int latency) { return Https{HttpsProbeReport{url, ms(latency)}}; }

// Each case applies its outcomes in order to an empty report and compares the whole result against
// the expected report.
TEST(Report, ApplyingProbeReports) {
  struct Case {
    const char* name;
    std::vector<ProbeReport> reports;
    Report want;
  };
  // Builds the expected latency map from (relay, ms, kind) triples.
  auto latencies = [](std::vector<std::tuple<const RelayUrl*, int, Probe>> entries) {
    RelayLatencies out;
    for (const auto& [url, latency, kind] : entries) out.update(*url, ms(latency), kind);
    return out;
  };
  std::vector<Case> cases;
  {
    // The first IPv4 observation sets global_v4. The second differs in host (.9 against .5), so it
    // sets the varies flag without replacing the kept address.
    Report want;
    want.udp_v4 = true;
    want.global_v4 = sa("203.0.113.5:4000");
    want.mapping_varies_by_dest_ipv4 = true;
    want.relay_latency = latencies({{&kA, 10, Probe::QadIpv4}, {&kB, 20, Probe::QadIpv4}});
    cases.push_back({"two IPv4 observations that disagree: varies, the first address kept",
                     {qad4(kA, 10, "203.0.113.5:4000"), qad4(kB, 20, "203.0.113.9:4000")},
                     want});
  }
  {
    Report want;
    want.udp_v4 = true;
    want.global_v4 = sa("203.0.113.5:4000");
    want.mapping_varies_by_dest_ipv4 = false;
    want.relay_latency = latencies({{&kA, 10, Probe::QadIpv4}, {&kB, 20, Probe::QadIpv4}});
    cases.push_back({"two IPv4 observations that agree: does not vary",
                     {qad4(kA, 10, "203.0.113.5:4000"), qad4(kB, 20, "203.0.113.5:4000")},
                     want});
  }
  {
    // Once the flag is true, C's agreeing observation at 5 ms only adds a latency.
    Report want;
    want.udp_v4 = true;
    want.global_v4 = sa("203.0.113.5:4000");
    want.mapping_varies_by_dest_ipv4 = true;
    want.relay_latency = latencies({{&kA, 10, Probe::QadIpv4}, {&kB, 20, Probe::QadIpv4}, {&kC, 5, Probe::QadIpv4}});
    cases.push_back({"once varying, an agreeing observation leaves it varying",
                     {qad4(kA, 10, "203.0.113.5:4000"), qad4(kB, 20, "203.0.113.9:4000"),
                      qad4(kC, 5, "203.0.113.5:4000")},
                     want});
  }
  {
    // A QAD IPv4 report whose observed address is IPv6 leaves udp_v4 and global_v4 unset but still
    // records A's 10 ms.
    Report want;
    want.relay_latency = latencies({{&kA, 10, Probe::QadIpv4}});
    cases.push_back({"an IPv6 address from IPv4 discovery counts for latency only",
                     {qad4(kA, 10, "[2001:db8::1]:4000")},
                     want});
  }
  {
    // The mirror case: an IPv4 address seen through IPv6 discovery sets no IPv6 fields.
    Report want;
    want.relay_latency = latencies({{&kA, 10, Probe::QadIpv6}});
    cases.push_back({"an IPv4 address from IPv6 discovery counts for latency only",
                     {qad6(kA, 10, "203.0.113.5:4000")},
                     want});
  }
  {
    Report want;
    want.udp_v6 = true;
    want.global_v6 = sa("[2001:db8::1]:4000");
    want.mapping_varies_by_dest_ipv6 = false;
    want.relay_latency = latencies({{&kA, 10, Probe::QadIpv6}, {&kB, 12, Probe::QadIpv6}});
    cases.push_back({"IPv6 observations fill the IPv6 fields only",
                     {qad6(kA, 10, "[2001:db8::1]:4000"), qad6(kB, 12, "[2001:db8::1]:4000")},
                     want});
  }
  {
    // Two HTTPS latencies for A keep the smaller, 40 ms, and touch no UDP or address field.
    Report want;
    want.relay_latency = latencies({{&kA, 40, Probe::Https}});
    cases.push_back({"an HTTPS latency changes nothing but the latencies", {https(kA, 40), https(kA, 60)}, want});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report;
    for (const ProbeReport& probe_report : c.reports) apply_probe_report(report, probe_report);
    // Both reports are printed on failure, so the differing field can be found.
    EXPECT_EQ(report, c.want) << report.to_string() << "\n" << c.want.to_string();
  }
}

// ---------------------------------------------------------------------------
// Enough reports

Report with_counts(std::size_t v4, std::size_t v6, std::size_t https_count) {
  // Counts take relays from the front of this list, so each count may be at most 4; every latency
  // is 10 ms.
  const RelayUrl* relays[] = {&kA, &kB, &kC, &kD};
  Report report;
  for (std::size_t i = 0; i < v4; ++i) report.relay_latency.update(*relays[i], ms(10), Probe::QadIpv4);
  for (std::size_t i = 0; i < v6; ++i) report.relay_latency.update(*relays[i], ms(10), Probe::QadIpv6);
  for (std::size_t i = 0; i < https_count; ++i) report.relay_latency.update(*relays[i], ms(10), Probe::Https);
  return report;
}

// The arguments are enough_reports(report, relay count, full, {IPv4 available, IPv6 available});
// the table pins when a run has heard from enough relays to stop waiting.
TEST(EnoughReports, Table) {
  struct Case {
    bool full, have_v4, have_v6;
    std::size_t v4, v6, https, relays;
    bool want;
  };
  // In a full run with both families, two relays by one family and one by the other suffice, but
  // 1+1 or 3+0 do not. A run that is not full needs one relay per available family. Reports from
  // an unavailable family never count, HTTPS latency from every relay suffices alone, and an empty
  // relay map is enough at once.
  const Case cases[] = {
      // full, no IPv4: two IPv6 relays, and only with IPv6.
      {true, false, true, 0, 2, 0, 4, true},
      {true, false, true, 0, 1, 0, 4, false},
      {true, false, false, 0, 2, 0, 4, false},
      // full, both families.
      {true, true, true, 2, 1, 0, 4, true},
      {true, true, true, 1, 2, 0, 4, true},
      {true, true, true, 1, 1, 0, 4, false},
      {true, true, true, 3, 0, 0, 4, false},
      // full, IPv4 only: one relay can never be enough by IPv4 ...
      {true, true, false, 2, 0, 0, 4, true},
      {true, true, false, 1, 0, 0, 4, false},
      // ... but its HTTPS latency is.
      {true, true, false, 1, 0, 1, 1, true},
      // not full.
      {false, false, true, 0, 1, 0, 4, true},
      {false, false, false, 0, 1, 0, 4, false},
      {false, false, true, 1, 0, 0, 4, false},
      {false, true, true, 1, 1, 0, 4, true},
      {false, true, true, 1, 0, 0, 4, false},
      {false, true, false, 1, 0, 0, 4, true},
      {false, true, false, 0, 3, 0, 4, false},
      // HTTPS from every relay suffices whatever the families.
      {false, true, true, 0, 0, 2, 2, true},
      {true, true, true, 0, 0, 1, 2, false},
      // An empty relay map is enough at once.
      {true, true, true, 0, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "full=" << c.full << " v4=" << c.have_v4 << " v6=" << c.have_v6
                                      << " counts=" << c.v4 << "/" << c.v6 << "/" << c.https
                                      << " relays=" << c.relays);
    // c.relays is passed separately from the counts, so it can exceed the number of relays that
    // have entries.
    EXPECT_EQ(enough_reports(with_counts(c.v4, c.v6, c.https), c.relays, c.full, {c.have_v4, c.have_v6}), c.want);
  }
}

// ---------------------------------------------------------------------------
// Finishing: preferred relay, history and hysteresis

Report latencies_report(std::vector<std::tuple<const RelayUrl*, int, Probe>> entries) {
  // Builds a report holding only the given latencies, used both as the fresh report and as history
  // entries.
  Report report;
  for (const auto& [url, latency, kind] : entries) report.relay_latency.update(*url, ms(latency), kind);
  return report;
}

// finish_report picks preferred_relay by each relay's best latency over the fresh report and
// history no older than 300 s. It drops older history, and it stores the finished report both as
// history.last and in prev under now.
TEST(FinishReport, PreferredRelayFromHistoryWithHysteresis) {
  // One hour past the epoch, so subtracting history ages of up to 400 s stays valid.
  const Instant now = Instant{} + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::optional<RelayUrl> last_preferred;                       // the last report's
    std::vector<std::pair<Duration, Report>> history;             // age, report
    Report fresh;
    std::optional<RelayUrl> want;
    // Expected size of prev after the call; it counts the fresh report filed under now.
    std::size_t history_after;
  };
  // A rival must beat two thirds of the previous relay's current latency: 30 ms gives a 20 ms bar,
  // so 25 loses and 19 wins. In the fourth case A has 100 ms by HTTPS and 30 ms by IPv4, the IPv4
  // value met last is compared, and B's 25 ms misses the bar. A relay seen only in history is
  // never picked.
  const std::vector<Case> cases = {
      {"previous relay at 30 ms against 25 ms: 25 > 20, the previous stays",
       kA, {}, latencies_report({{&kA, 30, Probe::Https}, {&kB, 25, Probe::Https}}), kA, 1},
      {"previous relay at 30 ms against 19 ms: the faster relay takes over",
       kA, {}, latencies_report({{&kA, 30, Probe::Https}, {&kB, 19, Probe::Https}}), kB, 1},
      {"previous relay with no latency in the new report never holds its place",
       kA, {}, latencies_report({{&kB, 50, Probe::Https}}), kB, 1},
      {"the previous relay's current latency is the last kind's in iteration order",
       kA, {}, latencies_report({{&kA, 100, Probe::Https}, {&kB, 25, Probe::Https}, {&kA, 30, Probe::QadIpv4}}),
       kA, 1},
      {"no previous relay: simply the best",
       std::nullopt, {}, latencies_report({{&kA, 30, Probe::Https}, {&kB, 25, Probe::QadIpv4}}), kB, 1},
      {"equal best latencies: the first met in iteration order (HTTPS before IPv4)",
       std::nullopt, {}, latencies_report({{&kB, 10, Probe::Https}, {&kA, 10, Probe::QadIpv4}}), kB, 1},
      {"recent history remembers a relay's better latency",
       std::nullopt, {{100s, latencies_report({{&kD, 5, Probe::Https}})}},
       latencies_report({{&kB, 40, Probe::Https}, {&kD, 50, Probe::Https}}), kD, 2},
      {"exactly 300 s old is still recent",
       std::nullopt, {{300s, latencies_report({{&kD, 5, Probe::Https}})}},
       latencies_report({{&kB, 40, Probe::Https}, {&kD, 50, Probe::Https}}), kD, 2},
      {"reports older than 300 s are ignored and dropped",
       std::nullopt, {{301s, latencies_report({{&kD, 5, Probe::Https}})}, {400s, latencies_report({{&kD, 1, Probe::Https}})}},
       latencies_report({{&kB, 40, Probe::Https}, {&kD, 50, Probe::Https}}), kB, 1},
      {"a relay known only from history is not chosen",
       std::nullopt, {{10s, latencies_report({{&kC, 1, Probe::Https}})}},
       latencies_report({{&kB, 40, Probe::Https}}), kB, 2},
      {"no latencies: no preferred relay, even with a previous one",
       kA, {}, Report{}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportHistory history;
    if (c.last_preferred) {
      Report last;
      last.preferred_relay = c.last_preferred;
      history.last = last;
    }
    // Each history report is filed at now minus its age; finish_report drops the ones older than
    // 300 s.
    for (const auto& [age, old] : c.history) history.prev.emplace(now - age, old);
    Report report = c.fresh;
    finish_report(report, history, now);
    EXPECT_EQ(report.preferred_relay, c.want);
    EXPECT_EQ(history.prev.size(), c.history_after);
    ASSERT_TRUE(history.last.has_value());
    // The finished report becomes the last report and is also filed in prev at now.
    EXPECT_EQ(*history.last, report);
    EXPECT_EQ(history.prev.at(now), report);
  }
}

// A mapping flag the run left unset is copied from the last report, but one the run set, even to
// false, is kept.
TEST(FinishReport, UnsetMappingFlagsComeFromTheLastReport) {
  ReportHistory history;
  Report last;
  last.mapping_varies_by_dest_ipv4 = true;
  last.mapping_varies_by_dest_ipv6 = true;
  history.last = last;
  Report report;
  report.mapping_varies_by_dest_ipv6 = false;
  finish_report(report, history, Instant{} + 1h);
  EXPECT_EQ(report.mapping_varies_by_dest_ipv4, true);
  EXPECT_EQ(report.mapping_varies_by_dest_ipv6, false);
}

// ---------------------------------------------------------------------------
// Full runs

TEST(FullRuns, ScheduleAndCaptivePortalRules) {
  // full_by_schedule reads here as: force, the client's request, the last full run at t0, and now
  // at t0 plus the interval. A run is full when forced, when requested, or when strictly more than
  // 300 s have passed.
  const Instant t0 = Instant{} + 1h;
  struct Case {
    const char* name;
    bool force, next_full;
    Duration since_last_full;
    bool want;
  };
  const Case cases[] = {
      {"forced", true, false, 10s, true},
      {"requested by the client", false, true, 10s, true},
      {"300 s is not yet more than 300 s", false, false, 300s, false},
      {"more than 300 s", false, false, 300s + 1ns, true},
      {"nothing asks for it", false, false, 10s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(full_by_schedule(c.force, c.next_full, t0, t0 + c.since_last_full), c.want);
  }

  struct PortalCase {
    const char* name;
    bool has_last, udp;
    std::optional<bool> portal;
    bool want;
  };
  // Only a last report without IPv4 UDP that found a captive portal asks for a full run; an
  // unknown portal result does not.
  const PortalCase portal_cases[] = {
      {"no last report", false, false, true, false},
      {"no UDP and a captive portal", true, false, true, true},
      {"UDP despite a captive portal", true, true, true, false},
      {"no UDP, no captive portal", true, false, false, false},
      {"no UDP, portal unknown", true, false, std::nullopt, false},
  };
  for (const PortalCase& c : portal_cases) {
    SCOPED_TRACE(c.name);
    std::optional<Report> last;
    if (c.has_last) {
      last.emplace();
      last->udp_v4 = c.udp;
      last->captive_portal = c.portal;
    }
    EXPECT_EQ(full_after_captive_portal(last), c.want);
  }
}

// A QAD phase that returns what the test gives it and records each call.
class FakeQad final : public QadPhase {
 public:
  // Reports IPv4 probing only, so a client using this phase enables QadIpv4 and not QadIpv6, as
  // enabled_probes checks below.
  bool probes_ipv4() const override { return true; }
  bool probes_ipv6() const override { return false; }

  // Records enough and do_full for each call and returns whatever next holds, the same reports
  // every time.
  asio::awaitable<std::vector<ProbeReport>> run(IfStateDetails, std::size_t enough, bool do_full,
                                                CancellationToken) override {
    calls.push_back({enough, do_full});
    co_return next;
  }
  // Subscribes before sending, so the returned stream already holds the one update; without
  // update_v4 the stream has ended at once.
  QadUpdates updates_v4() override {
    if (!update_v4) return ended_qad_updates();
    auto updates = v4_holder.subscribe();
    v4_holder.send(*update_v4);
    return updates;
  }
  QadUpdates updates_v6() override { return ended_qad_updates(); }

  std::vector<ProbeReport> next;
  std::vector<std::pair<std::size_t, bool>> calls;  // enough, do_full
  std::optional<QadProbeReport> update_v4;
  // Only the sender half of the pair is stored; keeping it as a member keeps the channel open
  // while the returned updates are read.
  watch::Sender<std::optional<QadProbeReport>> v4_holder =
      watch::channel<std::optional<QadProbeReport>>(std::nullopt).first;
};

// Five runs with a hand-moved clock: the first run is full, and after that only force or more than
// 300 s since the last full run make one. Each report has UDP, so the captive-portal rule never
// asks for a full run.
TEST(NetReportClient, FirstRunFullThenByScheduleOnly) {
  run_async([]() -> asio::awaitable<void> {
    auto qad = std::make_shared<FakeQad>();
    qad->next = {qad4(kA, 10, "203.0.113.5:4000")};
    // The clock is shared with the now callback, so the test moves time between runs.
    auto clock = std::make_shared<Instant>(Instant{} + 1h);
    NetReportClient::Options options;
    options.qad = qad;
    options.now = [clock] { return *clock; };
    NetReportClient client(co_await asio::this_coro::executor, std::move(options));
    CO_ASSERT(client.enabled_probes() == (std::set<Probe>{Probe::Https, Probe::QadIpv4}));

    struct Step {
      const char* name;
      Duration advance;
      bool force;
      bool want_full;
    };
    // The forced full run falls at 20 s, so the fourth run at 320 s is exactly 300 s after it and
    // not full, while the fifth at 321 s is.
    const std::vector<Step> steps = {
        {"the first run of a client is full", 0s, false, true},
        {"10 s later after a report with UDP: not full", 10s, false, false},
        {"forced", 10s, true, true},
        {"300 s after the last full run: not yet", 300s, false, false},
        {"301 s after the last full run", 1s, false, true},
    };
    std::uint64_t fulls = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i].name);
      *clock += steps[i].advance;
      // {true, false} means IPv4 available and IPv6 not; the token is never cancelled.
      Report report = co_await client.get_report({true, false}, steps[i].force, CancellationToken());
      if (steps[i].want_full) ++fulls;
      // reports() counts every run, and reports_full() only the full ones.
      EXPECT_EQ(client.reports(), i + 1);
      EXPECT_EQ(client.reports_full(), fulls);
      CO_ASSERT(qad->calls.size() == i + 1);
      EXPECT_EQ(qad->calls.back().second, steps[i].want_full);
      // An empty relay map: nothing to wait for beyond the QAD phase.
      EXPECT_EQ(qad->calls.back().first, 0u);
      EXPECT_TRUE(report.udp_v4);
      EXPECT_EQ(report.global_v4, sa("203.0.113.5:4000"));
      EXPECT_EQ(report.preferred_relay, kA);
      CO_ASSERT(client.last().has_value());
      EXPECT_EQ(*client.last(), report);
    }
  }());
}

// ---------------------------------------------------------------------------
// Probe plan

std::shared_ptr<const RelayConfig> config_of(const RelayUrl& url) {
  return std::make_shared<const RelayConfig>(RelayConfig{url, RelayQuicConfig{}});
}

// build_probe_plan adds HTTPS sets only when HTTPS is enabled and the last report holds no
// latency. Each set sends three probes to one relay, at 200, 300 and 400 ms.
TEST(ProbePlan, HttpsSetsOnlyWithoutLatenciesToBuildOn) {
  // B has no QUIC settings yet still gets an HTTPS set.
  const RelayMap two({RelayConfig{kA, RelayQuicConfig{}}, RelayConfig{kB, std::nullopt}});
  const std::set<Probe> all = {Probe::Https, Probe::QadIpv4, Probe::QadIpv6};
  Report with_latency;
  with_latency.relay_latency.update(kA, ms(10), Probe::QadIpv4);
  struct Case {
    const char* name;
    std::optional<Report> last;
    std::set<Probe> enabled;
    std::size_t sets;
  };
  const std::vector<Case> cases = {
      {"no last report: one set per relay", std::nullopt, all, 2},
      {"a last report without latencies: one set per relay", Report{}, all, 2},
      {"a last report with a latency: nothing", with_latency, all, 0},
      {"HTTPS not enabled: nothing", std::nullopt, {Probe::QadIpv4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProbePlan plan = build_probe_plan(two, c.last, c.enabled);
    ASSERT_EQ(plan.sets.size(), c.sets);
    for (std::size_t i = 0; i < plan.sets.size(); ++i) {
      const ProbeSet& set = plan.sets[i];
      EXPECT_EQ(set.kind, Probe::Https);
      ASSERT_EQ(set.probes.size(), 3u);
      const Duration delays[] = {200ms, 300ms, 400ms};
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(set.probes[k].delay, delays[k]);
        // Sets follow the relay map's order: set 0 goes to A and set 1 to B.
        EXPECT_EQ(set.probes[k].relay->url, i == 0 ? kA : kB);
      }
    }
  }
  // The text form lists each set by kind with one line per probe, giving its delay and relay.
  EXPECT_EQ(build_probe_plan(RelayMap({RelayConfig{kA, std::nullopt}}), std::nullopt, all).to_string(),
            "ProbePlan {\n"
            "    ProbeSet(\"Https\") {\n"
            "        200ms to https://a.example/,\n"
            "        300ms to https://a.example/,\n"
            "        400ms to https://a.example/,\n"
            "    }\n"
            "}");
}

// ---------------------------------------------------------------------------
// Error texts

TEST(ProbeErrors, Texts) {
  // Some kinds print a fixed sentence, others their type and kind name. invalid_response appends
  // the status code and its reason phrase, and no_addr_found names the relay and the DNS record
  // type.
  struct Case {
    AnyError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ProbesError(ProbesErrorKind::ProbeFailure), "Probe failed"},
      {ProbesError(ProbesErrorKind::AllProbesFailed), "All probes failed"},
      {ProbesError(ProbesErrorKind::Cancelled), "Probe cancelled"},
      {ProbesError(ProbesErrorKind::Timeout), "Probe timed out"},
      {ProbeError(ProbeErrorKind::ClientGone), "Client is gone"},
      {ProbeError(ProbeErrorKind::NotUseful), "Probe is no longer useful"},
      {ProbeError(ProbeErrorKind::Https), "Failed to run HTTPS probe"},
      {MeasureHttpsLatencyError(MeasureHttpsLatencyErrorKind::InvalidUrl), "MeasureHttpsLatencyError::InvalidUrl"},
      {MeasureHttpsLatencyError(MeasureHttpsLatencyErrorKind::DnsLookup), "MeasureHttpsLatencyError::DnsLookup"},
      {MeasureHttpsLatencyError(MeasureHttpsLatencyErrorKind::CreateHttpClient), "Creating HTTP client failed"},
      {MeasureHttpsLatencyError(MeasureHttpsLatencyErrorKind::HttpRequest), "HTTP request failed"},
      {MeasureHttpsLatencyError::invalid_response(404), "Error response from server 404: Not Found"},
      {MeasureHttpsLatencyError::invalid_response(503), "Error response from server 503: Service Unavailable"},
      {CaptivePortalError(CaptivePortalErrorKind::DnsLookup), "CaptivePortalError::DnsLookup"},
      {CaptivePortalError(CaptivePortalErrorKind::CreateHttpClient), "Creating HTTP client failed"},
      {CaptivePortalError(CaptivePortalErrorKind::HttpRequest), "HTTP request failed"},
      {GetRelayAddrError(GetRelayAddrErrorKind::InvalidHostname), "No valid hostname in the relay URL"},
      {GetRelayAddrError::no_addr_found(kA, "AAAA"), "No suitable relay address found for https://a.example/ (AAAA)"},
      {GetRelayAddrError(GetRelayAddrErrorKind::DnsLookup), "DNS lookup failed"},
      {GetRelayAddrError(GetRelayAddrErrorKind::MissingPort), "No port available for this protocol"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  // A wrapping error shows its own text and keeps the inner one as its cause.
  const ProbesError wrapped = ProbesError(ProbesErrorKind::ProbeFailure)
                                  .caused_by(ProbeError(ProbeErrorKind::Https)
                                                 .caused_by(MeasureHttpsLatencyError::invalid_response(404)));
  // alternate() walks the cause chain outermost first, joining the texts with a colon and a space.
  EXPECT_EQ(wrapped.alternate(),
            "Probe failed: Failed to run HTTPS probe: Error response from server 404: Not Found");
}

// ---------------------------------------------------------------------------
// Relay addresses

TEST(RelayAddr, ForEachFamily) {
  // With no resolver, IP literals take the QUIC port, 0 meaning 7842. A literal of the wrong
  // family gives the no-address error with the record type, no QUIC settings gives the
  // missing-port error, and a host name fails the DNS lookup.
  struct Case {
    const char* name;
    const char* url;
    std::optional<RelayQuicConfig> quic;
    bool v4;
    std::string want;  // the address, or the error's text
  };
  const std::vector<Case> cases = {
      {"an IPv4 literal with the QUIC port", "http://127.0.0.1:3340", RelayQuicConfig{9000}, true, "127.0.0.1:9000"},
      {"QUIC port 0 is the default", "http://127.0.0.1:3340", RelayQuicConfig{0}, true, "127.0.0.1:7842"},
      {"an IPv6 literal for IPv6", "http://[::1]:3340", RelayQuicConfig{}, false, "[::1]:7842"},
      {"an IPv6 literal for IPv4", "http://[::1]:3340", RelayQuicConfig{}, true,
       "No suitable relay address found for http://[::1]:3340/ (A)"},
      {"an IPv4 literal for IPv6", "http://127.0.0.1:3340", RelayQuicConfig{}, false,
       "No suitable relay address found for http://127.0.0.1:3340/ (AAAA)"},
      {"no QUIC settings", "http://127.0.0.1:3340", std::nullopt, true, "No port available for this protocol"},
      {"a name without a resolver", "https://relay.example", RelayQuicConfig{}, true, "DNS lookup failed"},
  };
  run_async([&cases]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RelayConfig config{relay(c.url), c.quic};
      // Each branch yields an awaitable, which is moved into co_await.
      auto lookup = c.v4 ? resolve_relay_addr_v4(config, nullptr) : resolve_relay_addr_v6(config, nullptr);
      auto got = co_await std::move(lookup);
      // Compares either the address text or the error text with want.
      EXPECT_EQ(got ? got->to_string() : got.error().to_string(), c.want);
    }
  }());
}

// ---------------------------------------------------------------------------
// Against local servers

// A CA and a server certificate for 127.0.0.1, made once per test binary
// with the openssl tool; none when it is missing.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

const std::optional<TestPki>& test_pki() {
  static const std::optional<TestPki> pki = []() -> std::optional<TestPki> {
    std::string dir_template = (std::filesystem::temp_directory_path() / "varn-net-report-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so dir_template holds the real path afterwards.
    if (!mkdtemp(dir_template.data())) return std::nullopt;
    const std::string d = dir_template;
    TestPki made{d + "/ca.pem", d + "/server.pem", d + "/server.key"};
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // Three steps chained with &&: a self-signed CA, then the server key and CSR, then the CSR
    // signed by the CA with the extension file. Their stderr is discarded.
    const std::string commands =
        "openssl req -x509 " + ec + "-days 2 -subj /CN=net-report-test-ca -keyout " + d + "/ca.key -out " +
        made.ca_cert + " 2>/dev/null && openssl req " + ec + "-subj /CN=127.0.0.1 -keyout " + made.server_key +
        " -out " + d + "/server.csr 2>/dev/null && openssl x509 -req -in " + d + "/server.csr -CA " +
        made.ca_cert + " -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " +
        made.server_cert + " 2>/dev/null";
    // Any failing step leaves no PKI at all, and the tests that need one skip.
    if (std::system(commands.c_str()) != 0) return std::nullopt;
    return made;
  }();
  return pki;
}

// How a test server answers.
struct Behaviour {
  // Status for /ping, a delay before that answer, and the /generate_204 answer.
  unsigned ping_status = 200;
  Duration ping_delay{};
  // Answer echoes the challenge, WrongAnswer sends another response header, NoContentOnly sends a
  // bare 204 and Ok a 200 page.
  enum class Portal { Answer, WrongAnswer, NoContentOnly, Ok } portal = Portal::Answer;
};

// An HTTP or HTTPS server on a free port of 127.0.0.1, run by its own
// thread, answering GET /ping and /generate_204 like a relay does (or not,
// as its behaviour says).
class TestServer {
 public:
  // Binding port 0 lets the system pick a free port, and the accept loop is spawned before the
  // thread starts running io_.
  explicit TestServer(Behaviour behaviour, bool secure = false)
      : behaviour_(behaviour), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Dereferences test_pki(), so a secure server needs the PKI; the tests that use one skip
    // without it.
    if (secure) {
      tls_.emplace(ssl::context::tls_server);
      tls_->use_certificate_chain_file(test_pki()->server_cert);
      tls_->use_private_key_file(test_pki()->server_key, ssl::context::pem);
    }
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return on the server thread, which is then joined before io_ and the
  // acceptor are destroyed.
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  // Reads the port actually bound, since 0 was requested.
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()); }
  // Connections whose request was read.
  int requests() const { return requests_.load(); }
  // Locked because the server thread writes last_challenge_ while the test thread reads it.
  std::string last_challenge() const {
    std::lock_guard lock(mutex_);
    return last_challenge_;
  }

 private:
  // Accepts until an accept fails; each connection is served by its own coroutine.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  // Plain sockets go straight to the exchange. TLS sockets first complete a server handshake, and
  // a failed one, as when the client distrusts the certificate, ends the connection without a
  // request being counted.
  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls_) {
      co_await exchange(socket);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [error] = co_await stream.async_handshake(ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!error) co_await exchange(stream);
  }

  // Serves one request per connection; requests_ counts only requests read completely.
  template <class Stream>
  asio::awaitable<void> exchange(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    ++requests_;
    http::response<http::string_body> response;
    response.version(11);
    const std::string target(request.target());
    // The delay runs before the status is set, so the client's measured latency includes it.
    if (target == "/ping") {
      if (behaviour_.ping_delay > Duration::zero()) {
        asio::steady_timer timer(io_, behaviour_.ping_delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      response.result(behaviour_.ping_status);
      response.body() = "pong";
    } else if (target == "/generate_204") {
      std::string challenge;
      // The challenge header is optional; without it an empty challenge is recorded and echoed.
      if (auto it = request.find("X-Varn-Challenge"); it != request.end()) challenge = std::string(it->value());
      {
        std::lock_guard lock(mutex_);
        last_challenge_ = challenge;
      }
      switch (behaviour_.portal) {
        case Behaviour::Portal::Answer:
          response.result(http::status::no_content);
          // The expected answer is the challenge after the word response and a space.
          response.set("X-Varn-Response", "response " + challenge);
          break;
        case Behaviour::Portal::WrongAnswer:
          response.result(http::status::no_content);
          response.set("X-Varn-Response", "response wrong");
          break;
        case Behaviour::Portal::NoContentOnly: response.result(http::status::no_content); break;
        case Behaviour::Portal::Ok:
          response.result(http::status::ok);
          response.body() = "<html>sign in</html>";
          break;
      }
    } else {
      response.result(http::status::not_found);
    }
    // A 204 carries no body, so prepare_payload is skipped for it and no Content-Length is added.
    if (response.result() != http::status::no_content) response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  }

  Behaviour behaviour_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::thread thread_;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::string last_challenge_;
};

// measure_https_latency against a real server. Success returns a latency no shorter than the
// server's delay, and error statuses map to the invalid-response text. An untrusted certificate
// surfaces as the HTTP request error.
TEST(HttpsProbe, LatencyOrError) {
  if (!test_pki()) GTEST_SKIP() << "no openssl tool to make a test CA";
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool secure;
    bool trust_test_ca;
    std::string want_error;  // empty: a latency
  };
  const std::vector<Case> cases = {
      {"HTTP 200", {200, 50ms}, false, false, ""},
      {"HTTPS 200 with the test CA trusted", {200, 50ms}, true, true, ""},
      {"404", {404}, false, false, "Error response from server 404: Not Found"},
      {"HTTPS 500", {500}, true, true, "Error response from server 500: Internal Server Error"},
      {"HTTPS with a certificate nobody trusts", {200}, true, false, "HTTP request failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.behaviour, c.secure);
    std::shared_ptr<const TlsClientConfig> tls;
    // Only these cases hand the client the test CA; the one case without it fails its handshake.
    if (c.trust_test_ca) tls = std::make_shared<TlsClientConfig>(TlsClientConfig{test_pki()->ca_cert});
    ProbeHttpClient client(tls);
    auto got = run_async(client.measure_https_latency(relay(server.url()), nullptr));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().alternate();
      // The server waited before answering: the latency cannot be shorter.
      EXPECT_GE(*got, c.behaviour.ping_delay);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), c.want_error) << got.error().alternate();
    }
    // A failed handshake ends the connection before any request is read, so the server counts
    // zero.
    EXPECT_EQ(server.requests(), c.trust_test_ca || !c.secure ? 1 : 0);
  }
}

// The server is destroyed at the end of this block, so its port should have no listener, and the
// probe must fail with the HttpRequest kind.
TEST(HttpsProbe, NothingListening) {
  std::uint16_t port;
  {
    TestServer gone({});
    port = gone.port();
  }
  ProbeHttpClient client(nullptr);
  auto got = run_async(client.measure_https_latency(relay("http://127.0.0.1:" + std::to_string(port)), nullptr));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), MeasureHttpsLatencyErrorKind::HttpRequest);
}

TEST(CaptivePortal, AnswerDecides) {
  struct Case {
    const char* name;
    Behaviour::Portal portal;
    bool want;
  };
  const Case cases[] = {
      {"204 with the expected answer: no captive portal", Behaviour::Portal::Answer, false},
      {"204 with another answer", Behaviour::Portal::WrongAnswer, true},
      {"204 without an answer", Behaviour::Portal::NoContentOnly, true},
      {"200 with a page", Behaviour::Portal::Ok, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Behaviour behaviour;
    behaviour.portal = c.portal;
    TestServer server(behaviour);
    ProbeHttpClient client(nullptr);
    // The explicit port sends the check to the plain HTTP test server, even though the URL names
    // https with no port.
    auto got = run_async(client.check_captive_portal(relay("https://127.0.0.1/"), nullptr, server.port()));
    ASSERT_TRUE(got.has_value()) << got.error().alternate();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(server.last_challenge(), "ts_127.0.0.1");
  }
}

// Every message of a reportgen actor until its channel ends.
asio::awaitable<std::vector<ReportgenMessage>> drain(mpsc::Receiver<ReportgenMessage>& receiver) {
  // Collects messages until recv yields nothing, which happens once the channel has ended.
  std::vector<ReportgenMessage> messages;
  while (auto message = co_await receiver.recv()) messages.push_back(std::move(*message));
  co_return messages;
}

// With a 4 s ping delay, each of the kHttpsProbeAttempts probes ends as a Probe timed out error
// message, and the channel then ends.
TEST(Reportgen, SlowProbesTimeOut) {
  Behaviour slow;
  slow.ping_delay = 4s;
  TestServer server(slow);
  run_async([&server]() -> asio::awaitable<void> {
    auto [sender, receiver] = mpsc::channel<ReportgenMessage>(kReportgenChannelCapacity);
    ReportgenInputs inputs;
    inputs.last = Report{};  // no latencies: HTTPS probes; a last report: no captive-portal check
    inputs.relay_map = RelayMap({RelayConfig{relay(server.url()), std::nullopt}});
    inputs.http = std::make_shared<const ProbeHttpClient>(nullptr);
    inputs.enabled = {Probe::Https};
    // The handle is kept alive for the drain; dropping it stops the actor, as a later test shows.
    auto handle = start_reportgen(co_await asio::this_coro::executor, std::move(inputs), std::move(sender));
    // bounded limits how long the drain may take, so a hang fails the test instead of blocking it.
    auto messages = co_await bounded(drain(receiver));
    CO_ASSERT(messages.has_value());
    CO_ASSERT(messages->size() == kHttpsProbeAttempts);
    for (const ReportgenMessage& message : *messages) {
      const auto* regular = std::get_if<RegularMessage>(&message);
      CO_ASSERT(regular != nullptr);
      CO_ASSERT(!regular->result.has_value());
      EXPECT_EQ(regular->result.error().to_string(), "Probe timed out");
    }
  }());
}

// A latency in the last report means no HTTPS sets, and having a last report means no
// captive-portal check, so the actor sends nothing and its channel closes.
TEST(Reportgen, NothingPlannedEndsAtOnce) {
  run_async([]() -> asio::awaitable<void> {
    auto [sender, receiver] = mpsc::channel<ReportgenMessage>(kReportgenChannelCapacity);
    ReportgenInputs inputs;
    inputs.last = Report{};
    inputs.last->relay_latency.update(kA, ms(10), Probe::QadIpv4);
    inputs.relay_map = RelayMap({RelayConfig{kA, std::nullopt}});
    inputs.http = std::make_shared<const ProbeHttpClient>(nullptr);
    inputs.enabled = {Probe::Https};
    auto handle = start_reportgen(co_await asio::this_coro::executor, std::move(inputs), std::move(sender));
    auto messages = co_await bounded(drain(receiver));
    CO_ASSERT(messages.has_value());
    EXPECT_TRUE(messages->empty());
  }());
}

// With no last report, the actor sends HTTPS probes and runs a captive-portal check. The check
// arrives as one CaptivePortalMessage with found false, because the server answers correctly.
TEST(Reportgen, FirstRunSendsLatenciesAndTheCaptivePortalAnswer) {
  TestServer server({});
  run_async([&server]() -> asio::awaitable<void> {
    auto [sender, receiver] = mpsc::channel<ReportgenMessage>(kReportgenChannelCapacity);
    ReportgenInputs inputs;
    // No last report is set, so the captive-portal check runs against captive_portal_port.
    inputs.relay_map = RelayMap({RelayConfig{relay(server.url()), std::nullopt}});
    inputs.http = std::make_shared<const ProbeHttpClient>(nullptr);
    inputs.enabled = {Probe::Https};
    inputs.captive_portal_port = server.port();
    auto handle = start_reportgen(co_await asio::this_coro::executor, std::move(inputs), std::move(sender));
    auto messages = co_await bounded(drain(receiver));
    CO_ASSERT(messages.has_value());
    std::size_t latencies = 0;
    std::vector<std::optional<bool>> portal;
    for (const ReportgenMessage& message : *messages) {
      if (const auto* regular = std::get_if<RegularMessage>(&message)) {
        CO_ASSERT(regular->result.has_value());
        const auto* measured = std::get_if<Https>(&*regular->result);
        CO_ASSERT(measured != nullptr);
        EXPECT_EQ(measured->report.relay, relay(server.url()));
        ++latencies;
      } else {
        portal.push_back(std::get<CaptivePortalMessage>(message).found);
      }
    }
    EXPECT_EQ(latencies, kHttpsProbeAttempts);
    EXPECT_EQ(portal, std::vector<std::optional<bool>>{false});
  }());
}

// The ping is delayed 10 s, so by 600 ms all three probes, sent at 200, 300 and 400 ms, have
// reached the server. Dropping the handle must then end the channel with no messages within 2 s.
TEST(Reportgen, DroppingTheHandleStopsEverything) {
  Behaviour slow;
  slow.ping_delay = 10s;
  TestServer server(slow);
  run_async([&server]() -> asio::awaitable<void> {
    auto [sender, receiver] = mpsc::channel<ReportgenMessage>(kReportgenChannelCapacity);
    ReportgenInputs inputs;
    inputs.last = Report{};
    inputs.relay_map = RelayMap({RelayConfig{relay(server.url()), std::nullopt}});
    inputs.http = std::make_shared<const ProbeHttpClient>(nullptr);
    inputs.enabled = {Probe::Https};
    auto handle = std::make_optional(
        start_reportgen(co_await asio::this_coro::executor, std::move(inputs), std::move(sender)));
    co_await sleep(600ms);  // every probe is waiting for its answer
    // Resetting the optional destroys the handle, which stops the actor and its probes.
    handle.reset();
    // The channel ends long before any probe could time out.
    auto messages = co_await timeout(2s, drain(receiver));
    CO_ASSERT(messages.has_value());
    EXPECT_TRUE(messages->empty());
  }());
  // Three requests: every probe was sent and none was answered.
  EXPECT_EQ(server.requests(), 3);
}

// Two real relays and no QAD phase, so HTTPS latencies decide and the undelayed server wins.
// Without UDP this first run is full.
TEST(NetReportClient, PicksTheFasterOfTwoRelays) {
  Behaviour slow;
  slow.ping_delay = 150ms;
  TestServer fast_server({});
  TestServer slow_server(slow);
  run_async([&]() -> asio::awaitable<void> {
    NetReportClient::Options options;
    // The slow relay is listed first, so the winner does not simply follow map order.
    options.relay_map = RelayMap({RelayConfig{relay(slow_server.url()), std::nullopt},
                                  RelayConfig{relay(fast_server.url()), std::nullopt}});
    // Both servers answer /generate_204, so either could serve the portal check; the fast one is
    // used.
    options.captive_portal_port = fast_server.port();
    NetReportClient client(co_await asio::this_coro::executor, std::move(options));
    auto run = client.get_report({true, false}, false, CancellationToken());
    auto report = co_await bounded(std::move(run));
    CO_ASSERT(report.has_value());
    EXPECT_EQ(report->preferred_relay, relay(fast_server.url()));
    EXPECT_EQ(report->relay_latency.https().size(), 2u);
    EXPECT_GE(*report->relay_latency.get(relay(slow_server.url())), 150ms);
    EXPECT_FALSE(report->has_udp());
    EXPECT_EQ(client.reports_full(), 1u);
  }());
}

// The 404 ping leaves no latency, so preferred_relay stays unset. The 200 portal page sets
// captive_portal, and no QAD phase means no UDP, so full_after_captive_portal makes the next run
// full after only 10 s.
TEST(NetReportClient, CaptivePortalWithoutUdpMakesTheNextRunFull) {
  Behaviour portal;
  portal.ping_status = 404;  // no latency: the run waits for the whole actor
  portal.portal = Behaviour::Portal::Ok;
  TestServer server(portal);
  run_async([&]() -> asio::awaitable<void> {
    auto clock = std::make_shared<Instant>(Instant{} + 1h);
    NetReportClient::Options options;
    options.relay_map = RelayMap({RelayConfig{relay(server.url()), std::nullopt}});
    options.captive_portal_port = server.port();
    options.now = [clock] { return *clock; };
    NetReportClient client(co_await asio::this_coro::executor, std::move(options));
    auto first_run = client.get_report({true, false}, false, CancellationToken());
    auto first = co_await bounded(std::move(first_run));
    CO_ASSERT(first.has_value());
    EXPECT_EQ(first->captive_portal, true);
    EXPECT_TRUE(first->relay_latency.is_empty());
    EXPECT_EQ(first->preferred_relay, std::nullopt);

    *clock += 10s;
    auto second_run = client.get_report({true, false}, false, CancellationToken());
    auto second = co_await bounded(std::move(second_run));
    CO_ASSERT(second.has_value());
    EXPECT_EQ(client.reports(), 2u);
    EXPECT_EQ(client.reports_full(), 2u);
    // Full again, so the portal was checked again.
    EXPECT_EQ(second->captive_portal, true);
  }());
}

// FakeQad reports A by IPv4 and pushes an update for B at 4 ms with the same address. The update
// joins the report, giving two IPv4 latencies and no mapping variation, and B's 4 ms beats A's 10
// ms.
TEST(NetReportClient, AddressUpdatesCountWhileCollecting) {
  Behaviour failing;
  failing.ping_status = 404;
  TestServer server(failing);
  run_async([&]() -> asio::awaitable<void> {
    auto qad = std::make_shared<FakeQad>();
    qad->next = {qad4(kA, 10, "203.0.113.5:4000")};
    qad->update_v4 = QadProbeReport{kB, ms(4), sa("203.0.113.5:4000")};
    trace::ScopedCapture capture;
    NetReportClient::Options options;
    options.relay_map = RelayMap({RelayConfig{relay(server.url()), std::nullopt}, RelayConfig{kA, std::nullopt}});
    options.qad = qad;
    options.captive_portal_port = server.port();
    NetReportClient client(co_await asio::this_coro::executor, std::move(options));
    auto run = client.get_report({true, false}, false, CancellationToken());
    auto report = co_await bounded(std::move(run));
    CO_ASSERT(report.has_value());
    CO_ASSERT(qad->calls.size() == 1u);
    // The first run is full, and enough is 2 here, with two relays in the map, against 0 for an
    // empty map.
    EXPECT_EQ(qad->calls[0], (std::pair<std::size_t, bool>{2, true}));
    EXPECT_EQ(report->relay_latency.ipv4().size(), 2u);
    EXPECT_EQ(report->mapping_varies_by_dest_ipv4, false);
    EXPECT_EQ(report->preferred_relay, kB);
    // once requires exactly one such line under kLogTarget.
    EXPECT_TRUE(capture->once(kLogTarget, "new report from QAD V4"));
    // Every failed probe reaches the run as an error and is logged there.
    EXPECT_EQ(capture->count(kLogTarget, "probe failed: Probe failed",
                             {{"error", "Probe failed: Failed to run HTTPS probe: Error response from server 404: "
                                        "Not Found"}}),
              kHttpsProbeAttempts);
    EXPECT_TRUE(capture->once(kLogTarget, "net_report generated"));
  }());
}


// The token is cancelled before the run, so no HTTPS probe and no portal check go out. The QAD
// phase's result still fills the report, setting udp_v4 and A as preferred relay, while
// captive_portal stays unknown.
TEST(NetReportClient, ACancelledRunEndsWithWhatItHas) {
  TestServer server({});
  run_async([&]() -> asio::awaitable<void> {
    auto qad = std::make_shared<FakeQad>();
    qad->next = {qad4(kA, 10, "203.0.113.5:4000")};
    NetReportClient::Options options;
    options.relay_map = RelayMap({RelayConfig{relay(server.url()), std::nullopt}, RelayConfig{kA, std::nullopt}});
    options.qad = qad;
    options.captive_portal_port = server.port();
    NetReportClient client(co_await asio::this_coro::executor, std::move(options));
    CancellationToken cancel;
    cancel.cancel();
    auto run = client.get_report({true, false}, false, cancel);
    auto report = co_await bounded(std::move(run));
    CO_ASSERT(report.has_value());
    EXPECT_TRUE(report->udp_v4);
    EXPECT_TRUE(report->relay_latency.https().empty());
    EXPECT_EQ(report->captive_portal, std::nullopt);
    EXPECT_EQ(report->preferred_relay, kA);
  }());
  // Neither a probe nor the captive-portal check went out.
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace net_report_test
}  // namespace varn::net_report
