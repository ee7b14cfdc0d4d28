// The probe against a real host: `link-host` run as a process on loopback,
// the probe dialling it with the address `link-host` prints. Each case checks
// the probe's standard output and exit status: deltas as they come (multi-byte
// and long text), a clean end, the host's error, a wrong token, a host with
// another identity, nobody listening, a host that dies mid-stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/relay/relay_test_support.hpp"
#include "tools/varn-cli/secret_file.hpp"
#include "varn-base/src/key.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A child process with its standard output and error piped to us.
class Child {
 public:
  // `env`: NAME=VALUE entries added to (or replacing) this process's environment.
  Child(const char* binary, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto name = entry.substr(0, entry.find('=') + 1);
      const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& x) { return x.starts_with(name); });
      if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  // Reads until standard output holds `lines` lines or `limit` passes.
  bool wait_for_lines(std::size_t lines, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (count_lines() < lines) {
      if (Clock::now() >= until || !pump(until)) return count_lines() >= lines;
    }
    return true;
  }
  // Reads everything until the child closes its output and exits, within
  // `limit`; the exit status (-1 for a signal or a timeout).
  int wait_exit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (pump(until)) {
    }
    if (!eof_) return -1;
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (Clock::now() >= until) return -1;
      usleep(10'000);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(out_.substr(start, nl - start));
    }
    return out;
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  std::size_t count_lines() const { return static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')); }
  // One round of reading; false once both streams ended or time is up.
  bool pump(Clock::time_point until) {
    if (eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(std::min<long long>(left, 200))) < 0) return false;
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd_ : err_fd_;
      if (fd < 0) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0) {
        close(fd);
        fd = -1;
        continue;
      }
      open = true;
      if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
    }
    eof_ = !open;
    return !eof_;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool eof_ = false;
  bool exited_ = false;
  std::string out_;
  std::string err_;
};

// A directory of its own under /tmp, removed with its files.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/probe-e2e-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Host {
  std::optional<Child> process;
  std::string payload;  // first line
  std::string addr;     // the JSON after "addr: "
};

// Starts link-host bound to `bind` (empty: its default wildcard bind) and
// reads its two first lines.
void start_host(Host& host, const TempDir& dir, const std::string& bind, const std::string& script_text,
                const std::string& token = "e2e-token", const std::vector<std::string>& env = {}) {
  static int n = 0;
  const std::string secret = dir.path() + "/host" + std::to_string(++n) + ".key";
  ASSERT_TRUE(varn::cli::write_secret_file(secret, varn::SecretKey::generate()));
  std::vector<std::string> args{"--secret", secret, "--token", token};
  if (!bind.empty()) {
    args.push_back("--bind");
    args.push_back(bind);
  }
  if (!script_text.empty()) {
    args.push_back("--script");
    args.push_back(dir.file("script" + std::to_string(n) + ".jsonl", script_text));
  }
  host.process.emplace(LINK_HOST_BINARY, args, env);
  ASSERT_TRUE(host.process->wait_for_lines(2, std::chrono::seconds(20))) << host.process->err();
  const auto lines = host.process->lines();
  host.payload = lines[0];
  ASSERT_EQ(lines[1].rfind("addr: ", 0), 0u) << lines[1];
  host.addr = lines[1].substr(6);
}

// The payload with its token replaced.
std::string with_token(const std::string& payload, const std::string& token) {
  const auto at = payload.find("\"token\":\"");
  const auto end = payload.find('"', at + 9);
  return payload.substr(0, at + 9) + token + payload.substr(end);
}

const std::string kLong(5000, 'x');

struct StreamCase {
  const char* name;
  const char* bind;
};

class ProbeAgainstHost : public ::testing::TestWithParam<StreamCase> {};

// Deltas in order (multi-byte and long text), then the end.
TEST_P(ProbeAgainstHost, FollowsDeltasToTheEnd) {
  TempDir dir;
  Host host;
  const std::string script = "{\"delta\":\"héllo wörld ✓ 🚀\"}\n{\"sleep_ms\":20}\n{\"delta\":\"" + kLong +
                             "\"}\n{\"end\":true}\n";
  start_host(host, dir, GetParam().bind, script);
  if (HasFatalFailure()) return;
  Child probe(PROBE_BINARY, {host.payload, "inbox", host.addr});
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << probe.err();
  const auto lines = probe.lines();
  ASSERT_EQ(lines.size(), 3u) << probe.out() << probe.err();
  EXPECT_EQ(lines[0], "DELTA 15 chars: héllo wörld ✓ 🚀…");
  EXPECT_EQ(lines[1], "DELTA 5000 chars: " + std::string(120, 'x') + "…");
  EXPECT_EQ(lines[2], "END");
  EXPECT_NE(probe.err().find("connected; opening follow for inbox"), std::string::npos) << probe.err();
}

INSTANTIATE_TEST_SUITE_P(Loopback, ProbeAgainstHost,
                         // A wildcard bind lists every interface address of both
                         // families: the probe is given them all.
                         ::testing::Values(StreamCase{"ipv4", "127.0.0.1:0"}, StreamCase{"ipv6", "[::1]:0"},
                                           StreamCase{"wildcard", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeAgainstHost, HostErrorAndWrongTokenEndTheFollowWithError) {
  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", "{\"delta\":\"one\"}\n{\"error\":\"digest store on fire\"}\n");
  if (HasFatalFailure()) return;
  {
    Child probe(PROBE_BINARY, {host.payload, "inbox", host.addr});
    EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << probe.err();
    EXPECT_EQ(probe.out(), "DELTA 3 chars: one…\nERROR digest store on fire\n");
  }
  {
    Child probe(PROBE_BINARY, {with_token(host.payload, "not-the-token"), "inbox", host.addr});
    EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << probe.err();
    const auto lines = probe.lines();
    ASSERT_EQ(lines.size(), 1u) << probe.out();
    EXPECT_EQ(lines[0].rfind("ERROR ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[0].find("DELTA"), std::string::npos);
  }
}

// Dials that must fail: the label, status 101, and no hang.
TEST(ProbeAgainstHost, HostWithAnotherIdentityIsRefused) {
  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", "");
  if (HasFatalFailure()) return;
  // The host's addresses under someone else's id.
  const std::string other = varn::SecretKey::generate().public_key().to_string();
  std::string addr = host.addr;
  const auto id_at = addr.find("\"id\":\"") + 6;
  addr.replace(id_at, addr.find('"', id_at) - id_at, other);
  Child probe(PROBE_BINARY, {host.payload, "inbox", addr});
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 101);
  EXPECT_EQ(probe.out(), "");
  EXPECT_NE(probe.err().find("connect_to: \"dial host: ConnectError::Connecting\""), std::string::npos)
      << probe.err();
}

TEST(ProbeAgainstHost, NobodyListeningFailsWithinTheHandshakeTimeout) {
  // A port that was just free: nothing answers there.
  const std::string id = varn::SecretKey::generate().public_key().to_string();
  const std::string addr = R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1:9"}]})";
  const std::string payload = R"({"v":1,"node":")" + id + R"(","endpoint":"inbox","token":"t"})";
  const auto started = Clock::now();
  Child probe(PROBE_BINARY, {payload, "inbox", addr});
  // The handshake gives up with the 30 s idle timeout; well before a minute.
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(60)), 101) << probe.err();
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(45));
  EXPECT_NE(probe.err().find("connect_to: \"dial host: ConnectError::Connecting\""), std::string::npos)
      << probe.err();
}

TEST(ProbeAgainstHost, HostDyingMidStreamEndsTheFollowWithAnError) {
  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", "{\"delta\":\"first\"}\n{\"sleep_ms\":120000}\n{\"end\":true}\n");
  if (HasFatalFailure()) return;
  Child probe(PROBE_BINARY, {host.payload, "inbox", host.addr});
  ASSERT_TRUE(probe.wait_for_lines(1, std::chrono::seconds(20))) << probe.err();
  host.process->signal(SIGKILL);
  // Nothing more arrives: the connection times out and the follow ends.
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(60)), 0) << probe.err();
  const auto lines = probe.lines();
  ASSERT_EQ(lines.size(), 2u) << probe.out();
  EXPECT_EQ(lines[0], "DELTA 5 chars: first…");
  EXPECT_EQ(lines[1].rfind("ERROR read delta: ", 0), 0u) << lines[1];
}

TEST(ProbeAgainstHost, HostStopsGracefullyOnSigterm) {
  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", "{\"delta\":\"first\"}\n{\"sleep_ms\":120000}\n{\"end\":true}\n");
  if (HasFatalFailure()) return;
  Child probe(PROBE_BINARY, {host.payload, "inbox", host.addr});
  ASSERT_TRUE(probe.wait_for_lines(1, std::chrono::seconds(20))) << probe.err();
  host.process->signal(SIGTERM);
  EXPECT_EQ(host.process->wait_exit(std::chrono::seconds(10)), 0) << host.process->err();
  // The host closed the connection: the probe hears it at once, not after a timeout.
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(10)), 0) << probe.err();
  const auto lines = probe.lines();
  ASSERT_EQ(lines.size(), 2u) << probe.out();
  EXPECT_EQ(lines[1].rfind("ERROR read delta: ", 0), 0u) << lines[1];
}

// A relay-server process on loopback; over TLS with the test CA for wss.
struct RelayProcess {
  std::optional<Child> process;
  std::string url;
  std::vector<std::string> env;  // VARN_RELAYS, and VARN_CA_FILE over TLS

  explicit RelayProcess(bool tls, const std::string& listen = "127.0.0.1:0") {
    std::vector<std::string> args{"--listen", listen};
    if (tls) {
      const auto& pki = varn::relay::test::test_pki();
      if (!pki) return;
      args.insert(args.end(), {"--cert", pki->server_cert, "--key", pki->server_key});
      env.push_back("VARN_CA_FILE=" + pki->ca_cert);
    }
    process.emplace(RELAY_SERVER_BINARY, args);
    if (!process->wait_for_lines(1, std::chrono::seconds(20))) return;
    const std::string listening = process->lines()[0];
    if (listening.rfind("listening: ", 0) != 0) return;
    url = std::string(tls ? "https://" : "http://") + listening.substr(11) + "/";
    env.push_back("VARN_RELAYS=" + url);
  }
};

// The host behind a relay: link-host and the probe both use relay-server
// (VARN_RELAYS), and the probe is given the relay URL alone; over ws, and
// over wss with the test CA given through VARN_CA_FILE.
class ProbeThroughRelay : public ::testing::TestWithParam<bool> {};

TEST_P(ProbeThroughRelay, ReachesTheHostThroughItsRelayAlone) {
  RelayProcess relay(GetParam());
  ASSERT_FALSE(relay.url.empty());
  const std::string& url = relay.url;
  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", "{\"delta\":\"via the relay\"}\n{\"end\":true}\n", "e2e-token",
             relay.env);
  if (HasFatalFailure()) return;
  // The host's address names its home relay.
  EXPECT_NE(host.addr.find("\"Relay\":\"" + url + "\""), std::string::npos) << host.addr;
  const std::string id = host.addr.substr(host.addr.find("\"id\":\"") + 6, 64);
  const std::string relay_only = R"({"id":")" + id + R"(","addrs":[{"Relay":")" + url + R"("}]})";
  Child probe(PROBE_BINARY, {host.payload, "inbox", relay_only}, relay.env);
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << probe.err();
  EXPECT_EQ(probe.out(), "DELTA 13 chars: via the relay…\nEND\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, ProbeThroughRelay, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "wss" : "ws"); });

// The relay restarts while a follow runs through it: the stream goes on and
// no delta is lost, since QUIC resends what the gap swallowed.
TEST(ProbeAgainstHost, AFollowSurvivesItsRelayRestarting) {
  const std::string listen = "127.0.0.1:" + std::to_string(varn::relay::test::free_port());
  auto relay = std::make_unique<RelayProcess>(false, listen);
  ASSERT_FALSE(relay->url.empty());
  const std::vector<std::string> env = relay->env;
  std::string script;
  for (int i = 1; i <= 12; ++i) {
    script += "{\"delta\":\"change " + std::to_string(i) + "\"}\n{\"sleep_ms\":250}\n";
  }
  script += "{\"end\":true}\n";
  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", script, "e2e-token", env);
  if (HasFatalFailure()) return;
  const std::string id = host.addr.substr(host.addr.find("\"id\":\"") + 6, 64);
  const std::string relay_only = R"({"id":")" + id + R"(","addrs":[{"Relay":")" + relay->url + R"("}]})";
  Child probe(PROBE_BINARY, {host.payload, "inbox", relay_only}, env);
  ASSERT_TRUE(probe.wait_for_lines(3, std::chrono::seconds(20))) << probe.err();
  relay->process->signal(SIGTERM);
  EXPECT_NE(relay->process->wait_exit(std::chrono::seconds(10)), -1);
  relay.reset();
  usleep(300'000);
  RelayProcess again(false, listen);
  ASSERT_FALSE(again.url.empty()) << "the relay did not start again on " << listen;
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(45)), 0) << probe.err();
  const auto lines = probe.lines();
  ASSERT_EQ(lines.size(), 13u) << probe.out();
  for (int i = 1; i <= 12; ++i) {
    const std::string text = "change " + std::to_string(i);
    EXPECT_EQ(lines[static_cast<std::size_t>(i - 1)],
              "DELTA " + std::to_string(text.size()) + " chars: " + text + "…");
  }
  EXPECT_EQ(lines[12], "END");
}

// The relay goes away for good: the follow ends with an error once the
// connection's idle timeout passes; the probe does not hang.
TEST(ProbeAgainstHost, ARelayThatNeverComesBackEndsTheFollow) {
  auto relay = std::make_unique<RelayProcess>(false);
  ASSERT_FALSE(relay->url.empty());
  const std::vector<std::string> env = relay->env;
  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", "{\"delta\":\"first\"}\n{\"sleep_ms\":120000}\n{\"end\":true}\n",
             "e2e-token", env);
  if (HasFatalFailure()) return;
  const std::string id = host.addr.substr(host.addr.find("\"id\":\"") + 6, 64);
  const std::string relay_only = R"({"id":")" + id + R"(","addrs":[{"Relay":")" + relay->url + R"("}]})";
  Child probe(PROBE_BINARY, {host.payload, "inbox", relay_only}, env);
  ASSERT_TRUE(probe.wait_for_lines(1, std::chrono::seconds(20))) << probe.err();
  relay.reset();  // killed
  const auto gone = Clock::now();
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(60)), 0) << probe.err();
  EXPECT_LT(Clock::now() - gone, std::chrono::seconds(45));
  const auto lines = probe.lines();
  ASSERT_EQ(lines.size(), 2u) << probe.out();
  EXPECT_EQ(lines[1].rfind("ERROR read delta: ", 0), 0u) << lines[1];
}

// Looked up and not found: the dial fails at once, with its label.
TEST(ProbeAgainstHost, AHostNobodyPublishedIsNotFound) {
  Child pkarr(PKARR_RELAY_BINARY, {"--listen", "127.0.0.1:0", "--dns", "127.0.0.1:0", "--origin", "lookup.test"});
  ASSERT_TRUE(pkarr.wait_for_lines(1, std::chrono::seconds(20))) << pkarr.err();
  const std::string line = pkarr.lines()[0];
  const std::string dns = line.substr(line.find(" dns: ") + 6);
  const std::string id = varn::SecretKey::generate().public_key().to_string();
  const std::string payload = R"({"v":1,"node":")" + id + R"(","endpoint":"inbox","token":"t"})";
  Child probe(PROBE_BINARY, {payload, "inbox"}, {"VARN_LOOKUP_ORIGIN=lookup.test", "VARN_DNS_SERVER=" + dns + "/udp"});
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 101);
  EXPECT_NE(probe.err().find("connect: \"dial host: ConnectError::Connect\""), std::string::npos) << probe.err();
}

// From the pairing payload alone: link-host publishes its home relay through
// pkarr-relay, the probe finds it over pkarr-relay's DNS and meets it on the
// relay.
TEST(ProbeAgainstHost, FindsTheHostFromThePayloadAlone) {
  Child relay(RELAY_SERVER_BINARY, {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(relay.wait_for_lines(1, std::chrono::seconds(20))) << relay.err();
  const std::string relay_url = "http://" + relay.lines()[0].substr(11) + "/";
  const std::string origin = "lookup.test";
  Child pkarr(PKARR_RELAY_BINARY, {"--listen", "127.0.0.1:0", "--dns", "127.0.0.1:0", "--origin", origin});
  ASSERT_TRUE(pkarr.wait_for_lines(1, std::chrono::seconds(20))) << pkarr.err();
  // "listening: <HTTP URL> dns: <ADDR:PORT>"
  const std::string line = pkarr.lines()[0];
  const auto dns_at = line.find(" dns: ");
  ASSERT_NE(dns_at, std::string::npos) << line;
  std::string http = line.substr(11, dns_at - 11);
  if (!http.ends_with("/")) http += "/";
  const std::string dns = line.substr(dns_at + 6);

  TempDir dir;
  Host host;
  start_host(host, dir, "127.0.0.1:0", "{\"delta\":\"found you\"}\n{\"end\":true}\n", "e2e-token",
             {"VARN_RELAYS=" + relay_url, "VARN_PKARR_RELAY=" + http + "pkarr",
              "VARN_LOG=link_host=info,varn::address_lookup=debug"});
  if (HasFatalFailure()) return;
  // Wait until the record is published.
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (host.process->err().find("Published endpoint info to pkarr") == std::string::npos && Clock::now() < until) {
    host.process->wait_for_lines(100, std::chrono::milliseconds(100));
  }
  ASSERT_NE(host.process->err().find("Published endpoint info to pkarr"), std::string::npos) << host.process->err();

  Child probe(PROBE_BINARY, {host.payload, "inbox"},
              {"VARN_RELAYS=" + relay_url, "VARN_LOOKUP_ORIGIN=" + origin, "VARN_DNS_SERVER=" + dns + "/udp"});
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 0) << probe.err();
  EXPECT_EQ(probe.out(), "DELTA 9 chars: found you…\nEND\n");
}

// A malformed setting stops the probe with the variable named.
TEST(ProbeAgainstHost, AMalformedSettingIsNamed) {
  const std::string id = varn::SecretKey::generate().public_key().to_string();
  const std::string addr = R"({"id":")" + id + R"(","addrs":[{"Ip":"127.0.0.1:9"}]})";
  const std::string payload = R"({"v":1,"node":")" + id + R"(","endpoint":"inbox","token":"t"})";
  Child probe(PROBE_BINARY, {payload, "inbox", addr}, {"VARN_RELAYS=ftp://relay.example"});
  EXPECT_EQ(probe.wait_exit(std::chrono::seconds(30)), 101);
  EXPECT_NE(probe.err().find("connect_to: \"varn bind: VARN_RELAYS: "), std::string::npos) << probe.err();
}

}  // namespace
