/*
 * Stands up real DNS servers on loopback ports for tests. TempDir owns a scratch directory that
 * each server keeps for its config and logs, and ChildProcess forks and execs a program and stops
 * it when dropped. Dnsmasq::start and Dnsdist::start pick free ports, launch the server and hand
 * it out only once probe_udp gets a NOERROR answer for v4.test, retrying when the server exits
 * early. TestPki::make runs openssl to create the CA and server certificate that Dnsdist serves
 * TLS and HTTPS with, and ScriptedServer answers UDP queries itself on a thread with a chosen
 * misbehaviour.
 */
#include "tests/dns/dns_fixtures.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace varn::dns_test {
namespace {

using namespace std::chrono_literals;

// QTYPE A, also written as the low byte of two-byte type fields whose high byte is 0.
constexpr std::uint16_t kTypeA = 1;

SocketAddr loopback(std::uint16_t port) { return SocketAddr(IpAddr::v4({127, 0, 0, 1}), port); }

// Builds a standard query. The 12-byte header carries the ID big-endian, flags 0x0100 (recursion
// desired) and one question; the name follows as length-prefixed labels, so "v4.test" becomes \x02
// v4 \x04 test, then the root byte 0, QTYPE A and QCLASS 1.
std::vector<std::uint8_t> encode_a_query(const std::string& name, std::uint16_t id) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::stringstream labels(name);
  for (std::string label; std::getline(labels, label, '.');) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.insert(out.end(), {0, 0, kTypeA, 0, 1});
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = "/tmp/varn-dns-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created path; on failure the
  // test is marked failed, but path_ still gets the unchanged template.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const std::string& log_path) {
  // The argument array is built before fork, since the child must not allocate; it points into
  // argv's strings, which stay alive until the exec.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    if (null >= 0) dup2(null, STDIN_FILENO);
    // execv does no PATH search, so argv[0] must be a full path such as find_program returns; if
    // exec fails the child exits with 127, the parent still gets a ChildProcess, and running()
    // then turns false.
    execv(args[0], args.data());
    _exit(127);
  }
  return ChildProcess(pid);
}

ChildProcess::~ChildProcess() {
  // A pid of zero or less means there is nothing to signal; running() sets -1 once it has reaped
  // the child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Up to 100 polls 50 ms apart give the child about 5 seconds to exit after SIGTERM, before
  // SIGKILL and a blocking wait reap it.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  // WNOHANG gives 0 while the child lives; any other result means it was reaped or cannot be
  // waited on, and clearing pid_ keeps the destructor from signalling a pid the system may reuse.
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

bool run_program(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The log is appended to, so several runs can share one file; unlike ChildProcess, stdin is
    // inherited.
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // Success needs a normal exit with status 0, so a failed exec (127) or a death by signal counts
  // as failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> find_program(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream list(path);
    for (std::string dir; std::getline(list, dir, ':');) dirs.push_back(dir);
  }
  // Common system directories are tried after PATH, since the sbin ones may be missing from it;
  // the first executable candidate wins.
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/bin"}) dirs.emplace_back(dir);
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::uint16_t free_port() {
  // Binding UDP to port 0 lets the kernel pick a port, which is then tried on TCP too, since the
  // servers listen on both; the loop repeats until one port is free for both. Nothing holds the
  // port once the sockets close, so callers must cope with losing it.
  for (;;) {
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &length);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool tcp_free = bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(tcp);
    close(udp);
    if (tcp_free) return ntohs(addr.sin_port);
  }
}

std::optional<int> probe_udp(const SocketAddr& server, const std::string& name,
                             std::chrono::milliseconds limit) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // Only four address bytes are copied, so server must be an IPv4 address.
  std::memcpy(&to.sin_addr, server.ip().raw().data(), 4);
  to.sin_port = htons(server.port());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> rcode;
  // Each round sends a fresh query with a new ID and waits up to 200 ms. A reply counts only if
  // its ID matches the latest query, so late answers to earlier rounds are ignored. The result is
  // the RCODE, the low four bits of header byte 3, or empty once the deadline passes.
  for (std::uint16_t id = 1; !rcode && std::chrono::steady_clock::now() < deadline; ++id) {
    const auto query = encode_a_query(name, id);
    sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 200) == 1) {
      std::uint8_t answer[512];
      const auto got = recv(fd, answer, sizeof answer, 0);
      if (got >= 12 && answer[0] == (id >> 8) && answer[1] == (id & 0xff)) rcode = answer[3] & 0x0f;
    }
  }
  close(fd);
  return rcode;
}

Dnsmasq::Dnsmasq(std::unique_ptr<TempDir> dir, ChildProcess process, SocketAddr addr)
    : dir_(std::move(dir)), process_(std::move(process)), addr_(addr) {}

std::unique_ptr<Dnsmasq> Dnsmasq::start(const std::vector<std::string>& extra_args) {
  const auto program = find_program("dnsmasq");
  if (!program) {
    ADD_FAILURE() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    return nullptr;
  }
  // A port taken between asking and binding makes dnsmasq exit: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto dir = std::make_unique<TempDir>();
    const auto port = free_port();
    const std::string log = dir->file("dnsmasq.log");
    // The server reads no config, resolv.conf or hosts file and has no upstream, so it answers
    // from the records given here, and --local=/test/ answers other names under test locally.
    std::vector<std::string> argv{
        *program, "--keep-in-foreground", "--log-facility=-", "--conf-file=/dev/null", "--pid-file=",
        "--port=" + std::to_string(port), "--listen-address=127.0.0.1", "--bind-interfaces",
        "--no-resolv", "--no-hosts", "--max-tcp-connections=200", "--local=/test/",
        "--host-record=v4.test,192.0.2.1", "--host-record=both.test,192.0.2.2,2001:db8::2",
        "--host-record=v6.test,2001:db8::6", "--cname=alias.test,both.test",
        "--txt-record=txt.test,hello world,second string", "--txt-record=txt.test,k=v"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    auto process = ChildProcess::start(argv, log);
    // A failed fork ends the retries.
    if (!process) break;
    // RCODE 0 (NOERROR) for v4.test, which the host records define, means the server is up.
    if (probe_udp(loopback(port), "v4.test", 5000ms) == 0) {
      return std::unique_ptr<Dnsmasq>(new Dnsmasq(std::move(dir), std::move(*process), loopback(port)));
    }
    // A server that runs but does not answer is a hard failure, and returning drops process, whose
    // destructor stops it; one that has exited, as after losing its port, is retried with a new
    // directory and port.
    if (process->running()) {
      ADD_FAILURE() << "dnsmasq does not answer: " << read_file(log);
      return nullptr;
    }
  }
  ADD_FAILURE() << "dnsmasq does not start";
  return nullptr;
}

std::optional<TestPki> TestPki::make(const TempDir& dir) {
  const auto openssl = find_program("openssl");
  if (!openssl) {
    ADD_FAILURE() << "openssl is not installed";
    return std::nullopt;
  }
  // The CA key, request and extension file stay in dir next to the output files.
  TestPki pki{dir.file("ca.pem"), dir.file("server.pem"), dir.file("server.key")};
  const std::string log = dir.file("openssl.log");
  const std::string ca_key = dir.file("ca.key");
  const std::string request = dir.file("server.csr");
  const std::string extensions = dir.file("server.ext");
  std::ofstream(extensions) << "subjectAltName=DNS:" << kTestServerName
                            << ",IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                               "extendedKeyUsage=serverAuth\n";
  // Three steps: a self-signed CA, then a server key and request, then the request signed by the
  // CA with the extensions. && skips the later steps once one fails, and all of them write to the
  // same log.
  const bool made =
      run_program({*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out",
                   pki.ca_file, "-days", "2", "-subj", "/CN=varn DNS test CA"},
                  log) &&
      run_program({*openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", pki.key_file, "-out", request, "-subj",
                   std::string("/CN=") + kTestServerName},
                  log) &&
      run_program({*openssl, "x509", "-req", "-in", request, "-CA", pki.ca_file, "-CAkey", ca_key,
                   "-CAcreateserial", "-out", pki.cert_file, "-days", "2", "-extfile", extensions},
                  log);
  if (!made) {
    ADD_FAILURE() << "openssl could not make the test certificates: " << read_file(log);
    return std::nullopt;
  }
  return pki;
}

Dnsdist::Dnsdist(std::unique_ptr<TempDir> dir, ChildProcess process, SocketAddr tls_addr, SocketAddr https_addr)
    : dir_(std::move(dir)),
      process_(std::move(process)),
      tls_addr_(tls_addr),
      https_addr_(https_addr) {}

std::unique_ptr<Dnsdist> Dnsdist::start(SocketAddr upstream, const TestPki& pki) {
  const auto program = find_program("dnsdist");
  if (!program) {
    ADD_FAILURE() << "dnsdist is not installed (Debian package dnsdist)";
    return nullptr;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto dir = std::make_unique<TempDir>();
    // plain serves only the readiness probe; tls and https are the addresses the caller gets.
    const auto plain = free_port();
    const auto tls = free_port();
    const auto https = free_port();
    const std::string config = dir->file("dnsdist.conf");
    // No security poll (it would query the Internet); the upstream counts
    // as up once it answers the health check for a name it serves, and a
    // check that is slow on a loaded machine never marks it down again.
    std::ofstream(config) << "setSecurityPollSuffix('')\n"
                          << "setLocal('127.0.0.1:" << plain << "')\n"
                          << "newServer({address='" << upstream.to_string()
                          << "', checkName='v4.test.', checkInterval=1, checkTimeout=5000,"
                             " maxCheckFailures=1000000})\n"
                          << "addTLSLocal('127.0.0.1:" << tls << "', '" << pki.cert_file << "', '"
                          << pki.key_file << "')\n"
                          << "addDOHLocal('127.0.0.1:" << https << "', '" << pki.cert_file
                          << "', '" << pki.key_file << "', '/dns-query')\n";
    const std::string log = dir->file("dnsdist.log");
    auto process =
        ChildProcess::start({*program, "--supervised", "--disable-syslog", "-C", config}, log);
    if (!process) break;
    // dnsdist answers SERVFAIL until the upstream is up.
    if (probe_udp(loopback(plain), "v4.test", 15000ms) == 0) {
      return std::unique_ptr<Dnsdist>(
          new Dnsdist(std::move(dir), std::move(*process), loopback(tls), loopback(https)));
    }
    // As with dnsmasq, a running but silent server fails at once and one that has exited is
    // retried.
    if (process->running()) {
      ADD_FAILURE() << "dnsdist does not answer: " << read_file(log);
      return nullptr;
    }
  }
  ADD_FAILURE() << "dnsdist does not start";
  return nullptr;
}

ScriptedServer::ScriptedServer(Behaviour behaviour, IpAddr answer)
    : behaviour_(behaviour), answer_(answer) {
  // Binding to port 0 on loopback picks an ephemeral port, read back with getsockname so that
  // addr_ is known before the serving thread starts.
  socket_ = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "bind: " << std::strerror(errno);
  }
  socklen_t length = sizeof addr;
  getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &length);
  addr_ = loopback(ntohs(addr.sin_port));
  // The thread starts last, so serve sees the bound socket and the final addr_.
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  // serve polls in 20 ms slices and checks stop_ between them, so the join returns soon; the
  // socket is closed only after the thread has stopped using it.
  stop_ = true;
  thread_.join();
  close(socket_);
}

void ScriptedServer::serve() {
  while (!stop_) {
    pollfd wait{socket_, POLLIN, 0};
    if (poll(&wait, 1, 20) != 1) continue;
    std::uint8_t query[512];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const auto got = recvfrom(socket_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from),
                              &from_length);
    if (got < 12) continue;
    // Every query at least a header long is counted, including those the behaviour then drops.
    const int seen = ++queries_;
    if (behaviour_ == Behaviour::Silent) continue;
    // DropFirst ignores only the first query, so a client's retry gets the answer.
    if (behaviour_ == Behaviour::DropFirst && seen == 1) continue;
    if (behaviour_ == Behaviour::AnswerLate) std::this_thread::sleep_for(kLateBy);

    // Skips the question name label by label: each length byte plus its label, up to the root 0
    // byte, then one for that byte and four for QTYPE and QCLASS. For "v4.test" the walk stops at
    // offset 20, so end is 25 and QTYPE sits at offsets 21 and 22.
    std::size_t end = 12;
    while (end < static_cast<std::size_t>(got) && query[end] != 0) end += query[end] + 1;
    end += 1 + 4;
    // A question that runs past the received bytes gets no answer.
    if (end > static_cast<std::size_t>(got)) continue;
    const bool type_a = query[end - 4] == 0 && query[end - 3] == kTypeA;
    // The reply reuses only the header and question, so any extra records in the query are
    // dropped; bytes 8 to 11 are zeroed to match.
    std::vector<std::uint8_t> answer(query, query + end);
    const bool failure = behaviour_ == Behaviour::ServerFailure;
    answer[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x01));  // response, RD copied
    answer[3] = failure ? 0x82 : 0x80;                                  // RA, SERVFAIL or NOERROR
    answer[6] = 0;
    // Only an A question on a non-failing server gets an answer record; other types get an empty
    // NOERROR reply.
    answer[7] = (type_a && !failure) ? 1 : 0;
    for (std::size_t i = 8; i < 12; ++i) answer[i] = 0;
    if (answer[7] == 1) {
      // The record names the question by the pointer 0xc00c (offset 12), then gives type A, class
      // IN, a TTL of 60 and a 4-byte length before the address octets.
      answer.insert(answer.end(), {0xc0, 0x0c, 0, kTypeA, 0, 1, 0, 0, 0, 60, 0, 4});
      const auto octets = answer_.v4_octets();
      answer.insert(answer.end(), octets.begin(), octets.end());
    }
    sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
           from_length);
  }
}

}  // namespace varn::dns_test
