/*
 * Implements `varn lookup`. run_lookup first checks the endpoint id and the --server text without
 * any network work, and either fault exits 2. It then builds a runtime and blocks on lookup_main.
 * That coroutine makes a DNS resolver aimed at the given server over UDP, or at the system's
 * servers, and wraps it in the DNS address lookup under the origin domain. It prints only the
 * first item the lookup's stream yields.
 */
#include "tools/varn-cli/lookup_command.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/address_lookup/dns/dns_address_lookup.hpp"

namespace varn::cli {
namespace {

struct LookupOptions {
  std::string endpoint_id;
  std::string origin;
  std::optional<std::string> server;
};

// Hex is tried first, then z-base-32; the first parse that succeeds wins.
Result<EndpointId, std::string> parse_endpoint_id(const std::string& text) {
  if (auto key = PublicKey::parse(text)) return *key;
  if (auto key = PublicKey::from_z32(text)) return *key;
  return fail("\"" + text + "\" is not an endpoint id (64 hex digits or 52 z-base-32 characters)");
}

boost::asio::awaitable<int> lookup_main(EndpointId endpoint_id, std::string origin,
                                        std::optional<SocketAddr> server) {
  const auto executor = co_await boost::asio::this_coro::executor;
  DnsResolver::Builder builder;
  if (server) {
    builder.with_nameserver(*server, DnsProtocol::Udp);
  } else {
    builder.use_system_defaults(true);
  }
  auto lookup = address_lookup::DnsAddressLookupBuilder(builder.build(executor))
                    .origin_domain(std::move(origin))
                    .build(executor);
  auto stream = lookup.resolve(endpoint_id);
  if (!stream) co_return report_error("lookup", "the DNS service does not resolve");
  // Only the first item is awaited; any later answers on the stream are never read.
  auto result = co_await stream->next();
  // An empty optional means the stream ended with no item at all, while an item holding an error
  // carries the failed attempt's text, which is reported as is.
  if (!result) co_return report_error("lookup", "no answer");
  if (!*result) co_return report_error("lookup", result->error().alternate());
  const auto& info = (*result)->endpoint_info;
  std::printf("endpoint-id %s\n", info.endpoint_id.to_string().c_str());
  // The found info is encoded back, so the lines match what a publisher would publish.
  for (const auto& text : address_lookup::encode_endpoint_info(info)) std::printf("%s\n", text.c_str());
  co_return kExitOk;
}

int run_lookup(const LookupOptions& options) {
  auto endpoint_id = parse_endpoint_id(options.endpoint_id);
  if (!endpoint_id) return report_error("lookup", endpoint_id.error(), kExitUsage);
  std::optional<SocketAddr> server;
  if (options.server) {
    auto addr = SocketAddr::parse(*options.server);
    if (!addr) {
      return report_error("lookup", "--server: \"" + *options.server + "\" is not an IP address with a port",
                          kExitUsage);
    }
    server = *addr;
  }
  auto runtime = Runtime::build(1);
  // A runtime that cannot start is not an argument fault, so this exits 1, not 2.
  if (!runtime) return report_error("lookup", runtime.error().to_string());
  return runtime->block_on(lookup_main(*endpoint_id, options.origin, server));
}

}  // namespace

void add_lookup_command(CLI::App& root, CommandRun& chosen) {
  auto options = std::make_shared<LookupOptions>();
  CLI::App* command = root.add_subcommand("lookup", "Find an endpoint's published record over DNS");
  // Both positional id and --origin are required, so CLI11 rejects a missing one at parse time and
  // run_lookup always sees both.
  command->add_option("endpoint_id", options->endpoint_id, "The endpoint id (hex or z-base-32)")->required();
  command->add_option("--origin", options->origin, "The domain the records are served under")->required();
  command->add_option("--server", options->server, "Name server ADDR:PORT (default: the system's)");
  command->callback([&chosen, options] { chosen = [options] { return run_lookup(*options); }; });
}

}  // namespace varn::cli
