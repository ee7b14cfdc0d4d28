// The forward load: how many small datagrams one relay forwards per second
// between pairs of clients.
//
// Every pair's two clients send datagrams of one size to each other through
// the relay as fast as the relay forwards them: each sender buffers a burst
// of frames, flushes it (one write, one WebSocket message per frame) and goes
// on, until it is told to stop or has sent its most. A sender keeps at most
// kSendWindowBursts bursts on the way that its partner has not yet received,
// so that the senders fill no socket buffers and leave this process's time
// to the readers. When its partner receives nothing for kSendWindowWait, the
// sender takes what is on the way for dropped by the relay and goes on. A frame carries one datagram, or
// with `segments` above one that many laid end to end (the batch frame, as
// an endpoint with segmentation offload sends them). Every client reads
// all the time and counts the datagrams that came from its partner. After a
// warm-up, the datagrams received by all clients in the measured window,
// divided by the window's length, are the forwarding rate. The relay drops
// what it cannot queue (its send queues are bounded), so datagrams sent and
// datagrams received may differ; both are printed.
//
// Printed on standard output, one line, as key=value fields:
//   forward pairs=P size=B segments=G burst=N seconds=S sent=.. received=.. rate=..
//     sent_rate=.. server_cpu=.. load_cpu=.. errors=..
// where sent and received count datagrams (not frames), rate is datagrams
// received per second in the window, and server_cpu
// and load_cpu the cores' worth of CPU time the relay (with --server-pid)
// and this process used in it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/time.hpp"
#include "varn-base/src/relay_url.hpp"

namespace varn::relay_load {

// Bursts a sender has on the way before it waits for its partner.
inline constexpr std::uint64_t kSendWindowBursts = 32;
inline constexpr Duration kSendWindowWait = std::chrono::milliseconds(200);

struct ForwardOptions {
  std::size_t pairs = 100;
  std::size_t datagram_bytes = 64;
  // Datagrams per frame.
  std::size_t segments = 1;
  // Frames buffered before each flush.
  std::size_t burst = 16;
  Duration warmup = std::chrono::seconds(1);
  Duration measure = std::chrono::seconds(5);
  // The most datagrams one client sends, whatever the time.
  std::uint64_t max_per_sender = 50'000'000;
  std::size_t dial_parallel = 64;
  Duration dial_timeout = std::chrono::seconds(10);
  std::optional<pid_t> server_pid;
};

// Connects the pairs, runs the load and prints its line. 0 when every
// client connected and some datagram came through, 1 otherwise. Must run
// inside a task.
boost::asio::awaitable<int> run_forward(RelayUrl url, ForwardOptions options);

}  // namespace varn::relay_load
