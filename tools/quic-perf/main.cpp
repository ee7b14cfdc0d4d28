// quic-perf: a throughput and interop tool over our QUIC stack.
//
//   quic-perf server --listen ADDR:PORT [--cert PEM --key PEM | --secret FILE] [--alpn perf] [--retry]
//   quic-perf client --connect ADDR:PORT (--server-name NAME (--insecure | --ca PEM) | --server-id HEX)
//                    [--alpn perf] [--download BYTES] [--upload BYTES] [--streams N]
//                    [--datagrams N] [--timeout SECONDS] [--key-update PACKETS]
//   quic-perf server --endpoint --listen ADDR:PORT [--relay URL] [--secret FILE] [--alpn perf]
//   quic-perf client --endpoint (--connect ADDR:PORT | --relay URL) --server-id HEX [--alpn perf] [transfer options]
//   both roles: [--cipher aes128|aes256|chacha20] prefers that TLS suite
//   (and offers AES-128-GCM besides, which Initial packets need)
//
// The protocol is the one tools/interop/README.md describes, so this tool
// and the independent peers there can be paired either way. Without a
// certificate the server proves a raw Ed25519 key (the one in --secret, or a
// fresh one) and prints its endpoint id first; a client pins it with
// --server-id.
//
// --endpoint runs the same protocol between two varn `Endpoint`s instead of
// bare QUIC endpoints, so that the two modes side by side show what the
// endpoint's socket layer costs. The server binds one IP transport on
// --listen with the key in --secret (a fresh one without it), serves the ALPN
// and prints `endpoint-id: HEX` before its `listening:` line; the client binds
// one socket on the unspecified address of the server's family and dials the
// endpoint address made of --server-id and --connect. Both ends use the same
// transport settings as the plain mode. Streams and datagrams then go through
// the same code as in the plain mode: an endpoint `Connection` hands out the
// QUIC driver's streams.
//
// --relay URL (endpoint mode) puts a relay server between the two: the
// server makes it its home relay and prints its `listening:` line only once
// it is connected there, since a client could not reach it before; the
// client, given --relay instead of --connect, knows the server by its id and
// that relay alone, so every packet goes through the relay. Its one UDP
// socket is bound on 127.0.0.1 and carries nothing.
//
// --timeout bounds the client's whole run, handshake included: a server that
// never answers ends the run at that time like a stalled transfer does (the
// closing period after it gets at most another kCloseMinimum).
// Files named by --cert, --key, --ca and --secret must be regular files;
// anything else (a FIFO, a directory, a device) is refused as a bad argument
// before it is opened, so that it cannot block the tool.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/driver/async_endpoint.hpp"
#include "quic/io/udp_socket.hpp"
#include "runtime/io/regular_file.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"
#include "runtime/trace_stderr.hpp"
#include "tools/varn-cli/secret_file.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn/src/endpoint/endpoint.hpp"
#include "varn/src/tls/server_certificate_verifier.hpp"
#include "varn/src/tls/server_name.hpp"

namespace {

namespace asio = boost::asio;
using namespace varn;
using namespace varn::quic;

constexpr std::size_t kDatagramSize = 1000;
constexpr std::uint64_t kBadUploadCode = 0x101;
constexpr int kDatagramRounds = 4;
constexpr auto kDatagramRoundWait = std::chrono::milliseconds(500);
constexpr auto kDatagramPoll = std::chrono::milliseconds(5);
// How long a finished client waits for its connection's closing period.
constexpr auto kCloseMinimum = std::chrono::milliseconds(100);
constexpr auto kCloseMaximum = std::chrono::seconds(2);
// Bytes moved per write or read call; a multiple of 251 so that a chunk of
// the pattern starting at phase 0 ends at phase 0.
constexpr std::size_t kChunk = 251 * 256;

constexpr const char* kUsage =
    "usage: quic-perf server --listen ADDR:PORT [--cert PEM --key PEM | --secret FILE] [--alpn perf] [--retry]\n"
    "       quic-perf client --connect ADDR:PORT (--server-name NAME (--insecure | --ca PEM) | --server-id HEX)\n"
    "                        [--alpn perf] [--download BYTES] [--upload BYTES] [--streams N]\n"
    "                        [--datagrams N] [--timeout SECONDS] [--key-update PACKETS]\n"
    "       quic-perf server --endpoint --listen ADDR:PORT [--relay URL] [--secret FILE] [--alpn perf]\n"
    "       quic-perf client --endpoint (--connect ADDR:PORT | --relay URL) --server-id HEX [--alpn perf]\n"
    "                        [--download BYTES] [--upload BYTES] [--streams N]\n"
    "                        [--datagrams N] [--timeout SECONDS] [--key-update PACKETS]\n"
    "       both roles: [--cipher aes128|aes256|chacha20]\n"
    "\n"
    "The transfer protocol is the one of tools/interop/README.md. The server prints\n"
    "`listening: ADDR:PORT` once it accepts connections; with a raw key (no --cert:\n"
    "the one in --secret, or a fresh one) it prints `endpoint-id: HEX` before it.\n"
    "The client prints `handshake: MS` and\n"
    "ends with `result: bytes=B seconds=S mbps=M`.\n"
    "\n"
    "--endpoint: both sides are varn endpoints rather than bare QUIC endpoints.\n"
    "The server binds one socket on --listen with the secret key in FILE (64 hex\n"
    "digits, as `varn keygen` writes; a fresh key without it) and serves the ALPN;\n"
    "the client dials the endpoint address made of --server-id (the server's\n"
    "`endpoint-id:` line) and --connect, and accepts only a server proving that id.\n"
    "\n"
    "--relay URL (with --endpoint; e.g. http://127.0.0.1:3340/ for a relay-server):\n"
    "the server makes that relay its home relay and prints `listening:` only once\n"
    "it is connected to it (it fails after 15 s); the client dials the server by\n"
    "--server-id through that relay alone, in place of --connect.\n";

[[noreturn]] void usage(const std::string& text) {
  std::fprintf(stderr, "quic-perf: %s\n%s", text.c_str(), kUsage);
  std::exit(2);
}

struct Options {
  std::string role;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;

  std::optional<std::string> get(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t number(const std::string& name, std::uint64_t fallback) const {
    auto text = get(name);
    if (!text) return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || errno != 0 || (*text)[0] == '-') usage("--" + name + " takes a number");
    return value;
  }
};

Options parse(int argc, char** argv) {
  if (argc < 2) usage("missing role");
  Options options;
  options.role = argv[1];
  if (options.role == "--help" || options.role == "-h") {
    std::fputs(kUsage, stdout);
    std::exit(0);
  }
  if (options.role != "server" && options.role != "client") usage("unknown role " + options.role);
  static const std::set<std::string> kClientFlags = {"insecure", "endpoint"};
  static const std::set<std::string> kServerFlags = {"retry", "endpoint"};
  static const std::set<std::string> kServer = {"listen", "cert", "key", "alpn", "cipher", "secret", "relay"};
  static const std::set<std::string> kClient = {"connect",   "server-name", "ca",      "server-id",
                                                "alpn",      "download",    "upload",  "streams",
                                                "datagrams", "timeout",     "cipher",  "key-update",
                                                "relay"};
  const auto& known = options.role == "server" ? kServer : kClient;
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (arg.substr(0, 2) != "--") usage("unexpected argument " + std::string(arg));
    std::string name(arg.substr(2));
    if ((options.role == "client" ? kClientFlags : kServerFlags).contains(name)) {
      options.flags.insert(name);
      continue;
    }
    if (!known.contains(name)) usage("unknown option --" + name);
    if (i + 1 >= argc) usage("--" + name + " needs a value");
    options.values[name] = argv[++i];
  }
  return options;
}

// The PEM files of --cert and --key; larger ones are not certificates.
constexpr std::size_t kPemFileLimit = 1 << 20;

// The bytes of the file that option --`name` names; a file that cannot be
// read, or is not a regular file, is a bad argument.
std::string pem_file(const Options& options, const std::string& name) {
  auto bytes = read_regular_file(*options.get(name), kPemFileLimit);
  if (!bytes) usage("--" + name + ": " + bytes.error().to_string());
  return std::move(*bytes);
}

SocketAddr address_of(const Options& options, const std::string& name) {
  auto text = options.get(name);
  if (!text) usage("missing --" + name);
  auto addr = SocketAddr::parse(*text);
  if (!addr) usage("--" + name + ": " + addr.error().to_string());
  return *addr;
}

// The URL of --relay, if given; only the endpoint mode has relays.
std::optional<RelayUrl> relay_of(const Options& options) {
  const auto text = options.get("relay");
  if (!text) return std::nullopt;
  if (!options.flags.contains("endpoint")) usage("--relay needs --endpoint");
  auto url = RelayUrl::parse(*text);
  if (!url) usage("--relay: " + url.error().to_string());
  return *url;
}

// The payload pattern: the byte at offset k is k mod 251.
const std::vector<std::uint8_t>& pattern_block() {
  static const std::vector<std::uint8_t> block = [] {
    std::vector<std::uint8_t> b(kChunk + 251);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::uint8_t>(k % 251);
    return b;
  }();
  return block;
}

// Whether `bytes` is the pattern from payload offset `offset` on.
bool matches_pattern(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const auto& block = pattern_block();
  while (!bytes.empty()) {
    const std::size_t phase = offset % 251;
    const std::size_t n = std::min(bytes.size(), kChunk);
    if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), block.begin() + phase)) return false;
    bytes = bytes.subspan(n);
    offset += n;
  }
  return true;
}

asio::awaitable<Result<void, DriverError>> write_pattern(SendStream& stream, std::uint64_t total) {
  const auto& block = pattern_block();
  std::uint64_t sent = 0;
  while (sent < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, total - sent));
    std::span<const std::uint8_t> chunk(block.data() + sent % 251, n);
    auto written = co_await stream.write_all(chunk);
    if (!written) co_return written;
    sent += n;
  }
  co_return Result<void, DriverError>();
}

void put_u64(std::array<std::uint8_t, 8>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_u64(std::span<const std::uint8_t> in) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// The provider for --cipher: only the named suite, or all of them.
quic::tls::CryptoProvider provider_for(const Options& options) {
  auto provider = quic::tls::CryptoProvider::standard();
  const auto cipher = options.get("cipher");
  if (!cipher) return provider;
  // Initial packets are always AES-128-GCM, so that suite stays in the
  // list, after the one asked for.
  if (*cipher == "aes128") {
    provider.cipher_suites = {quic::tls::CipherSuite::Aes128GcmSha256};
  } else if (*cipher == "aes256") {
    provider.cipher_suites = {quic::tls::CipherSuite::Aes256GcmSha384, quic::tls::CipherSuite::Aes128GcmSha256};
  } else if (*cipher == "chacha20") {
    provider.cipher_suites = {quic::tls::CipherSuite::Chacha20Poly1305Sha256,
                              quic::tls::CipherSuite::Aes128GcmSha256};
  } else {
    usage("--cipher takes aes128, aes256 or chacha20");
  }
  return provider;
}

TransportConfig perf_transport() {
  TransportConfig transport;
  // Room for a fast loopback path: the defaults suit the real network.
  transport.stream_receive_window = 16u << 20;
  transport.send_window = 32u << 20;
  transport.max_concurrent_bidi_streams = 10'000;
  return transport;
}

std::unique_ptr<io::DatagramSocket> bind_socket(const asio::any_io_executor& executor, SocketAddr addr) {
  io::UdpSocketConfig config;
  config.bind_addr = addr;
  config.v6_only = false;
  auto socket = io::UdpSocket::bind(executor, config);
  if (!socket) {
    std::fprintf(stderr, "quic-perf: cannot bind %s: %s\n", addr.to_string().c_str(),
                 socket.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*socket);
}

// --- server -------------------------------------------------------------------

asio::awaitable<void> serve_stream(SendStream send, RecvStream recv) {
  std::vector<std::uint8_t> buffer(kChunk);
  std::array<std::uint8_t, 8> count_bytes{};
  std::size_t have = 0;
  std::uint64_t offset = 0;
  bool ok = true;
  for (;;) {
    auto r = co_await recv.read(buffer);
    if (!r) co_return;
    std::span<const std::uint8_t> got(buffer.data(), r->bytes);
    while (have < 8 && !got.empty()) {
      count_bytes[have++] = got.front();
      got = got.subspan(1);
    }
    if (ok && !matches_pattern(got, offset)) ok = false;
    offset += got.size();
    if (r->fin) break;
  }
  if (!ok || have < 8) {
    (void)send.reset(kBadUploadCode);
    (void)recv.stop(kBadUploadCode);
    co_return;
  }
  auto written = co_await write_pattern(send, get_u64(count_bytes));
  if (written) (void)send.finish();
}

asio::awaitable<void> echo_datagrams(AsyncConnection connection) {
  for (;;) {
    auto d = co_await connection.read_datagram();
    if (!d) co_return;
    (void)connection.send_datagram(*d);
  }
}

std::string cipher_name(const AsyncConnection& connection) {
  const auto suite = connection.cipher_suite();
  return suite ? std::string(quic::tls::to_string(*suite)) : std::string("none");
}

asio::awaitable<void> serve_connection(AsyncConnection connection) {
  TaskSet<void> streams;
  auto echo = spawn(echo_datagrams(connection));
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) break;
    streams.spawn(serve_stream(std::move(stream->first), std::move(stream->second)));
  }
  while (auto done = co_await streams.join_next()) {
  }
}

// The key of --secret, or a fresh one.
SecretKey secret_of(const Options& options) {
  const auto path = options.get("secret");
  if (!path) return SecretKey::generate();
  auto key = cli::read_secret_file(*path);
  if (!key) usage("--secret: " + key.error());
  return *key;
}

// The suite preference of --cipher for an endpoint; null (the standard
// provider) without it.
std::shared_ptr<const quic::tls::CryptoProvider> endpoint_provider(const Options& options) {
  if (!options.get("cipher")) return nullptr;
  return std::make_shared<const quic::tls::CryptoProvider>(provider_for(options));
}

bool key_log_wanted() {
  const char* path = std::getenv("SSLKEYLOGFILE");
  return path != nullptr && *path != '\0';
}

// How long the server waits for its home relay before giving up.
constexpr auto kHomeRelayWait = std::chrono::seconds(15);

// Waits until the endpoint's home relay is connected; false (with the reason
// on stderr) when it is not within kHomeRelayWait.
asio::awaitable<bool> home_relay_connected(varn::Endpoint& endpoint) {
  auto home = endpoint.home_relay();
  auto connected = co_await varn::timeout(kHomeRelayWait, home.wait_for([](const auto& relay) {
    return relay && relay->state == transports::RelayConnState::Connected;
  }));
  if (connected && *connected) co_return true;
  const auto last = home.value();
  std::fprintf(stderr, "quic-perf: the home relay is not connected after %lld s (state: %s)\n",
               static_cast<long long>(kHomeRelayWait.count()),
               last ? std::string(transports::relay_conn_state_name(last->state)).c_str() : "no home relay");
  co_return false;
}

// The endpoint mode's server: one endpoint bound on `listen`, serving every
// connection that proves some identity and asks for the ALPN.
int run_endpoint_server(const Options& options) {
  for (const char* name : {"cert", "key"}) {
    if (options.get(name)) usage(std::string("--endpoint proves a raw key: no --") + name);
  }
  if (options.flags.contains("retry")) usage("--endpoint has no --retry");
  const SocketAddr listen = address_of(options, "listen");
  const auto relay = relay_of(options);
  varn::Endpoint::Builder builder = varn::Endpoint::builder();
  builder.secret_key(secret_of(options))
      .alpns({options.get("alpn").value_or("perf")})
      .ip_transports({})
      .bind_addr(listen)
      .transport_config(perf_transport())
      .crypto_provider(endpoint_provider(options))
      .key_log(key_log_wanted());
  if (relay) builder.relay_urls({*relay});
  auto runtime = Runtime::build(2);
  if (!runtime) return 1;
  return runtime->block_on([](varn::Endpoint::Builder builder, bool relay) -> asio::awaitable<int> {
    auto bound = co_await std::move(builder).bind();
    if (!bound) {
      std::fprintf(stderr, "quic-perf: cannot bind the endpoint: %s\n", bound.error().alternate().c_str());
      co_return 1;
    }
    varn::Endpoint endpoint = std::move(*bound);
    const auto sockets = endpoint.bound_sockets();
    if (sockets.empty()) {
      std::fprintf(stderr, "quic-perf: the endpoint bound no socket\n");
      co_await endpoint.close();
      co_return 1;
    }
    if (relay && !co_await home_relay_connected(endpoint)) {
      co_await endpoint.close();
      co_return 1;
    }
    std::printf("endpoint-id: %s\n", endpoint.id().to_string().c_str());
    std::printf("listening: %s\n", sockets.front().to_string().c_str());
    std::fflush(stdout);
    TaskSet<void> connections;
    for (;;) {
      auto connection = co_await endpoint.accept();
      if (!connection) break;
      std::fprintf(stderr, "accepted: %s cipher=%s\n", connection->remote_id().to_string().c_str(),
                   cipher_name(connection->quic()).c_str());
      connections.spawn(serve_connection(connection->quic()));
    }
    co_await endpoint.close();
    co_return 0;
  }(std::move(builder), relay.has_value()));
}

int run_server(const Options& options) {
  if (options.flags.contains("endpoint")) return run_endpoint_server(options);
  const SocketAddr listen = address_of(options, "listen");
  const std::string alpn = options.get("alpn").value_or("perf");
  quic::tls::ServerOptions tls_options;
  tls_options.provider = provider_for(options);
  tls_options.alpn = {alpn};
  std::optional<SecretKey> secret;
  if (options.get("cert") || options.get("key")) {
    if (!options.get("cert") || !options.get("key")) usage("--cert and --key go together");
    if (options.get("secret")) usage("--secret is the raw key that stands in for --cert and --key");
    // Read here rather than by the TLS library, which would open a FIFO and
    // wait on it; the material itself is checked when the configuration is
    // built.
    tls_options.certificates.x509 = quic::tls::X509Credentials{pem_file(options, "cert"), pem_file(options, "key")};
  } else {
    secret = secret_of(options);
    tls_options.certificates.ed25519_raw_key_seed = secret->to_bytes();
  }
  tls_options.key_log = quic::tls::KeyLogFile::from_environment();
  auto tls_config = quic::tls::ServerConfig::create(tls_options);
  if (!tls_config) {
    std::fprintf(stderr, "quic-perf: %s\n", tls_config.error().to_string().c_str());
    return 1;
  }
  auto runtime = Runtime::build(2);
  if (!runtime) return 1;
  const bool retry = options.flags.contains("retry");
  runtime->block_on([](SocketAddr listen, quic::tls::ServerConfig tls_config, std::optional<SecretKey> secret,
                       bool retry) -> asio::awaitable<void> {
    const auto& executor = varn::detail::current_executor();
    AsyncEndpointConfig config;
    // --retry: every client proves its address with a Retry round trip first.
    if (retry) config.endpoint.retry = RetryPolicy::Always;
    config.endpoint.listen = ListenConfig{std::move(tls_config), perf_transport()};
    config.socket = bind_socket(executor, listen);
    auto endpoint = AsyncEndpoint::start(executor, std::move(config));
    if (secret) std::printf("endpoint-id: %s\n", secret->public_key().to_string().c_str());
    std::printf("listening: %s\n", endpoint.local_addr().to_string().c_str());
    std::fflush(stdout);
    TaskSet<void> connections;
    for (;;) {
      auto connection = co_await endpoint.accept();
      if (!connection) co_return;
      const auto remote = connection->remote_address();
      std::fprintf(stderr, "accepted: %s cipher=%s retries-sent=%llu\n",
                   remote ? remote->to_string().c_str() : "?", cipher_name(*connection).c_str(),
                   static_cast<unsigned long long>(endpoint.stats().retries_sent));
      connections.spawn(serve_connection(std::move(*connection)));
    }
  }(listen, std::move(*tls_config), secret, retry));
  return 0;
}

// --- client -------------------------------------------------------------------

struct DatagramState {
  std::mutex mutex;
  std::vector<bool> echoed;
  std::size_t remaining = 0;
  std::optional<std::string> failure;
};

std::array<std::uint8_t, kDatagramSize> datagram_for(std::uint64_t sequence) {
  std::array<std::uint8_t, kDatagramSize> d{};
  std::array<std::uint8_t, 8> head{};
  put_u64(head, sequence);
  std::copy(head.begin(), head.end(), d.begin());
  for (std::size_t k = 0; k < kDatagramSize - 8; ++k) d[8 + k] = static_cast<std::uint8_t>((sequence + k) % 251);
  return d;
}

asio::awaitable<void> collect_echoes(AsyncConnection connection, std::shared_ptr<DatagramState> state) {
  for (;;) {
    auto d = co_await connection.read_datagram();
    if (!d) co_return;
    std::lock_guard lock(state->mutex);
    if (d->size() != kDatagramSize) {
      state->failure = "datagram echo of " + std::to_string(d->size()) + " bytes";
      continue;
    }
    const std::uint64_t sequence = get_u64(*d);
    if (sequence >= state->echoed.size() || datagram_for(sequence) != [&] {
          std::array<std::uint8_t, kDatagramSize> a{};
          std::copy(d->begin(), d->end(), a.begin());
          return a;
        }()) {
      state->failure = "altered datagram echo (sequence " + std::to_string(sequence) + ")";
      continue;
    }
    if (!state->echoed[sequence]) {
      state->echoed[sequence] = true;
      --state->remaining;
    }
  }
}

asio::awaitable<std::optional<std::string>> run_datagrams(AsyncConnection connection, std::uint64_t count) {
  if (connection.max_datagram_size() < kDatagramSize) co_return "the server takes no datagrams of 1000 bytes";
  auto state = std::make_shared<DatagramState>();
  state->echoed.assign(count, false);
  state->remaining = count;
  auto collector = spawn(collect_echoes(connection, state));
  for (int round = 0; round < kDatagramRounds; ++round) {
    {
      std::lock_guard lock(state->mutex);
      if (state->failure) co_return state->failure;
      if (state->remaining == 0) co_return std::nullopt;
    }
    for (std::uint64_t s = 0; s < count; ++s) {
      bool wanted = false;
      {
        std::lock_guard lock(state->mutex);
        wanted = !state->echoed[s];
      }
      if (!wanted) continue;
      const auto d = datagram_for(s);
      auto sent = connection.send_datagram(d);
      if (!sent) co_return "datagram send failed: " + sent.error().to_string();
    }
    // Wait out the round, or less once every echo is back.
    const auto round_end = std::chrono::steady_clock::now() + kDatagramRoundWait;
    while (std::chrono::steady_clock::now() < round_end) {
      {
        std::lock_guard lock(state->mutex);
        if (state->failure || state->remaining == 0) break;
      }
      co_await varn::sleep(kDatagramPoll);
    }
  }
  std::lock_guard lock(state->mutex);
  if (state->failure) co_return state->failure;
  if (state->remaining != 0) co_return std::to_string(state->remaining) + " datagrams never came back";
  co_return std::nullopt;
}

struct StreamOutcome {
  std::uint64_t index = 0;
  std::uint64_t bytes = 0;  // payload moved both ways, when it completed correctly
  std::optional<std::string> failure;
};

asio::awaitable<StreamOutcome> run_stream(AsyncConnection connection, std::uint64_t index, std::uint64_t upload,
                                          std::uint64_t download) {
  StreamOutcome out{.index = index, .bytes = 0, .failure = std::nullopt};
  auto stream = co_await connection.open_bi();
  if (!stream) {
    out.failure = "open: " + stream.error().to_string();
    co_return out;
  }
  SendStream& send = stream->first;
  RecvStream& recv = stream->second;
  std::array<std::uint8_t, 8> count{};
  put_u64(count, download);
  if (auto w = co_await send.write_all(count); !w) {
    out.failure = "write: " + w.error().to_string();
    co_return out;
  }
  if (auto w = co_await write_pattern(send, upload); !w) {
    out.failure = "write: " + w.error().to_string();
    co_return out;
  }
  if (auto f = send.finish(); !f) {
    out.failure = "finish: " + f.error().to_string();
    co_return out;
  }
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t received = 0;
  for (;;) {
    auto r = co_await recv.read(buffer);
    if (!r) {
      out.failure = "read after " + std::to_string(received) + " bytes: " + r.error().to_string();
      co_return out;
    }
    std::span<const std::uint8_t> got(buffer.data(), r->bytes);
    if (!matches_pattern(got, received)) {
      out.failure = "wrong bytes near offset " + std::to_string(received);
      co_return out;
    }
    received += got.size();
    if (received > download) {
      out.failure = "more than the " + std::to_string(download) + " bytes asked for";
      co_return out;
    }
    if (r->fin) break;
  }
  if (received != download) {
    out.failure = "got " + std::to_string(received) + " of " + std::to_string(download) + " bytes";
    co_return out;
  }
  out.bytes = upload + download;
  co_return out;
}

struct ClientSetup {
  SocketAddr remote;
  std::string server_name;
  std::optional<quic::tls::ClientConfig> tls;
  // The endpoint mode: the server's id, the relay to reach it through
  // (instead of `remote`), and the builder of the dialling endpoint (its
  // transport settings and TLS suites are set on it).
  std::optional<EndpointId> server_id;
  std::optional<RelayUrl> relay;
  std::optional<varn::Endpoint::Builder> endpoint;
  std::string alpn;
  std::uint64_t download = 0;
  std::uint64_t upload = 0;
  std::uint64_t streams = 1;
  std::uint64_t datagrams = 0;
  std::chrono::milliseconds timeout{60'000};
  std::optional<std::uint64_t> key_update_interval;
};

std::uint64_t share(std::uint64_t total, std::uint64_t n, std::uint64_t i) {
  return total / n + (i < total % n ? 1 : 0);
}

struct Exchange {
  std::uint64_t bytes = 0;  // payload of the streams that completed correctly
  double seconds = 0;       // from handshake completion to the end of the exchange
  std::vector<std::string> failures;
};

// The streams and datagrams of one run over an established connection, until
// they end or `deadline`; the same in both modes.
asio::awaitable<Exchange> exchange(AsyncConnection connection, const ClientSetup& setup,
                                   std::chrono::steady_clock::time_point handshake_done,
                                   std::chrono::steady_clock::time_point deadline) {
  Exchange out;
  TaskSet<StreamOutcome> streams;
  for (std::uint64_t i = 0; i < setup.streams; ++i) {
    streams.spawn(run_stream(connection, i, share(setup.upload, setup.streams, i),
                             share(setup.download, setup.streams, i)));
  }
  std::optional<JoinHandle<std::optional<std::string>>> datagrams;
  if (setup.datagrams > 0) datagrams.emplace(spawn(run_datagrams(connection, setup.datagrams)));

  std::set<std::uint64_t> finished;
  bool timed_out = false;
  for (std::uint64_t done = 0; done < setup.streams; ++done) {
    auto next = co_await varn::timeout_at(deadline, streams.join_next());
    if (!next) {
      timed_out = true;
      break;
    }
    if (!*next) break;
    if (!**next) {
      out.failures.push_back("a stream task failed: " + (**next).error().to_string());
      continue;
    }
    const StreamOutcome& outcome = ***next;
    finished.insert(outcome.index);
    if (outcome.failure) {
      out.failures.push_back("stream " + std::to_string(outcome.index) + ": " + *outcome.failure);
    } else {
      out.bytes += outcome.bytes;
    }
  }
  if (timed_out) {
    std::string unfinished;
    for (std::uint64_t i = 0; i < setup.streams; ++i) {
      if (!finished.contains(i)) unfinished += (unfinished.empty() ? "" : " ") + std::to_string(i);
    }
    out.failures.push_back("timed out; unfinished streams: " + unfinished);
  }
  if (datagrams) {
    auto result = co_await varn::timeout_at(deadline, datagrams->join());
    if (!result) {
      out.failures.push_back("datagrams: timed out");
    } else if (!*result) {
      out.failures.push_back("datagrams: " + result->error().to_string());
    } else if (**result) {
      out.failures.push_back("datagrams: " + ***result);
    }
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - handshake_done).count();

  const auto stats = connection.stats();
  if (!stats.paths.empty()) {
    const auto& p = stats.paths.front();
    std::fprintf(stderr, "path: rtt=%.3fms cwnd=%llu mtu=%zu sent=%llu lost=%llu key-updates=%llu\n",
                 static_cast<double>(p.smoothed_rtt.count_microseconds()) / 1000.0,
                 static_cast<unsigned long long>(p.congestion_window), p.mtu,
                 static_cast<unsigned long long>(p.packets_sent), static_cast<unsigned long long>(p.packets_lost),
                 static_cast<unsigned long long>(stats.key_updates));
  }
  co_return out;
}

void print_handshake(std::chrono::steady_clock::time_point started,
                     std::chrono::steady_clock::time_point handshake_done) {
  std::printf("handshake: %.3f\n", std::chrono::duration<double, std::milli>(handshake_done - started).count());
  std::fflush(stdout);
}

// The failures on stderr and the last line; the exit status.
int report(const Exchange& run) {
  for (const auto& f : run.failures) std::fprintf(stderr, "quic-perf: %s\n", f.c_str());
  const double mbps = run.seconds > 0 ? static_cast<double>(run.bytes) * 8.0 / run.seconds / 1e6 : 0.0;
  std::printf("result: bytes=%llu seconds=%.6f mbps=%.3f\n", static_cast<unsigned long long>(run.bytes),
              run.seconds, mbps);
  std::fflush(stdout);
  return run.failures.empty() ? 0 : 1;
}

asio::awaitable<int> client_main(ClientSetup setup) {
  const auto& executor = varn::detail::current_executor();
  AsyncEndpointConfig config;
  const SocketAddr any = setup.remote.is_v4() ? SocketAddr(IpAddr::v4({0, 0, 0, 0}), 0)
                                                     : SocketAddr(IpAddr::v6({}), 0);
  config.socket = bind_socket(executor, any);
  auto endpoint = AsyncEndpoint::start(executor, std::move(config));

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + setup.timeout;
  TransportConfig transport = perf_transport();
  transport.key_update_interval = setup.key_update_interval;
  ClientParams params{.tls = std::move(*setup.tls),
                      .server_name = std::move(setup.server_name),
                      .remote = setup.remote,
                      .transport = transport,
                      .token = {}};
  auto connect = endpoint.connect(std::move(params));
  auto handshake = co_await varn::timeout_at(deadline, std::move(connect));
  if (!handshake) {
    // Nobody answered, so there is no closing period worth waiting for.
    std::fprintf(stderr, "quic-perf: handshake failed: not done within the timeout of %.3f s\n",
                 std::chrono::duration<double>(setup.timeout).count());
    endpoint.close(0, "timeout");
    co_return 1;
  }
  auto& connected = *handshake;
  if (!connected) {
    std::fprintf(stderr, "quic-perf: handshake failed: %s\n", connected.error().to_string().c_str());
    co_return 1;
  }
  const auto handshake_done = std::chrono::steady_clock::now();
  print_handshake(started, handshake_done);
  AsyncConnection connection = *connected;
  std::fprintf(stderr, "cipher: %s\n", cipher_name(connection).c_str());

  const Exchange run = co_await exchange(connection, setup, handshake_done, deadline);
  connection.close(0, "done");
  endpoint.close(0, "done");
  // The closing period, up to the deadline: long enough for the close to
  // leave (kCloseMinimum) but never more than kCloseMaximum.
  const auto now = std::chrono::steady_clock::now();
  const auto close_end = std::clamp(deadline, now + kCloseMinimum, now + kCloseMaximum);
  auto idle = endpoint.wait_idle();
  (void)co_await varn::timeout_at(close_end, std::move(idle));
  co_return report(run);
}

// The endpoint mode's client: binds an endpoint, dials the server's endpoint
// address and runs the exchange over the connection's QUIC streams.
asio::awaitable<int> endpoint_client_main(ClientSetup setup) {
  auto bound = co_await std::move(*setup.endpoint).bind();
  if (!bound) {
    std::fprintf(stderr, "quic-perf: cannot bind the endpoint: %s\n", bound.error().alternate().c_str());
    co_return 1;
  }
  varn::Endpoint endpoint = std::move(*bound);
  EndpointAddr remote(*setup.server_id);
  if (setup.relay) {
    remote.with_relay_url(*setup.relay);
  } else {
    remote.with_ip_addr(setup.remote);
  }

  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + setup.timeout;
  auto handshake = co_await varn::timeout_at(deadline, endpoint.connect(std::move(remote), setup.alpn));
  if (!handshake || !*handshake) {
    if (!handshake) {
      std::fprintf(stderr, "quic-perf: handshake failed: not done within the timeout of %.3f s\n",
                   std::chrono::duration<double>(setup.timeout).count());
    } else {
      std::fprintf(stderr, "quic-perf: handshake failed: %s\n", handshake->error().alternate().c_str());
    }
    co_await endpoint.close();
    co_return 1;
  }
  const auto handshake_done = std::chrono::steady_clock::now();
  print_handshake(started, handshake_done);
  varn::Connection connection = std::move(**handshake);
  std::fprintf(stderr, "cipher: %s\n", cipher_name(connection.quic()).c_str());

  const Exchange run = co_await exchange(connection.quic(), setup, handshake_done, deadline);
  connection.close(0, "done");
  // Closes the connection's endpoint gracefully: the close is sent and given
  // a bounded moment to leave.
  co_await endpoint.close();
  co_return report(run);
}

// `setup` holds the transfer options already.
int run_endpoint_client(const Options& options, ClientSetup setup) {
  if (options.get("server-name") || options.flags.contains("insecure") || options.get("ca")) {
    usage("--endpoint checks the server's key: --server-id, no --server-name, --insecure or --ca");
  }
  const auto server_id = options.get("server-id");
  if (!server_id) usage("--endpoint needs --server-id");
  auto id = PublicKey::parse(*server_id);
  if (!id) usage("--server-id: " + id.error().to_string());
  setup.server_id = *id;
  setup.alpn = options.get("alpn").value_or("perf");
  TransportConfig transport = perf_transport();
  transport.key_update_interval = setup.key_update_interval;
  // One socket, as the plain client has, on the unspecified address of the
  // server's family; through a relay the dial needs none, and one on
  // loopback stands idle.
  SocketAddr any = setup.remote.is_v4() ? SocketAddr(IpAddr::v4({0, 0, 0, 0}), 0) : SocketAddr(IpAddr::v6({}), 0);
  if (setup.relay) any = SocketAddr(IpAddr::v4({127, 0, 0, 1}), 0);
  varn::Endpoint::Builder builder = varn::Endpoint::builder();
  builder.ip_transports({})
      .bind_addr(any)
      .transport_config(transport)
      .crypto_provider(endpoint_provider(options))
      .key_log(key_log_wanted());
  // The dialler needs a relay transport to send through the relay.
  if (setup.relay) builder.relay_urls({*setup.relay});
  setup.endpoint.emplace(std::move(builder));
  auto runtime = Runtime::build(2);
  if (!runtime) return 1;
  return runtime->block_on(endpoint_client_main(std::move(setup)));
}

int run_client(const Options& options) {
  ClientSetup setup;
  setup.relay = relay_of(options);
  if (setup.relay && options.get("connect")) usage("--relay dials through the relay alone: no --connect");
  if (!setup.relay) setup.remote = address_of(options, "connect");
  setup.download = options.number("download", 0);
  setup.upload = options.number("upload", 0);
  setup.streams = options.number("streams", 1);
  setup.datagrams = options.number("datagrams", 0);
  setup.timeout = std::chrono::milliseconds(options.number("timeout", 60) * 1000);
  if (options.get("key-update")) {
    setup.key_update_interval = options.number("key-update", 0);
    if (*setup.key_update_interval == 0) usage("--key-update must be at least 1");
  }
  if (setup.streams == 0) usage("--streams must be at least 1");
  if (options.flags.contains("endpoint")) return run_endpoint_client(options, std::move(setup));

  quic::tls::ClientOptions tls_options;
  tls_options.provider = provider_for(options);
  tls_options.alpn = {options.get("alpn").value_or("perf")};
  const auto server_id = options.get("server-id");
  const auto server_name = options.get("server-name");
  const bool insecure = options.flags.contains("insecure");
  const auto ca = options.get("ca");
  if (server_id) {
    if (server_name || insecure || ca) usage("--server-id excludes --server-name, --insecure and --ca");
    auto id = PublicKey::parse(*server_id);
    if (!id) usage("--server-id: " + id.error().to_string());
    setup.server_name = varn::tls::encode_server_name(*id);
    tls_options.raw_key_verifier = std::make_shared<varn::tls::ServerCertificateVerifier>();
  } else {
    if (!server_name) usage("missing --server-name (or --server-id)");
    if (insecure == ca.has_value()) usage("give exactly one of --insecure and --ca");
    setup.server_name = *server_name;
    if (insecure) {
      tls_options.x509_verifier = quic::tls::accept_any_certificate();
      tls_options.raw_key_verifier = quic::tls::accept_any_certificate();
    } else {
      // The TLS library opens the file by name; make sure first that it is
      // one it can read without waiting.
      if (auto checked = check_regular_file(*ca); !checked) usage("--ca: " + checked.error().to_string());
      auto verifier = quic::tls::x509_ca_file_verifier(*ca);
      if (!verifier) {
        std::fprintf(stderr, "quic-perf: %s\n", verifier.error().to_string().c_str());
        return 1;
      }
      tls_options.x509_verifier = *verifier;
    }
  }
  tls_options.key_log = quic::tls::KeyLogFile::from_environment();
  auto tls_config = quic::tls::ClientConfig::create(tls_options);
  if (!tls_config) {
    std::fprintf(stderr, "quic-perf: %s\n", tls_config.error().to_string().c_str());
    return 1;
  }
  setup.tls = std::move(*tls_config);
  auto runtime = Runtime::build(2);
  if (!runtime) return 1;
  return runtime->block_on(client_main(std::move(setup)));
}

}  // namespace

int main(int argc, char** argv) {
  (void)varn::trace::init_from_env();
  const Options options = parse(argc, argv);
  return options.role == "server" ? run_server(options) : run_client(options);
}
