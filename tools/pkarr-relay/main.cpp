// pkarr-relay: a pkarr relay with its DNS service, for tests and local
// networks. Prints "listening: <HTTP URL> dns: <ADDR:PORT>" as its first
// line on stdout once it serves; logs go to stderr. Exit status 2 for bad
// arguments (a --cert or --key that is not a readable regular file among
// them), 1 when the relay cannot start.
#include <chrono>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "runtime/io/regular_file.hpp"
#include "tools/pkarr-relay/pkarr_relay.hpp"

int main(int argc, char** argv) {
  using namespace varn;
  CLI::App app{"pkarr-relay: stores signed packets and serves their records over DNS"};
  std::string listen;
  std::string dns;
  pkarr_relay::RelayOptions options;
  std::string cert;
  std::string key;
  app.add_option("--listen", listen, "HTTP(S) address, ADDR:PORT (port 0: any free one)")->required();
  app.add_option("--dns", dns, "DNS address for UDP and TCP, ADDR:PORT (port 0: any free one)")->required();
  app.add_option("--origin", options.origin, "the domain the records are served under")->required();
  app.add_option("--cert", cert, "PEM certificate chain: serve HTTPS");
  app.add_option("--key", key, "PEM private key of the certificate");
  double idle_seconds = std::chrono::duration<double>(pkarr_relay::kDefaultIdleTimeout).count();
  app.add_option("--idle-timeout", idle_seconds,
                 "seconds a connection may wait for a whole request, or take an answer, before it is closed")
      ->check(CLI::Range(0.001, 86400.0))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 2;
  }
  auto listen_addr = SocketAddr::parse(listen);
  auto dns_addr = SocketAddr::parse(dns);
  if (!listen_addr || !dns_addr) {
    std::cerr << "pkarr-relay: --listen and --dns take ADDR:PORT\n";
    return 2;
  }
  options.listen = *listen_addr;
  options.dns = *dns_addr;
  options.idle_timeout = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(idle_seconds));
  if (!cert.empty()) options.cert_path = cert;
  if (!key.empty()) options.key_path = key;
  // OpenSSL opens these by name, and would wait on a FIFO for good.
  for (const auto& [option, path] : {std::pair{"--cert", options.cert_path}, std::pair{"--key", options.key_path}}) {
    if (!path) continue;
    if (auto checked = check_regular_file(*path); !checked) {
      std::cerr << "pkarr-relay: " << option << ": " << checked.error().to_string() << '\n';
      return 2;
    }
  }
  auto relay = pkarr_relay::PkarrRelay::bind(options);
  if (!relay) {
    std::cerr << "pkarr-relay: " << relay.error() << '\n';
    return 1;
  }
  std::cout << "listening: " << relay->http_url() << " dns: " << relay->dns_addr().to_string() << std::endl;
  relay->run();
  return 0;
}
