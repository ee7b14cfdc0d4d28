// Loopback throughput of UdpSocket: one task sends 1200-byte datagrams as
// fast as the socket takes them, another receives, for a few seconds per
// mode (with and without segmentation offload on the sender and receive
// coalescing on the receiver). Prints packets/s and Gbit/s sent and
// received; UDP drops what the receiver cannot keep up with, so the two
// differ.
//
//   udp_socket_bench [seconds per mode, default 2]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/io/udp_socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace asio = boost::asio;
using namespace varn;
using namespace varn::quic::io;

namespace {

// Size of each datagram, and the segment size of every offloaded transmit, so packet counts in
// both send modes measure the same unit.
constexpr std::size_t kDatagram = 1200;
// Segments per offloaded transmit: 53 × 1200 bytes stays under 64 KiB.
constexpr std::size_t kSegmentsPerTransmit = 53;

// gso and gro only ask the socket configs for offload and coalescing; whether either is actually
// on is read back from the bound sockets when results are printed.
struct Mode {
  const char* name;
  bool gso;
  bool gro;
};

// datagrams counts individual kDatagram-sized packets, not transmits or receive records, so plain
// and offloaded modes compare directly.
struct Counts {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
};

// Each of the kBatchSize buffers is kMaxCoalescedBytes long, so one coalesced receive fits in a
// single buffer; a receive error stops the loop and returns the counts gathered so far.
asio::awaitable<Counts> receive_until(UdpSocket& socket, Instant end) {
  std::vector<std::vector<std::uint8_t>> storage(UdpSocket::kBatchSize,
                                                 std::vector<std::uint8_t>(kMaxCoalescedBytes));
  std::vector<std::span<std::uint8_t>> spans(storage.begin(), storage.end());
  std::vector<RecvMeta> metas(UdpSocket::kBatchSize);
  std::span<const std::span<std::uint8_t>> buffers(spans);
  std::span<RecvMeta> records(metas);
  Counts counts;
  while (Clock::now() < end) {
    // The 100 ms timeout lets the loop recheck the deadline when nothing arrives; an empty outer
    // result means the timeout fired, and the inner result holds how many records were filled.
    auto got = co_await timeout(std::chrono::milliseconds(100), socket.recv(buffers, records));
    if (!got) continue;
    if (!*got) {
      std::fprintf(stderr, "receive failed: %s\n", got->error().to_string().c_str());
      co_return counts;
    }
    for (std::size_t i = 0; i < **got; ++i) {
      counts.bytes += metas[i].len;
      // A coalesced record carries several datagrams of stride bytes, the last possibly shorter,
      // so this rounds up: len 2500 with stride 1200 gives (2500 + 1199) / 1200 = 3.
      counts.datagrams += (metas[i].len + metas[i].stride - 1) / metas[i].stride;
    }
  }
  co_return counts;
}

asio::awaitable<Counts> send_until(UdpSocket& socket, SocketAddr to, bool gso, Instant end) {
  // With offload, each Transmit carries 53 segments in a 63600-byte payload with segment size
  // kDatagram; without it, one 1200-byte datagram with segment size 0.
  const std::size_t per_transmit = gso ? kSegmentsPerTransmit : 1;
  std::vector<std::uint8_t> payload(kDatagram * per_transmit, 0xab);
  std::vector<Transmit> batch(gso ? 8 : UdpSocket::kBatchSize,
                              Transmit{to, std::nullopt, quic::EcnCodepoint::Ect0,
                                       gso ? kDatagram : 0, payload});
  Counts counts;
  while (Clock::now() < end) {
    std::span<const Transmit> rest(batch);
    while (!rest.empty()) {
      // send may take only a prefix of the batch; *sent counts whole Transmits accepted, and the
      // rest is retried until the batch is gone.
      auto sent = co_await socket.send(rest);
      if (!sent) {
        std::fprintf(stderr, "send failed: %s\n", sent.error().to_string().c_str());
        co_return counts;
      }
      // For example, 8 offloaded transmits accepted add 8 × 53 = 424 datagrams and 8 × 63600
      // bytes.
      counts.datagrams += *sent * per_transmit;
      counts.bytes += *sent * payload.size();
      rest = rest.subspan(*sent);
    }
    // Let other tasks of this worker run, as a paced driver would.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return counts;
}

void print_rate(const char* what, const Counts& counts, double seconds) {
  std::printf("  %-8s %10.0f packets/s  %7.2f Gbit/s\n", what,
              static_cast<double>(counts.datagrams) / seconds,
              static_cast<double>(counts.bytes) * 8 / seconds / 1e9);
}

// Each mode binds a fresh sender and receiver on loopback with port 0, so no state carries between
// modes.
asio::awaitable<int> run(double seconds) {
  auto executor = co_await asio::this_coro::executor;
  const Mode modes[] = {
      {"sendmmsg, plain receive", false, false},
      {"sendmmsg, GRO receive", false, true},
      {"GSO send, plain receive", true, false},
      {"GSO send, GRO receive", true, true},
  };
  for (const Mode& mode : modes) {
    UdpSocketConfig send_config;
    send_config.bind_addr = SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0);
    send_config.allow_gso = mode.gso;
    // The receiver reuses the loopback bind address but never offloads sends.
    UdpSocketConfig recv_config = send_config;
    recv_config.allow_gso = false;
    recv_config.allow_gro = mode.gro;
    auto sender = UdpSocket::bind(executor, send_config);
    auto receiver = UdpSocket::bind(executor, recv_config);
    if (!sender || !receiver) {
      std::fprintf(stderr, "bind failed\n");
      co_return 1;
    }
    const auto duration = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    const Instant start = Clock::now();
    const Instant end = start + duration;
    // The reader is spawned before sending starts and runs 200 ms past the send deadline, so
    // datagrams still in flight are counted.
    auto reader = spawn(executor, receive_until(**receiver, end + std::chrono::milliseconds(200)));
    const SocketAddr to = *(*receiver)->local_addr();
    // Offloaded transmits are used only when the sender reports more than one segment per
    // transmit; otherwise the GSO modes send single datagrams.
    const bool offload = mode.gso && (*sender)->max_transmit_segments() > 1;
    auto sent = co_await send_until(**sender, to, offload, end);
    // Both rates divide by the sending time measured here, which excludes the receiver's extra 200
    // ms.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    auto received = co_await reader.join();
    std::printf("%s (offload %s, coalescing %s):\n", mode.name,
                (*sender)->max_transmit_segments() > 1 ? "on" : "off",
                (*receiver)->max_gro_segments() > 1 ? "on" : "off");
    print_rate("sent", sent, elapsed);
    if (received) {
      print_rate("received", *received, elapsed);
      // Received is clamped to sent, so the percentage never goes negative: 1000 sent and 900
      // received print 10.0 %.
      std::printf("  %-8s %9.1f %%\n", "lost",
                  sent.datagrams == 0 ? 0.0
                                      : 100.0 * static_cast<double>(sent.datagrams - std::min(sent.datagrams, received->datagrams)) /
                                            static_cast<double>(sent.datagrams));
    }
    std::printf("  send waits %llu, receive side waits %llu\n",
                static_cast<unsigned long long>((*sender)->stats().readiness_waits),
                static_cast<unsigned long long>((*receiver)->stats().readiness_waits));
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // atof yields 0 for text that is not a number, which fails the check below and prints the usage
  // line.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: udp_socket_bench [seconds per mode]\n");
    return 2;
  }
  auto runtime = Runtime::build(2);
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().to_string().c_str());
    return 1;
  }
  // run's return value becomes the process exit code: 1 if a bind fails, 0 otherwise.
  return runtime->block_on(run(seconds));
}
