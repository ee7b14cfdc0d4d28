// Heap allocations per QUIC packet in a steady bulk transfer: a client and a
// server AsyncEndpoint in this process, over loopback UDP, move bytes on one
// stream from client to server. Allocations are counted by the replaced
// global operator new, from every thread, only between the end of a warm-up
// (the handshake, slow start and the first buffers) and the last measured
// byte; packets are the packets sent and received in that window by both
// connections, so each packet on the wire counts twice (once per side).
//
//   quic_alloc_bench [MiB measured, default 64] [MiB of warm-up, default 16]
//
// Prints the figure on one line that scripts/bench-quic reads:
//   allocations per packet: A (N allocations, M packets)
// and the bytes allocated per packet on the next. It asserts nothing: a
// regression shows as a larger figure.
//
// To find where allocations come from, set QUIC_ALLOC_BENCH_TRACE=N: every
// Nth counted allocation records its call stack, and the stacks go to stderr
// at the end as "trace size=S module+0xoffset ..." lines, innermost frame
// first, for `addr2line -f -C -e module offset` to name.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <execinfo.h>

#include <boost/asio/awaitable.hpp>

#include "quic/driver/async_endpoint.hpp"
#include "quic/io/udp_socket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_allocated_bytes{0};

// Stacks sampled for QUIC_ALLOC_BENCH_TRACE, in fixed storage: recording one
// must not allocate.
constexpr std::size_t kTraceDepth = 24;
constexpr std::size_t kTraceSamples = 8192;
struct TraceSample {
  std::size_t size = 0;
  int depth = 0;
  std::array<void*, kTraceDepth> frames{};
};
std::uint64_t g_trace_every = 0;
std::array<TraceSample, kTraceSamples> g_trace_samples;
std::atomic<std::size_t> g_trace_count{0};
thread_local bool t_tracing = false;

void trace_allocation(std::uint64_t index, std::size_t size) noexcept {
  if (g_trace_every == 0 || index % g_trace_every != 0 || t_tracing) return;
  const std::size_t slot = g_trace_count.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kTraceSamples) return;
  t_tracing = true;
  auto& sample = g_trace_samples[slot];
  sample.size = size;
  sample.depth = backtrace(sample.frames.data(), static_cast<int>(kTraceDepth));
  t_tracing = false;
}

void print_trace() {
  const std::size_t n = std::min(g_trace_count.load(), kTraceSamples);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& sample = g_trace_samples[i];
    std::fprintf(stderr, "trace size=%zu", sample.size);
    for (int f = 0; f < sample.depth; ++f) {
      Dl_info info{};
      if (dladdr(sample.frames[static_cast<std::size_t>(f)], &info) != 0 && info.dli_fname != nullptr) {
        const auto offset = reinterpret_cast<std::uintptr_t>(sample.frames[static_cast<std::size_t>(f)]) -
                            reinterpret_cast<std::uintptr_t>(info.dli_fbase);
        std::fprintf(stderr, " %s+0x%zx", info.dli_fname, static_cast<std::size_t>(offset));
      } else {
        std::fprintf(stderr, " ?");
      }
    }
    std::fprintf(stderr, "\n");
  }
}

// Out of line so the compiler does not pair malloc with operator delete.
[[gnu::noinline]] void* counted_alloc(std::size_t size) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) {
    const std::uint64_t index = g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    trace_allocation(index, size);
  }
  return std::malloc(size == 0 ? 1 : size);
}

[[gnu::noinline]] void* counted_aligned_alloc(std::size_t size, std::align_val_t align) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) {
    const std::uint64_t index = g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
    trace_allocation(index, size);
  }
  const auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded);
}

[[gnu::noinline]] void counted_free(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = counted_aligned_alloc(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

namespace asio = boost::asio;
using namespace varn;
using namespace varn::quic;

constexpr const char* kAlpn = "perf";
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

struct Window {
  std::uint64_t warm_up = 0;   // bytes before counting starts
  std::uint64_t measured = 0;  // bytes while counting
};

// What one connection's first path counted so far.
struct PathCounts {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t bytes_sent = 0;
};

PathCounts counts_of(const AsyncConnection& connection) {
  const auto stats = connection.stats();
  if (stats.paths.empty()) return {};
  const auto& path = stats.paths[0];
  return {path.packets_sent, path.packets_received, path.bytes_sent};
}

PathCounts operator-(const PathCounts& a, const PathCounts& b) {
  return {a.packets_sent - b.packets_sent, a.packets_received - b.packets_received, a.bytes_sent - b.bytes_sent};
}

struct Figures {
  std::uint64_t allocations = 0;
  std::uint64_t allocated_bytes = 0;
  PathCounts client;  // the sending side
  PathCounts server;  // the receiving side
  double seconds = 0;
  std::uint64_t bytes = 0;

  std::uint64_t packets() const {
    return client.packets_sent + client.packets_received + server.packets_sent + server.packets_received;
  }
};

TransportConfig bulk_transport() {
  TransportConfig transport;
  // The same room quic-perf gives a fast loopback path.
  transport.stream_receive_window = 16u << 20;
  transport.send_window = 32u << 20;
  return transport;
}

std::unique_ptr<io::DatagramSocket> loopback_socket(const asio::any_io_executor& executor) {
  io::UdpSocketConfig config;
  config.bind_addr = SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0);
  auto socket = io::UdpSocket::bind(executor, config);
  if (!socket) {
    std::fprintf(stderr, "quic_alloc_bench: cannot bind: %s\n", socket.error().to_string().c_str());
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
    std::fprintf(stderr, "quic_alloc_bench: %s\n", config.error().to_string().c_str());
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
    std::fprintf(stderr, "quic_alloc_bench: %s\n", config.error().to_string().c_str());
    return std::nullopt;
  }
  return std::move(*config);
}

asio::awaitable<Result<void, DriverError>> send_all(SendStream send, std::uint64_t total) {
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i % 251);
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), total - sent));
    auto written = co_await send.write_all(std::span<const std::uint8_t>(chunk.data(), n));
    if (!written) co_return written;
    sent += n;
  }
  co_return send.finish();
}

// Reads the stream to its end and opens and closes the counting window at
// the byte offsets `window` names. The stats snapshots allocate, so they are
// taken outside the window.
asio::awaitable<std::optional<Figures>> receive_all(RecvStream recv, AsyncConnection server, AsyncConnection client,
                                                    Window window) {
  std::vector<std::uint8_t> buffer(kChunk);
  const std::uint64_t end = window.warm_up + window.measured;
  std::uint64_t received = 0;
  PathCounts client_at_start;
  PathCounts server_at_start;
  std::chrono::steady_clock::time_point started;
  Figures figures;
  bool counting = false;
  for (;;) {
    auto r = co_await recv.read(buffer);
    if (!r) {
      std::fprintf(stderr, "quic_alloc_bench: read after %llu bytes: %s\n",
                   static_cast<unsigned long long>(received), r.error().to_string().c_str());
      g_counting = false;
      co_return std::nullopt;
    }
    received += r->bytes;
    if (!counting && received >= window.warm_up && received < end) {
      client_at_start = counts_of(client);
      server_at_start = counts_of(server);
      figures.bytes = received;
      started = std::chrono::steady_clock::now();
      g_allocations = 0;
      g_allocated_bytes = 0;
      g_counting = true;
      counting = true;
    } else if (counting && received >= end) {
      g_counting = false;
      counting = false;
      figures.allocations = g_allocations;
      figures.allocated_bytes = g_allocated_bytes;
      figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      figures.client = counts_of(client) - client_at_start;
      figures.server = counts_of(server) - server_at_start;
      figures.bytes = received - figures.bytes;
    }
    if (r->fin) break;
  }
  if (received != end || figures.packets() == 0) {
    std::fprintf(stderr, "quic_alloc_bench: got %llu of %llu bytes\n", static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(end));
    co_return std::nullopt;
  }
  co_return figures;
}

asio::awaitable<int> run(Window window, tls::ServerConfig server_config, tls::ClientConfig client_config) {
  const auto& executor = varn::detail::current_executor();
  AsyncEndpointConfig server_endpoint_config;
  server_endpoint_config.endpoint.listen = ListenConfig{std::move(server_config), bulk_transport()};
  server_endpoint_config.socket = loopback_socket(executor);
  auto server = AsyncEndpoint::start(executor, std::move(server_endpoint_config));
  AsyncEndpointConfig client_endpoint_config;
  client_endpoint_config.socket = loopback_socket(executor);
  auto client = AsyncEndpoint::start(executor, std::move(client_endpoint_config));

  auto accepting = spawn(server.accept());
  // A named variable, not a temporary inside the co_await: g++ 12 mishandles
  // an aggregate temporary built there (its string's inline buffer was freed
  // as if it were on the heap).
  ClientParams params{.tls = std::move(client_config),
                      .server_name = "localhost",
                      .remote = server.local_addr(),
                      .transport = bulk_transport(),
                      .token = {}};
  auto connected = co_await varn::timeout(std::chrono::seconds(10), client.connect(std::move(params)));
  if (!connected || !*connected) {
    std::fprintf(stderr, "quic_alloc_bench: handshake failed: %s\n",
                 connected ? connected->error().to_string().c_str() : "timed out");
    co_return 1;
  }
  AsyncConnection client_connection = **connected;
  auto accepted = co_await varn::timeout(std::chrono::seconds(10), accepting.join());
  if (!accepted || !*accepted || !**accepted) {
    std::fprintf(stderr, "quic_alloc_bench: the server accepted no connection\n");
    co_return 1;
  }
  AsyncConnection server_connection = ***accepted;

  auto opened = co_await client_connection.open_bi();
  if (!opened) {
    std::fprintf(stderr, "quic_alloc_bench: open: %s\n", opened.error().to_string().c_str());
    co_return 1;
  }
  auto sending = spawn(send_all(std::move(opened->first), window.warm_up + window.measured));
  auto incoming = co_await server_connection.accept_bi();
  if (!incoming) {
    std::fprintf(stderr, "quic_alloc_bench: accept: %s\n", incoming.error().to_string().c_str());
    co_return 1;
  }
  auto figures = co_await varn::timeout(
      std::chrono::seconds(120), receive_all(std::move(incoming->second), server_connection, client_connection, window));
  g_counting = false;
  auto sent = co_await varn::timeout(std::chrono::seconds(10), sending.join());
  client_connection.close(0, "done");
  client.close(0, "done");
  server.close(0, "done");
  (void)co_await varn::timeout(std::chrono::seconds(2), client.wait_idle());
  (void)co_await varn::timeout(std::chrono::seconds(2), server.wait_idle());

  if (!figures || !*figures) {
    std::fprintf(stderr, "quic_alloc_bench: the transfer did not complete%s\n", figures ? "" : " (timed out)");
    co_return 1;
  }
  if (!sent || !*sent || !**sent) {
    std::fprintf(stderr, "quic_alloc_bench: the sender did not finish cleanly\n");
    co_return 1;
  }
  const Figures& f = **figures;
  const double packets = static_cast<double>(f.packets());
  const auto average = [](const PathCounts& c) {
    return c.packets_sent == 0 ? 0.0 : static_cast<double>(c.bytes_sent) / static_cast<double>(c.packets_sent);
  };
  std::printf("steady transfer: %.1f MiB in %.3f s (%.0f Mbit/s)\n",
              static_cast<double>(f.bytes) / static_cast<double>(kMiB), f.seconds,
              static_cast<double>(f.bytes) * 8 / f.seconds / 1e6);
  std::printf("packets: sender sent %llu (%.0f bytes on average) and received %llu; "
              "receiver sent %llu (%.0f bytes on average) and received %llu\n",
              static_cast<unsigned long long>(f.client.packets_sent), average(f.client),
              static_cast<unsigned long long>(f.client.packets_received),
              static_cast<unsigned long long>(f.server.packets_sent), average(f.server),
              static_cast<unsigned long long>(f.server.packets_received));
  std::printf("allocations per packet: %.3f (%llu allocations, %llu packets)\n",
              static_cast<double>(f.allocations) / packets, static_cast<unsigned long long>(f.allocations),
              static_cast<unsigned long long>(f.packets()));
  std::printf("bytes allocated per packet: %.1f (%llu bytes)\n", static_cast<double>(f.allocated_bytes) / packets,
              static_cast<unsigned long long>(f.allocated_bytes));
  co_return 0;
}

std::uint64_t mib_argument(int argc, char** argv, int index, std::uint64_t fallback) {
  if (argc <= index) return fallback;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(argv[index], &end, 10);
  if (*argv[index] == '\0' || *end != '\0' || value == 0) {
    std::fprintf(stderr, "usage: quic_alloc_bench [MiB measured, default 64] [MiB of warm-up, default 16]\n");
    std::exit(2);
  }
  return value * kMiB;
}

}  // namespace

int main(int argc, char** argv) {
  const Window window{.warm_up = mib_argument(argc, argv, 2, 16 * kMiB), .measured = mib_argument(argc, argv, 1, 64 * kMiB)};
  if (const char* every = std::getenv("QUIC_ALLOC_BENCH_TRACE")) {
    g_trace_every = std::strtoull(every, nullptr, 10);
    // The first backtrace() loads the unwinder, which allocates.
    std::array<void*, 4> frames{};
    (void)backtrace(frames.data(), static_cast<int>(frames.size()));
  }
  auto server_config = server_tls();
  auto client_config = client_tls();
  if (!server_config || !client_config) return 1;
  auto runtime = Runtime::build(2);
  if (!runtime) return 1;
  const int code = runtime->block_on(run(window, std::move(*server_config), std::move(*client_config)));
  if (g_trace_every != 0) print_trace();
  return code;
}
