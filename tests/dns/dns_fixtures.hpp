// Name servers for the resolver's tests, all on loopback and started by the
// tests themselves:
//
//   - `Dnsmasq`: dnsmasq serving a fixed zone over UDP and TCP;
//   - `Dnsdist`: dnsdist in front of a dnsmasq, offering DNS over TLS and
//     DNS over HTTPS with a certificate from `TestPki`;
//   - `ScriptedServer`: a UDP server on a thread of its own that answers A
//     queries with one address, and can drop the first query, never answer,
//     answer late or fail every query. It counts the queries it receives.
//
// Programs are started in the test's own process group's care: each child is
// killed when its fixture is destroyed or the test process dies.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "varn-base/src/socket_addr.hpp"

namespace varn::dns_test {

// A directory under /tmp, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A program run in the background until destroyed (SIGTERM, then waited for).
class ChildProcess {
 public:
  // Output goes to `log_path`. Nullopt when the program cannot be started.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::string& log_path);
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // Whether the program is still running.
  bool running();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

// Runs a program to its end; true if it exited with status 0.
bool run_program(const std::vector<std::string>& argv, const std::string& log_path);

// The path of an installed program, searched in PATH and the sbin folders.
std::optional<std::string> find_program(const std::string& name);

// A port free on 127.0.0.1 for both UDP and TCP at the time of asking.
std::uint16_t free_port();

// Sends an A query for `name` to a UDP server and waits for an answer up to
// `limit`; yields the answer's response code.
std::optional<int> probe_udp(const SocketAddr& server, const std::string& name,
                             std::chrono::milliseconds limit);

// The zone served by `Dnsmasq`.
//   v4.test     A 192.0.2.1
//   both.test   A 192.0.2.2, AAAA 2001:db8::2
//   v6.test     AAAA 2001:db8::6
//   alias.test  CNAME both.test
//   txt.test    TXT ("hello world", "second string") and TXT ("k=v")
//   any other name under test.: NXDOMAIN
// `extra_args` add records of the test's own, such as
// "--txt-record=<name>,<text>" (each comma starts another character-string).
class Dnsmasq {
 public:
  // Fails the running test and yields null when dnsmasq cannot be started.
  static std::unique_ptr<Dnsmasq> start(const std::vector<std::string>& extra_args = {});

  SocketAddr addr() const { return addr_; }

 private:
  Dnsmasq(std::unique_ptr<TempDir> dir, ChildProcess process, SocketAddr addr);

  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  SocketAddr addr_;
};

// A test CA and a server certificate for "dns.test" and 127.0.0.1 signed by
// it, made with openssl.
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  // Fails the running test and yields nullopt when openssl fails.
  static std::optional<TestPki> make(const TempDir& dir);
};

inline constexpr const char* kTestServerName = "dns.test";

class Dnsdist {
 public:
  // Fails the running test and yields null when dnsdist cannot be started or
  // does not reach `upstream`.
  static std::unique_ptr<Dnsdist> start(SocketAddr upstream, const TestPki& pki);

  SocketAddr tls_addr() const { return tls_addr_; }
  SocketAddr https_addr() const { return https_addr_; }

 private:
  Dnsdist(std::unique_ptr<TempDir> dir, ChildProcess process, SocketAddr tls_addr, SocketAddr https_addr);

  std::unique_ptr<TempDir> dir_;
  ChildProcess process_;
  SocketAddr tls_addr_;
  SocketAddr https_addr_;
};

class ScriptedServer {
 public:
  enum class Behaviour {
    Answer,         // answers every query at once
    DropFirst,      // ignores the first query, answers the rest
    Silent,         // never answers
    AnswerLate,     // answers every query after `kLateBy`
    ServerFailure,  // answers every query with SERVFAIL
  };
  static constexpr std::chrono::milliseconds kLateBy{300};

  // A queries get `answer`; other types an empty answer.
  ScriptedServer(Behaviour behaviour, IpAddr answer);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  SocketAddr addr() const { return addr_; }
  int queries() const { return queries_.load(); }

 private:
  void serve();

  Behaviour behaviour_;
  IpAddr answer_;
  int socket_ = -1;
  SocketAddr addr_;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace varn::dns_test
