// relay-server: a relay for endpoints to meet through, for tests and local
// networks. Prints "listening: ADDR:PORT" as its first line on stdout once it
// accepts connections; logs go to stderr. Exit status 2 for bad arguments
// (a --cert or --key that is not a readable regular file among them), 1 when
// the server cannot start.
#include <iostream>
#include <string_view>
#include <vector>

#include "runtime/io/regular_file.hpp"
#include "tools/relay-server/relay_server.hpp"
#include "tools/relay-server/server_options.hpp"

int main(int argc, char** argv) {
  using namespace varn::relay_server;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_args(args);
  if (!options) {
    std::cerr << "relay-server: " << options.error().to_string() << '\n' << kUsage << '\n';
    return 2;
  }
  // OpenSSL opens these by name, and would wait on a FIFO for good.
  for (const auto& [option, path] : {std::pair{"--cert", options->cert_path}, std::pair{"--key", options->key_path}}) {
    if (!path) continue;
    if (auto checked = varn::check_regular_file(*path); !checked) {
      std::cerr << "relay-server: " << option << ": " << checked.error().to_string() << '\n';
      return 2;
    }
  }
  auto server = RelayServer::bind(*options);
  if (!server) {
    std::cerr << "relay-server: " << server.error().to_string() << '\n';
    return 1;
  }
  std::cout << "listening: " << server->local_address() << std::endl;
  server->run();
  return 0;
}
