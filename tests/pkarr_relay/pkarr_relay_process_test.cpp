// The pkarr-relay binary against hostile and idle peers on loopback: bodies
// over the limit, connections that never finish a request, many idle DNS
// over TCP connections, and running out of file descriptors. Each peer is a
// plain socket, so the bytes on the wire are exactly the ones written here.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"
#include "tests/support/pkarr_relay_process.hpp"

namespace varn::pkarr_relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pkarr_test::PkarrRelayProcess;

constexpr const char* kOrigin = "relay.test";

// One TCP connection to 127.0.0.1, closed when it goes.
class Peer {
 public:
  static std::optional<Peer> connect(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    Peer peer(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    return peer;
  }
  Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Peer& operator=(Peer&&) = delete;
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }

  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  struct Received {
    std::string bytes;
    // The relay ended the connection (end of stream or reset) before the
    // deadline.
    bool closed = false;
  };

  // Everything that arrives until the relay closes the connection, or until
  // `limit` has passed.
  Received read_until_closed(std::chrono::milliseconds limit) {
    Received received;
    const auto deadline = Clock::now() + limit;
    char chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return received;
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        received.closed = true;
        return received;
      }
      received.bytes.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Bytes until `want` have arrived, the connection ends or `limit` passes.
  std::string read_at_least(std::size_t want, std::chrono::milliseconds limit) {
    std::string bytes;
    const auto deadline = Clock::now() + limit;
    char chunk[4096];
    while (bytes.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) break;
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
  }

 private:
  explicit Peer(int fd) : fd_(fd) {}
  int fd_;
};

std::unique_ptr<PkarrRelayProcess> start_relay(const std::vector<std::string>& extra_args = {},
                                               const dns_test::TestPki* pki = nullptr) {
  return PkarrRelayProcess::start(VARN_PKARR_RELAY_BINARY, kOrigin, pki, extra_args);
}

// A TXT query for a name under the relay's origin, framed for TCP.
std::string dns_query_over_tcp(std::uint16_t id) {
  std::string message;
  message += static_cast<char>(id >> 8);
  message += static_cast<char>(id & 0xFF);
  message += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  for (const std::string label : {"_varn", "nobody", "relay", "test"}) {
    message += static_cast<char>(label.size());
    message += label;
  }
  message += std::string("\x00\x00\x10\x00\x01", 5);  // root, TXT, IN
  return std::string{static_cast<char>(message.size() >> 8), static_cast<char>(message.size() & 0xFF)} + message;
}

// Whether the relay answers a new HTTP request and a new DNS over TCP query.
// An empty text means it does; otherwise what went wrong.
std::string answers(PkarrRelayProcess& relay) {
  auto http = Peer::connect(relay.http_port());
  if (!http) return "cannot connect over HTTP";
  if (!http->send("GET /not-a-key HTTP/1.1\r\nHost: relay.test\r\nConnection: close\r\n\r\n")) {
    return "cannot send an HTTP request";
  }
  const auto response = http->read_until_closed(10'000ms);
  if (response.bytes.rfind("HTTP/1.1 400 ", 0) != 0) return "HTTP answer: \"" + response.bytes + "\"";

  auto dns = Peer::connect(relay.dns_addr().port());
  if (!dns) return "cannot connect over DNS/TCP";
  if (!dns->send(dns_query_over_tcp(0x5A5A))) return "cannot send a DNS query";
  const auto answer = dns->read_at_least(4, 10'000ms);
  if (answer.size() < 4 || answer[2] != '\x5A' || answer[3] != '\x5A') {
    return "DNS answer of " + std::to_string(answer.size()) + " bytes";
  }
  return {};
}

struct OversizedBody {
  const char* name;
  std::string request;
};

// Each request claims or carries more than the 64 KiB a body may have. The
// relay refuses it with 413, closes that connection, and serves the next
// one. Nothing is sent past the point where the limit is crossed, so the
// relay has read every byte when it closes and the answer is not lost to a
// reset.
TEST(PkarrRelayProcessTest, ABodyOverTheLimitGets413AndTheRelayGoesOn) {
  std::string sixteen_full_chunks;
  for (int i = 0; i < 16; ++i) sixteen_full_chunks += "1000\r\n" + std::string(4096, 'b') + "\r\n";
  const std::vector<OversizedBody> cases = {
      {"PUT, Content-Length", "PUT /pkarr/k HTTP/1.1\r\nHost: r\r\nContent-Length: 65537\r\n\r\n"},
      {"GET, Content-Length", "GET /pkarr/k HTTP/1.1\r\nHost: r\r\nContent-Length: 65537\r\n\r\n"},
      {"PUT, one chunk over the limit", "PUT /pkarr/k HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n"},
      {"GET, one chunk over the limit", "GET /pkarr/k HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n"},
      {"PUT, 64 KiB in chunks, then one more",
       "PUT /pkarr/k HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n" + sixteen_full_chunks + "1\r\n"},
  };
  auto relay = start_relay();
  ASSERT_NE(relay, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer::connect(relay->http_port());
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(peer->send(c.request));
    const auto response = peer->read_until_closed(10'000ms);
    EXPECT_TRUE(response.closed);
    EXPECT_EQ(response.bytes.rfind("HTTP/1.1 413 ", 0), 0u) << response.bytes;
    EXPECT_NE(response.bytes.find("\r\n\r\nrequest body too large\n"), std::string::npos) << response.bytes;
    EXPECT_EQ(answers(*relay), "") << relay->log();
    ASSERT_TRUE(relay->running()) << relay->log();
  }
}

struct IdlePeer {
  const char* name;
  bool dns;
  // What the peer sends before it goes quiet.
  std::string bytes;
  // Whether an answer arrives before the relay closes.
  bool answered;
};

// A connection that goes quiet, before or inside a request or after an
// answer, is closed once the idle timeout has passed since the last answer
// (or the accept), and not before.
TEST(PkarrRelayProcessTest, AQuietConnectionIsClosedAfterTheIdleTimeout) {
  constexpr auto kTimeout = 300ms;
  const std::vector<IdlePeer> cases = {
      {"HTTP, nothing sent", false, "", false},
      {"HTTP, half a header", false, "GET /pkarr/k HTTP/1.1\r\nHost:", false},
      {"HTTP, part of the body", false, "PUT /pkarr/k HTTP/1.1\r\nHost: r\r\nContent-Length: 100\r\n\r\n0123456789",
       false},
      {"HTTP, after an answer on a kept-alive connection", false, "GET /x HTTP/1.1\r\nHost: r\r\n\r\n", true},
      {"DNS/TCP, nothing sent", true, "", false},
      {"DNS/TCP, one byte of the length", true, std::string(1, '\0'), false},
      {"DNS/TCP, part of the query", true, std::string("\x00\x40", 2) + "0123456789", false},
      {"DNS/TCP, after an answer", true, dns_query_over_tcp(7), true},
  };
  auto relay = start_relay({"--idle-timeout", "0.3"});
  ASSERT_NE(relay, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto connected = Clock::now();
    auto peer = Peer::connect(c.dns ? relay->dns_addr().port() : relay->http_port());
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(peer->send(c.bytes));
    const auto received = peer->read_until_closed(5'000ms);
    const auto open_for = Clock::now() - connected;
    ASSERT_TRUE(received.closed) << "still open after 5 s";
    EXPECT_GE(open_for, kTimeout);
    EXPECT_EQ(!received.bytes.empty(), c.answered) << received.bytes;
  }
  EXPECT_EQ(answers(*relay), "") << relay->log();
}

// The TLS handshake is bounded too: a client that connects to the HTTPS
// port and says nothing is let go.
TEST(PkarrRelayProcessTest, AClientThatNeverStartsTlsIsClosedAfterTheIdleTimeout) {
  dns_test::TempDir dir;
  const auto pki = dns_test::TestPki::make(dir);
  ASSERT_TRUE(pki.has_value());
  auto relay = start_relay({"--idle-timeout", "0.3"}, &*pki);
  ASSERT_NE(relay, nullptr);
  const auto connected = Clock::now();
  auto peer = Peer::connect(relay->http_port());
  ASSERT_TRUE(peer.has_value());
  const auto received = peer->read_until_closed(5'000ms);
  EXPECT_TRUE(received.closed) << "still open after 5 s";
  EXPECT_GE(Clock::now() - connected, 300ms);
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct IdleDnsPeers {
  const char* name;
  std::string bytes;
};

// Idle DNS over TCP connections cost the relay little memory each, also
// when their length prefix announces the largest message and nothing
// follows. 64 KiB taken per connection up front would show as ~16 MB here.
TEST(PkarrRelayProcessTest, IdleDnsOverTcpConnectionsHoldLittleMemory) {
  constexpr int kConnections = 250;
  constexpr long kMaxKibEach = 16;
  const std::vector<IdleDnsPeers> cases = {
      {"nothing sent", ""},
      {"a length of 65535, then nothing", std::string("\xFF\xFF", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = start_relay();
    ASSERT_NE(relay, nullptr);
    ASSERT_GT(relay->pid(), 0);
    // One query first, so that what every connection shares is in place.
    ASSERT_EQ(answers(*relay), "") << relay->log();
    const long before = resident_kib(relay->pid());
    ASSERT_GT(before, 0);
    std::vector<Peer> peers;
    for (int i = 0; i < kConnections; ++i) {
      auto peer = Peer::connect(relay->dns_addr().port());
      ASSERT_TRUE(peer.has_value()) << "connection " << i;
      ASSERT_TRUE(peer->send(c.bytes));
      peers.push_back(std::move(*peer));
    }
    // Answered after the relay has taken every earlier connection in turn.
    ASSERT_EQ(answers(*relay), "") << relay->log();
    const long after = resident_kib(relay->pid());
    EXPECT_LT(after - before, kConnections * kMaxKibEach)
        << "resident " << before << " KiB before, " << after << " KiB with " << kConnections << " idle connections";
  }
}

// Clock ticks of CPU time (user and system) the process has used.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After "pid (comm)": state is field 3; utime and stime are 14 and 15.
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  long user = 0;
  long system = 0;
  for (int index = 3; index <= 13; ++index) rest >> field;
  if (!(rest >> user >> system)) return -1;
  return user + system;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Out of file descriptors, an accept loop waits between tries instead of
// spinning on the connections still queued, and serves again once
// descriptors are free.
TEST(PkarrRelayProcessTest, OutOfDescriptorsTheAcceptLoopsWaitAndThenServeAgain) {
  struct Port {
    const char* name;
    bool dns;
  };
  for (const auto& port : {Port{"HTTP", false}, Port{"DNS over TCP", true}}) {
    SCOPED_TRACE(port.name);
    auto relay = start_relay();
    ASSERT_NE(relay, nullptr);
    const pid_t pid = relay->pid();
    ASSERT_GT(pid, 0);
    // Room for two more descriptors.
    const rlim_t room = open_descriptors(pid) + 2;
    const rlimit low{room, room};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    std::vector<Peer> peers;
    for (int i = 0; i < 8; ++i) {
      auto peer = Peer::connect(port.dns ? relay->dns_addr().port() : relay->http_port());
      ASSERT_TRUE(peer.has_value());
      peers.push_back(std::move(*peer));
    }
    std::this_thread::sleep_for(300ms);
    const long ticks_before = cpu_ticks(pid);
    std::this_thread::sleep_for(1500ms);
    const long ticks_used = cpu_ticks(pid) - ticks_before;
    // A spinning loop takes whatever share of a core it gets: most of 150
    // ticks on an idle machine. Waiting 100 ms between tries takes ~0.
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    EXPECT_LT(ticks_used, ticks_per_second / 20) << "CPU ticks used in 1.5 s while out of descriptors";
    EXPECT_NE(relay->log().find("failed: Too many open files"), std::string::npos) << relay->log();

    peers.clear();
    std::string answered = "not tried";
    for (int i = 0; i < 50 && !answered.empty(); ++i) {
      answered = answers(*relay);
      if (!answered.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(answered, "") << relay->log();
  }
}

}  // namespace
}  // namespace varn::pkarr_relay
