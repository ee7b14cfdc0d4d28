// What a flood of garbage Initials costs a listening QUIC endpoint: a
// server AsyncEndpoint in this process on 127.0.0.1, its resident memory and
// the handshake time of a client (median of several, each a fresh
// connection) measured idle, then a sender thread fires 1200-byte datagrams
// that parse as client Initials of version 1, each with a fresh random DCID
// and SCID and a random payload that no Initial key opens, at a fixed rate.
// Handshakes are timed again during the flood and right after it, and the
// memory read once the server has taken in the last datagram; optionally
// once more after a wait that outlasts the idle timeout (30 s), when the
// state a flood left behind would expire.
//
//   initial_flood_bench [--count N] [--rate N/s] [--handshakes N] [--after S]
//
// Defaults: 20,000 Initials at 2,000/s, 15 handshakes per median, no late
// measurement. The flood is bounded by its count and by twice its planned
// duration plus 5 s. Prints the figures side by side with their ratios to
// the idle ones and the targets (RSS growth at most 32 MiB, a handshake
// after the flood at most twice an idle one); it asserts nothing, but exits
// 1 when a handshake fails.
//
// Last, the sans-I/O core alone: the server CPU time a garbage Initial and
// a genuine first Initial cost when fed straight to an Endpoint.
//
// Resident memory is the whole process's (the client endpoint too, which
// does nothing during the flood). Process CPU during the flood includes the
// sender thread.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include "quic/driver/async_endpoint.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/io/udp_socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

namespace asio = boost::asio;
using namespace varn;
using namespace varn::quic;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "flood";
constexpr std::size_t kDatagram = 1200;
constexpr double kMiB = 1024.0 * 1024.0;
// Targets the figures are read against.
constexpr double kRssGrowthTargetMiB = 32;
constexpr double kHandshakeRatioTarget = 2;

struct Options {
  std::uint64_t count = 20'000;
  std::uint64_t rate = 2'000;  // per second
  int handshakes = 15;
  int after_seconds = 0;  // 0: no late measurement
};

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kMiB;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::unique_ptr<io::DatagramSocket> loopback_socket(const asio::any_io_executor& executor) {
  io::UdpSocketConfig config;
  config.bind_addr = SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0);
  auto socket = io::UdpSocket::bind(executor, config);
  if (!socket) {
    std::fprintf(stderr, "initial_flood_bench: cannot bind: %s\n", socket.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*socket);
}

std::optional<tls::ServerConfig> server_tls() {
  tls::ServerOptions options;
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  options.certificates.ed25519_raw_key_seed = seed;
  options.alpn = {kAlpn};
  auto config = tls::ServerConfig::create(options);
  if (!config) {
    std::fprintf(stderr, "initial_flood_bench: %s\n", config.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*config);
}

std::optional<tls::ClientConfig> client_tls() {
  tls::ClientOptions options;
  options.raw_key_verifier = tls::accept_any_certificate();
  options.alpn = {kAlpn};
  auto config = tls::ClientConfig::create(options);
  if (!config) {
    std::fprintf(stderr, "initial_flood_bench: %s\n", config.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*config);
}

// A datagram that any server must take for a new client's first Initial
// until it tries to open it: version 1, an 8-byte DCID and SCID, no token,
// a Length that covers the rest, and random bytes for packet number,
// payload and tag.
void make_garbage_initial(std::mt19937_64& rng, std::array<std::uint8_t, kDatagram>& out) {
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  std::size_t i = 0;
  out[i++] = 0xc3;  // long header, fixed bit, Initial, 4-byte packet number
  out[i++] = 0x00;
  out[i++] = 0x00;
  out[i++] = 0x00;
  out[i++] = 0x01;
  out[i++] = 8;  // DCID length; random DCID follows
  i += 8;
  out[i++] = 8;  // SCID length
  i += 8;
  out[i++] = 0;  // token length
  const std::size_t length = kDatagram - (i + 2);
  out[i++] = static_cast<std::uint8_t>(0x40 | (length >> 8));
  out[i++] = static_cast<std::uint8_t>(length & 0xff);
}

struct FloodResult {
  std::uint64_t sent = 0;
  double seconds = 0;
};

// Sends `count` garbage Initials to `to` at `rate` per second from a plain
// socket, stopping early at `deadline`.
FloodResult flood(const SocketAddr& to, std::uint64_t count, std::uint64_t rate, Clock::time_point deadline) {
  FloodResult result;
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    std::perror("initial_flood_bench: socket");
    return result;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(to.port());
  const auto octets = to.ip().v4_octets();
  std::memcpy(&addr.sin_addr, octets.data(), 4);
  std::mt19937_64 rng(0x5eed);
  std::array<std::uint8_t, kDatagram> datagram{};
  const auto start = Clock::now();
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint64_t>(rate, 1));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto due = start + interval * static_cast<std::int64_t>(i);
    if (due > deadline) break;
    std::this_thread::sleep_until(due);
    make_garbage_initial(rng, datagram);
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) ==
        static_cast<ssize_t>(datagram.size())) {
      ++result.sent;
    }
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return result;
}

// The sans-I/O core alone, without sockets or threads: server CPU time per
// garbage Initial and per genuine first Initial (which makes a connection and
// answers with the server's first flight), and the connections each kind
// left behind.
struct CoreCost {
  double garbage_us = 0;
  std::size_t garbage_connections = 0;
  double genuine_us = 0;
  std::size_t genuine_connections = 0;
};

CoreCost core_cost(const tls::ServerConfig& server_tls, const tls::ClientConfig& client_tls, std::uint64_t garbage,
                   std::size_t genuine) {
  const quic::Instant now = quic::Instant::from_nanoseconds(1'000'000'000);
  const NetAddress server_address = NetAddress::v4({127, 0, 0, 1}, 4433);
  const NetAddress client_address = NetAddress::v4({127, 0, 0, 2}, 50000);
  const PathAddress at_server{server_address, client_address};
  const auto thread_seconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  CoreCost cost;

  EndpointConfig config;
  config.listen = ListenConfig{server_tls, TransportConfig{}};
  config.max_half_open_connections = genuine + 1;
  Endpoint server(std::move(config));
  std::mt19937_64 rng(0xc0de);
  std::array<std::uint8_t, kDatagram> datagram{};
  double start = thread_seconds();
  for (std::uint64_t i = 0; i < garbage; ++i) {
    make_garbage_initial(rng, datagram);
    server.handle_datagram(now, at_server, EcnCodepoint::NotEct, datagram);
  }
  cost.garbage_us = (thread_seconds() - start) * 1e6 / static_cast<double>(garbage);
  cost.garbage_connections = server.connection_count();

  // The clients' first datagrams, made before the clock starts.
  std::vector<std::vector<std::uint8_t>> firsts;
  std::vector<std::uint8_t> buffer(io::kMaxCoalescedBytes);
  for (std::size_t i = 0; i < genuine; ++i) {
    ConnectParams params{.tls = client_tls,
                         .server_name = "localhost",
                         .path = PathAddress{client_address, server_address},
                         .transport = {},
                         .token = {},
                         .entropy = nullptr,
                         .connection_ids = nullptr,
                         .handle = 0};
    auto client = Connection::connect(now, std::move(params));
    if (!client) continue;
    if (auto t = client->poll_transmit(now, buffer)) firsts.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(t->segment_size));
  }
  const std::size_t before = server.connection_count();
  start = thread_seconds();
  for (auto& first : firsts) server.handle_datagram(now, at_server, EcnCodepoint::NotEct, first);
  cost.genuine_us = firsts.empty() ? 0 : (thread_seconds() - start) * 1e6 / static_cast<double>(firsts.size());
  cost.genuine_connections = server.connection_count() - before;
  return cost;
}

asio::awaitable<void> accept_and_drop(AsyncEndpoint server) {
  for (;;) {
    auto connection = co_await server.accept();
    if (!connection) co_return;
    // Dropping the handle closes the connection.
  }
}

// One fresh connection to `server`: milliseconds to a completed handshake,
// or nullopt when it failed or took over 30 s.
asio::awaitable<std::optional<double>> handshake_ms(AsyncEndpoint& client, const SocketAddr& server,
                                                    const tls::ClientConfig& tls) {
  ClientParams params{.tls = tls, .server_name = "localhost", .remote = server, .transport = {}, .token = {}};
  const auto start = Clock::now();
  auto connected = co_await varn::timeout(std::chrono::seconds(30), client.connect(std::move(params)));
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!connected || !*connected) {
    std::fprintf(stderr, "initial_flood_bench: handshake failed: %s\n",
                 connected ? connected->error().to_string().c_str() : "timed out after 30 s");
    co_return std::nullopt;
  }
  (*connected)->close(0, "done");
  co_return ms;
}

asio::awaitable<std::optional<double>> median_handshake(AsyncEndpoint& client, const SocketAddr& server,
                                                        const tls::ClientConfig& tls, int n) {
  std::vector<double> samples;
  for (int i = 0; i < n; ++i) {
    auto ms = co_await handshake_ms(client, server, tls);
    if (!ms) co_return std::nullopt;
    samples.push_back(*ms);
  }
  co_return median(samples);
}

// Waits until the server has taken in everything it was sent (its count of
// dropped datagrams has stopped moving), at most 5 s.
asio::awaitable<void> settle(const AsyncEndpoint& server) {
  std::uint64_t last = server.stats().datagrams_dropped;
  for (int i = 0; i < 50; ++i) {
    co_await varn::sleep(std::chrono::milliseconds(100));
    const std::uint64_t now = server.stats().datagrams_dropped;
    if (now == last) co_return;
    last = now;
  }
}

void print_row(const char* name, double idle, double after, const char* target) {
  std::printf("%-28s %12.2f %12.2f %8.2f   %s\n", name, idle, after, idle > 0 ? after / idle : 0.0, target);
}

asio::awaitable<int> run(Options options, tls::ServerConfig server_config, tls::ClientConfig client_config) {
  const auto& executor = varn::detail::current_executor();
  AsyncEndpointConfig server_endpoint_config;
  server_endpoint_config.endpoint.listen = ListenConfig{std::move(server_config), TransportConfig{}};
  server_endpoint_config.socket = loopback_socket(executor);
  auto server = AsyncEndpoint::start(executor, std::move(server_endpoint_config));
  AsyncEndpointConfig client_endpoint_config;
  client_endpoint_config.socket = loopback_socket(executor);
  auto client = AsyncEndpoint::start(executor, std::move(client_endpoint_config));
  const SocketAddr address = server.local_addr();
  auto accepting = spawn(accept_and_drop(server));

  // Warm up (TLS, allocator, page cache) before anything is measured.
  if (!co_await median_handshake(client, address, client_config, 3)) co_return 1;
  co_await varn::sleep(std::chrono::milliseconds(300));
  const auto idle_handshake = co_await median_handshake(client, address, client_config, options.handshakes);
  if (!idle_handshake) co_return 1;
  co_await varn::sleep(std::chrono::milliseconds(300));
  const double idle_rss = resident_mib();
  const std::size_t idle_connections = server.connection_count();
  const auto idle_stats = server.stats();

  const double planned = static_cast<double>(options.count) / static_cast<double>(std::max<std::uint64_t>(options.rate, 1));
  const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<std::int64_t>(planned * 2000) + 5000);
  const double cpu_before = cpu_seconds();
  std::atomic<bool> flooding{true};
  FloodResult flooded;
  std::thread sender([&] {
    flooded = flood(address, options.count, options.rate, deadline);
    flooding = false;
  });
  // Handshakes while it lasts, one every half second.
  std::vector<double> during;
  bool failed = false;
  while (flooding && !failed) {
    co_await varn::sleep(std::chrono::milliseconds(500));
    if (!flooding) break;
    auto ms = co_await handshake_ms(client, address, client_config);
    if (ms) {
      during.push_back(*ms);
    } else {
      failed = true;
    }
  }
  sender.join();
  co_await settle(server);
  const double cpu_after = cpu_seconds();
  const double after_rss = resident_mib();
  const std::size_t after_connections = server.connection_count();
  const auto after_stats = server.stats();
  const auto after_handshake = co_await median_handshake(client, address, client_config, options.handshakes);
  if (!after_handshake || failed) co_return 1;

  std::optional<double> late_rss;
  std::optional<double> late_handshake;
  double late_cpu = 0;
  if (options.after_seconds > 0) {
    const double cpu_start = cpu_seconds();
    co_await varn::sleep(std::chrono::seconds(options.after_seconds));
    late_cpu = cpu_seconds() - cpu_start;
    late_rss = resident_mib();
    late_handshake = co_await median_handshake(client, address, client_config, options.handshakes);
    if (!late_handshake) co_return 1;
  }

  client.close(0, "done");
  server.close(0, "done");
  (void)co_await varn::timeout(std::chrono::seconds(2), client.wait_idle());
  (void)co_await varn::timeout(std::chrono::seconds(2), server.wait_idle());
  accepting.abort();

  const double growth = after_rss - idle_rss;
  const double ratio = *after_handshake / *idle_handshake;
  std::printf("initial flood: %llu garbage %zu-byte Initials sent to %s in %.1f s (%llu planned at %llu/s)\n",
              static_cast<unsigned long long>(flooded.sent), kDatagram, address.to_string().c_str(), flooded.seconds,
              static_cast<unsigned long long>(options.count), static_cast<unsigned long long>(options.rate));
  std::printf("server: %zu connections idle, %zu after the flood; datagrams dropped +%llu, Retries sent +%llu\n",
              idle_connections, after_connections,
              static_cast<unsigned long long>(after_stats.datagrams_dropped - idle_stats.datagrams_dropped),
              static_cast<unsigned long long>(after_stats.retries_sent - idle_stats.retries_sent));
  const double cpu = cpu_after - cpu_before;
  std::printf("process CPU during the flood: %.2f s (%.1f us per Initial, sender included)\n", cpu,
              flooded.sent == 0 ? 0.0 : cpu * 1e6 / static_cast<double>(flooded.sent));
  if (!during.empty()) {
    std::printf("handshakes during the flood: %zu, median %.2f ms, slowest %.2f ms\n", during.size(), median(during),
                *std::max_element(during.begin(), during.end()));
  }
  std::printf("\n%-28s %12s %12s %8s   %s\n", "", "idle", "after flood", "ratio", "target");
  char rss_target[96];
  std::snprintf(rss_target, sizeof(rss_target), "%s: growth %.2f MiB, at most %.0f MiB",
                growth <= kRssGrowthTargetMiB ? "met" : "MISSED", growth, kRssGrowthTargetMiB);
  char handshake_target[96];
  std::snprintf(handshake_target, sizeof(handshake_target), "%s: ratio at most %.0f",
                ratio <= kHandshakeRatioTarget ? "met" : "MISSED", kHandshakeRatioTarget);
  print_row("resident memory (MiB)", idle_rss, after_rss, rss_target);
  print_row("handshake, median (ms)", *idle_handshake, *after_handshake, handshake_target);
  if (late_rss && late_handshake) {
    std::printf("\n%d s later (past the idle timeout; process CPU in the wait %.2f s):\n", options.after_seconds,
                late_cpu);
    print_row("resident memory (MiB)", idle_rss, *late_rss, "");
    print_row("handshake, median (ms)", *idle_handshake, *late_handshake, "");
  }
  co_return 0;
}

bool parse_number(const char* text, std::uint64_t& out) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*text == '\0' || *end != '\0') return false;
  out = value;
  return true;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: initial_flood_bench [--count N] [--rate N/s] [--handshakes N] [--after S]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    const std::string flag = argv[i];
    std::uint64_t value = 0;
    if (!parse_number(argv[i + 1], value)) usage();
    // Bounded, so that a typo cannot start an endless flood.
    if (flag == "--count" && value >= 1 && value <= 1'000'000) {
      options.count = value;
    } else if (flag == "--rate" && value >= 1 && value <= 200'000) {
      options.rate = value;
    } else if (flag == "--handshakes" && value >= 1 && value <= 1000) {
      options.handshakes = static_cast<int>(value);
    } else if (flag == "--after" && value <= 600) {
      options.after_seconds = static_cast<int>(value);
    } else {
      usage();
    }
  }
  auto server_config = server_tls();
  auto client_config = client_tls();
  if (!server_config || !client_config) return 1;
  auto runtime = Runtime::build(2);
  if (!runtime) return 1;
  const int code = runtime->block_on(run(options, *server_config, *client_config));
  if (code != 0) return code;
  // After the memory figures: what this allocates would otherwise be in the
  // idle figure, and the flood could reuse it unseen.
  constexpr std::size_t kGenuine = 200;
  const CoreCost core = core_cost(*server_config, *client_config, options.count, kGenuine);
  std::printf("\ncore alone (sans-I/O Endpoint, one thread, CPU time per first Initial):\n");
  std::printf("  garbage %8.2f us  (%llu sent, %zu connections made)\n", core.garbage_us,
              static_cast<unsigned long long>(options.count), core.garbage_connections);
  std::printf("  genuine %8.2f us  (%zu sent, %zu connections made)\n", core.genuine_us, kGenuine,
              core.genuine_connections);
  std::printf("  ratio garbage / genuine: %.3f\n", core.genuine_us > 0 ? core.garbage_us / core.genuine_us : 0.0);
  return 0;
}
