// The pkarr-relay tool run as a child process for tests: started on free
// loopback ports, its HTTP URL and DNS address read from its first line,
// stopped when the fixture goes. Its process id is known, so that tests can
// read its memory and CPU use from /proc or lower its limits.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"

namespace varn::pkarr_test {

class PkarrRelayProcess {
 public:
  // Fails the running test and yields null when the relay does not start.
  // With `pki` the relay serves HTTPS with its server certificate.
  // `extra_args` go at the end of its command line.
  static std::unique_ptr<PkarrRelayProcess> start(const std::string& binary, const std::string& origin,
                                                  const dns_test::TestPki* pki = nullptr,
                                                  const std::vector<std::string>& extra_args = {}) {
    auto dir = std::make_unique<dns_test::TempDir>();
    const auto log = dir->file("pkarr-relay.log");
    std::vector<std::string> argv{binary, "--listen", "127.0.0.1:0", "--dns", "127.0.0.1:0", "--origin", origin};
    if (pki) argv.insert(argv.end(), {"--cert", pki->cert_file, "--key", pki->key_file});
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    const auto children_before = children();
    auto process = dns_test::ChildProcess::start(argv, log);
    if (!process) {
      ADD_FAILURE() << "cannot start " << binary;
      return nullptr;
    }
    // The one child that was not there before is the relay.
    std::vector<pid_t> started;
    for (const pid_t child : children()) {
      if (!children_before.contains(child)) started.push_back(child);
    }
    const pid_t pid = started.size() == 1 ? started.front() : 0;
    for (int i = 0; i < 100; ++i) {
      // Only a whole first line: the relay may be halfway through writing it.
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line) && !in.eof()) {
        std::istringstream words(line);
        std::string word, url, dns_word, dns;
        if (words >> word >> url >> dns_word >> dns && word == "listening:" && dns_word == "dns:") {
          auto addr = SocketAddr::parse(dns);
          if (!addr) break;
          return std::unique_ptr<PkarrRelayProcess>(
              new PkarrRelayProcess(std::move(dir), std::move(*process), pid, url, *addr));
        }
      }
      if (!process->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    ADD_FAILURE() << "pkarr-relay did not start: " << text.str();
    return nullptr;
  }

  // "http://127.0.0.1:<port>" or "https://...".
  const std::string& url() const { return url_; }
  SocketAddr dns_addr() const { return dns_; }
  std::uint16_t http_port() const { return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }
  std::string log() const {
    std::ifstream in(dir_->file("pkarr-relay.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // 0 when it could not be told from the test's other children.
  pid_t pid() const { return pid_; }
  bool running() { return process_.running(); }

 private:
  PkarrRelayProcess(std::unique_ptr<dns_test::TempDir> dir, dns_test::ChildProcess process, pid_t pid,
                    std::string url, SocketAddr dns)
      : dir_(std::move(dir)), process_(std::move(process)), pid_(pid), url_(std::move(url)), dns_(dns) {}

  // The test process's children, from /proc/<pid>/stat of every process.
  static std::set<pid_t> children() {
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const auto name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == getpid()) found.insert(std::atoi(name.c_str()));
    }
    return found;
  }

  std::unique_ptr<dns_test::TempDir> dir_;
  dns_test::ChildProcess process_;
  pid_t pid_;
  std::string url_;
  SocketAddr dns_;
};

}  // namespace varn::pkarr_test
