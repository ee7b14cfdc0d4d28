// relay-load: puts one relay under many clients and prints what it held.
//
//   relay-load hold --url URL [--server-pid PID] [--step N] [--max-clients N]
//                   [--dial-parallel N] [--ping-parallel N] [--dial-timeout S]
//                   [--ping-deadline S] [--time-limit S] [--threads N]
//   relay-load forward --url URL [--server-pid PID] [--pairs N] [--size BYTES]
//                      [--segments N] [--burst N] [--warmup S] [--seconds S]
//                      [--max-per-sender N] [--threads N]
//
// `hold` ramps up connected clients and checks that each one's ping is
// answered (hold_load.hpp); `forward` measures the datagrams per second the
// relay forwards between pairs of clients (forward_load.hpp). Both print
// key=value lines on standard output for scripts/bench-relay. Every client is
// a relay client connection of our own (varn-relay), dialled with a fresh
// key; all of them run on one runtime of --threads workers (default 1: the
// bench pins this process to one core).
//
// With --server-pid, the relay's resident memory and CPU time come from
// /proc. Exit status: 0 when the load ran (hold: at least one step held), 1
// when it did not, 2 for bad arguments.
#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "runtime/runtime.hpp"
#include "runtime/trace_stderr.hpp"
#include "tools/relay-load/forward_load.hpp"
#include "tools/relay-load/hold_load.hpp"
#include "varn-base/src/relay_url.hpp"

namespace {

using namespace varn;
using namespace varn::relay_load;

Duration seconds(double value) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

}  // namespace

int main(int argc, char** argv) {
  (void)trace::init_from_env();
  CLI::App app{"relay-load: puts one relay under many clients"};
  app.require_subcommand(1);

  std::string url_text;
  std::optional<int> server_pid;
  std::size_t threads = 1;
  const auto add_common = [&](CLI::App* command) {
    command->add_option("--url", url_text, "The relay, e.g. http://127.0.0.1:3340/")->required();
    command->add_option("--server-pid", server_pid, "The relay's process id, for its memory and CPU time")
        ->check(CLI::PositiveNumber);
    command->add_option("--threads", threads, "Runtime worker threads")->check(CLI::Range(1, 64));
  };

  HoldOptions hold;
  double dial_timeout = 10;
  double ping_deadline = 5;
  double time_limit = 300;
  CLI::App* hold_command = app.add_subcommand("hold", "Ramp up clients and check that every ping is answered");
  add_common(hold_command);
  hold_command->add_option("--step", hold.step, "Clients added per step")->check(CLI::Range(1, 1000000));
  hold_command->add_option("--max-clients", hold.max_clients, "The most clients")->check(CLI::Range(1, 1000000));
  hold_command->add_option("--dial-parallel", hold.dial_parallel, "Dials at once")->check(CLI::Range(1, 100000));
  hold_command->add_option("--ping-parallel", hold.ping_parallel, "Pings at once")->check(CLI::Range(1, 1000000));
  hold_command->add_option("--dial-timeout", dial_timeout, "Seconds one dial may take")->check(CLI::Range(0.1, 600.0));
  hold_command->add_option("--ping-deadline", ping_deadline, "Seconds a pong may take")->check(CLI::Range(0.01, 600.0));
  hold_command->add_option("--time-limit", time_limit, "Seconds the whole ramp may take")->check(CLI::Range(1.0, 3600.0));

  ForwardOptions forward;
  double warmup = 1;
  double measure = 5;
  CLI::App* forward_command = app.add_subcommand("forward", "Datagrams per second between pairs of clients");
  add_common(forward_command);
  forward_command->add_option("--pairs", forward.pairs, "Client pairs")->check(CLI::Range(1, 10000));
  forward_command->add_option("--size", forward.datagram_bytes, "Bytes per datagram")->check(CLI::Range(1, 65000));
  forward_command->add_option("--segments", forward.segments, "Datagrams per frame (above 1: batch frames)")
      ->check(CLI::Range(1, 1024));
  forward_command->add_option("--burst", forward.burst, "Frames per flush")->check(CLI::Range(1, 4096));
  forward_command->add_option("--warmup", warmup, "Seconds before the measured window")->check(CLI::Range(0.0, 60.0));
  forward_command->add_option("--seconds", measure, "Seconds measured")->check(CLI::Range(0.1, 600.0));
  forward_command->add_option("--max-per-sender", forward.max_per_sender, "The most datagrams one client sends")
      ->check(CLI::PositiveNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  if (forward_command->parsed() && forward.datagram_bytes * forward.segments > 65000) {
    std::fprintf(stderr, "relay-load: --size times --segments must fit one frame (65000 bytes)\n");
    return 2;
  }
  auto url = RelayUrl::parse(url_text);
  if (!url) {
    std::fprintf(stderr, "relay-load: \"%s\" is not a relay URL: %s\n", url_text.c_str(),
                 url.error().to_string().c_str());
    return 2;
  }
  auto runtime = Runtime::build(threads);
  if (!runtime) {
    std::fprintf(stderr, "relay-load: %s\n", runtime.error().to_string().c_str());
    return 1;
  }
  if (hold_command->parsed()) {
    hold.server_pid = server_pid;
    hold.dial_timeout = seconds(dial_timeout);
    hold.ping_deadline = seconds(ping_deadline);
    hold.time_limit = seconds(time_limit);
    return runtime->block_on(run_hold(std::move(*url), hold));
  }
  forward.server_pid = server_pid;
  forward.dial_timeout = seconds(dial_timeout);
  forward.warmup = seconds(warmup);
  forward.measure = seconds(measure);
  return runtime->block_on(run_forward(std::move(*url), forward));
}
