// The hold load: how many clients one relay keeps connected and answering.
//
// The load ramps up in steps (step, 2 step, ... up to the most clients, the
// last step exactly that). Each step dials the new clients (every one
// connected and authenticated, or the step fails), then sends one Ping from
// every client held so far and waits for its Pong, each within the ping
// deadline counted from that ping's own send. A step holds when every client
// connected and every ping was answered in time; the ramp stops at the first
// step that does not hold, or when the time limit would be passed.
//
// Printed on standard output, one line each, as key=value fields:
//   server_rss_idle_kib=K             before the first dial (with --server-pid)
//   step clients=N connected=.. dial_failures=.. dial_seconds=.. pongs=..
//        ping_failures=.. rtt_p50_ms=.. rtt_p99_ms=.. rtt_max_ms=..
//        server_rss_kib=.. load_rss_kib=.. held=yes|no [reason="..."]
//   held=N tried=N server_rss_idle_kib=.. server_rss_held_kib=..
// The RSS of the server comes from /proc/PID/status, read after the step's
// pings, when every client is connected and idle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/time.hpp"
#include "varn-base/src/relay_url.hpp"

namespace varn::relay_load {

struct HoldOptions {
  std::size_t step = 1000;
  std::size_t max_clients = 10000;
  // Dials in progress at once.
  std::size_t dial_parallel = 128;
  // Pings waiting for their pong at once.
  std::size_t ping_parallel = 10000;
  Duration dial_timeout = std::chrono::seconds(10);
  Duration ping_deadline = std::chrono::seconds(5);
  // For the whole ramp: no step starts dialling, and no dial starts, past it.
  Duration time_limit = std::chrono::seconds(300);
  std::optional<pid_t> server_pid;
};

// Runs the ramp and prints its lines. 0 when at least the first step held,
// 1 otherwise. Must run inside a task.
boost::asio::awaitable<int> run_hold(RelayUrl url, HoldOptions options);

}  // namespace varn::relay_load
