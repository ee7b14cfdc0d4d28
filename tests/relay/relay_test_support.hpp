// Processes and files the relay client tests run against: the relay server
// tool on a free loopback port, a test CA with a certificate for 127.0.0.1
// and localhost, and a tinyproxy instance with its own configuration.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varn::relay::test {

// A child process whose stdout is piped to us; stopped with SIGTERM when
// this goes away.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args, bool quiet_stderr = true) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      if (quiet_stderr) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
      }
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    stop();
    if (stdout_ >= 0) close(stdout_);
  }

  // The next line of stdout, empty after `timeout_ms` without one.
  std::string read_line(int timeout_ms = 10000) {
    std::string line;
    for (;;) {
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, timeout_ms) <= 0) return line;
      char c;
      if (read(stdout_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  // The exit status once it ended by itself, waiting up to `timeout_ms`.
  std::optional<int> wait_exit(int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(20000);
    }
    return std::nullopt;
  }

  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

// A directory removed with everything in it when this goes away.
struct TempDir {
  TempDir() {
    char dir_template[] = "/tmp/relay-client-test-XXXXXX";
    if (mkdtemp(dir_template)) path = dir_template;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A free TCP port on 127.0.0.1 (free when asked; another process may take it).
inline std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A CA and a server certificate it signed for IP 127.0.0.1 and localhost,
// made once per test binary.
struct TestPki {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

inline const std::optional<TestPki>& test_pki() {
  static TempDir dir;
  static const std::optional<TestPki> pki = []() -> std::optional<TestPki> {
    if (dir.path.empty()) return std::nullopt;
    const std::string d = dir.path;
    TestPki pki{d + "/ca.pem", d + "/server.pem", d + "/server.key"};
    const std::string ext = d + "/ext.cnf";
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                          "basicConstraints=CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\n";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string commands =
        "openssl req -x509 " + ec + "-days 2 -subj /CN=varn-test-ca -keyout " + d +
        "/ca.key -out " + pki.ca_cert + " 2>/dev/null && " + "openssl req " + ec +
        "-subj /CN=localhost -keyout " + pki.server_key + " -out " + d + "/server.csr 2>/dev/null && " +
        "openssl x509 -req -in " + d + "/server.csr -CA " + pki.ca_cert + " -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + pki.server_cert +
        " 2>/dev/null";
    if (std::system(commands.c_str()) != 0) return std::nullopt;
    return pki;
  }();
  return pki;
}

// The relay server tool, listening on a free port of 127.0.0.1.
class RelayServerProcess {
 public:
  enum class Transport { Ws, Wss };

  explicit RelayServerProcess(Transport transport = Transport::Ws, std::string auth = "both",
                              std::string listen = "127.0.0.1:0")
      : transport_(transport) {
    std::vector<std::string> args = {VARN_RELAY_SERVER_BINARY, "--listen", listen, "--auth", auth};
    if (transport == Transport::Wss) {
      if (!test_pki()) return;
      args.insert(args.end(), {"--cert", test_pki()->server_cert, "--key", test_pki()->server_key});
    }
    process_.emplace(args);
    const std::string line = process_->read_line();
    const auto colon = line.rfind(':');
    if (line.starts_with("listening: ") && colon != std::string::npos) {
      port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }
  }

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/" or "https://127.0.0.1:PORT/".
  std::string url() const {
    return std::string(transport_ == Transport::Wss ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(port_) + "/";
  }
  bool running() const { return process_ && process_->running(); }

 private:
  Transport transport_;
  std::optional<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// tinyproxy on a free port of 127.0.0.1, optionally asking for Basic
// credentials.
class Tinyproxy {
 public:
  explicit Tinyproxy(std::optional<std::pair<std::string, std::string>> credentials = std::nullopt)
      : port_(free_port()) {
    const std::string config = dir_.path + "/tinyproxy.conf";
    std::ofstream out(config);
    out << "Port " << port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
        << "MaxClients 20\nLogLevel Error\nLogFile \"" << dir_.path << "/tinyproxy.log\"\n"
        << "PidFile \"" << dir_.path << "/tinyproxy.pid\"\n";
    if (credentials) out << "BasicAuth " << credentials->first << ' ' << credentials->second << '\n';
    out.close();
    process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", config});
    // Ready once it accepts connections.
    for (int i = 0; i < 100 && !accepts(); ++i) usleep(50000);
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string userinfo = {}) const {
    return "http://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" +
           std::to_string(port_);
  }

 private:
  bool accepts() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  TempDir dir_;
  std::uint16_t port_;
  std::optional<ChildProcess> process_;
};

}  // namespace varn::relay::test
