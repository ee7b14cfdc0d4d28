// The pkarr-relay tool run as a child process for tests: started on free
// loopback ports, its HTTP URL and DNS address read from its first line,
// stopped when the fixture goes.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/dns/dns_fixtures.hpp"

namespace varn::pkarr_test {

class PkarrRelayProcess {
 public:
  // Fails the running test and yields null when the relay does not start.
  // With `pki` the relay serves HTTPS with its server certificate.
  static std::unique_ptr<PkarrRelayProcess> start(const std::string& binary, const std::string& origin,
                                                  const dns_test::TestPki* pki = nullptr) {
    auto dir = std::make_unique<dns_test::TempDir>();
    const auto log = dir->file("pkarr-relay.log");
    std::vector<std::string> argv{binary, "--listen", "127.0.0.1:0", "--dns", "127.0.0.1:0", "--origin", origin};
    if (pki) argv.insert(argv.end(), {"--cert", pki->cert_file, "--key", pki->key_file});
    auto process = dns_test::ChildProcess::start(argv, log);
    if (!process) {
      ADD_FAILURE() << "cannot start " << binary;
      return nullptr;
    }
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(log);
      std::string word, url, dns_word, dns;
      if (in >> word >> url >> dns_word >> dns && word == "listening:" && dns_word == "dns:") {
        auto addr = SocketAddr::parse(dns);
        if (!addr) break;
        return std::unique_ptr<PkarrRelayProcess>(
            new PkarrRelayProcess(std::move(dir), std::move(*process), url, *addr));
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

 private:
  PkarrRelayProcess(std::unique_ptr<dns_test::TempDir> dir, dns_test::ChildProcess process, std::string url,
                    SocketAddr dns)
      : dir_(std::move(dir)), process_(std::move(process)), url_(std::move(url)), dns_(dns) {}

  std::unique_ptr<dns_test::TempDir> dir_;
  dns_test::ChildProcess process_;
  std::string url_;
  SocketAddr dns_;
};

}  // namespace varn::pkarr_test
