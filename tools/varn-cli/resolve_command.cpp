/*
 * Implements `varn resolve`. plan_of checks the options and turns them into a ResolvePlan (query
 * type, optional parsed name server, TLS roots, stagger flag), and any failure exits 2.
 * run_resolve blocks on resolve_main in a runtime. resolve_main builds a DnsResolver from the plan
 * and picks one of eight lookups, plain or staggered for each query type, each bounded by
 * kDnsTimeout. It hands the result to outcome, which prints it and chooses the exit status.
 */
#include "tools/varn-cli/resolve_command.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/config/name_server_text.hpp"

namespace varn::cli {
namespace {

// Both asks for A and AAAA at once; it is chosen when --type is empty.
enum class QueryType { Both, A, AAAA, TXT };

struct ResolveOptions {
  std::string name;
  std::string type;
  std::optional<std::string> server;
  std::string tls_name;
  std::optional<std::string> ca;
  bool stagger = false;
};

struct ResolvePlan {
  std::string name;
  QueryType type = QueryType::Both;
  std::optional<NameServerConfig> server;
  TlsClientConfig tls;
  bool stagger = false;
};

Result<ResolvePlan, std::string> plan_of(const ResolveOptions& options) {
  ResolvePlan plan;
  plan.name = options.name;
  plan.stagger = options.stagger;
  // The match is case-sensitive: "a" or "txt" is rejected, not mapped.
  if (options.type.empty()) {
    plan.type = QueryType::Both;
  } else if (options.type == "A") {
    plan.type = QueryType::A;
  } else if (options.type == "AAAA") {
    plan.type = QueryType::AAAA;
  } else if (options.type == "TXT") {
    plan.type = QueryType::TXT;
  } else {
    return fail("--type: \"" + options.type + "\" is not one of A, AAAA, TXT");
  }
  if (options.server) {
    // --tls-name is read only through this call, so without --server it has no effect.
    auto server = config::parse_name_server(*options.server, options.tls_name);
    if (!server) return fail("--server: " + server.error().to_string());
    plan.server = std::move(*server);
  }
  // The file is checked at planning time whatever the server, so a bad --ca exits 2 even when the
  // lookup would go over plain UDP.
  VARN_TRY_VOID(check_file_option("--ca", options.ca));
  plan.tls.root_ca_file = options.ca;
  return plan;
}

void print_addrs(const std::vector<IpAddr>& addrs) {
  for (const IpAddr& addr : addrs) std::printf("%s\n", addr.to_string().c_str());
}

void print_txt(const std::vector<TxtRecord>& records) {
  for (const TxtRecord& record : records) std::printf("%s\n", record.text().c_str());
}

// Prints a lookup's answers, or its error; the value is the exit status.
template <class Value, class Error>
int outcome(const Result<Value, Error>& result) {
  // Answers are printed before the emptiness test, so a lookup that succeeds with no answers
  // prints nothing and exits 1 with "no records".
  if (!result) return report_error("resolve", result.error().alternate());
  // The choice is made at compile time: TXT results print their record text, and every other value
  // type is treated as a vector of addresses.
  if constexpr (std::is_same_v<Value, std::vector<TxtRecord>>) {
    print_txt(*result);
  } else {
    print_addrs(*result);
  }
  if (result->empty()) return report_error("resolve", "no records");
  return kExitOk;
}

boost::asio::awaitable<int> resolve_main(ResolvePlan plan) {
  auto executor = co_await boost::asio::this_coro::executor;
  DnsResolver::Builder builder;
  builder.tls_client_config(plan.tls);
  if (plan.server) {
    builder.with_nameserver(*plan.server);
  } else {
    builder.use_system_defaults(true);
  }
  DnsResolver resolver = builder.build(executor);
  // The same delay table serves all four staggered lookups.
  const std::span<const std::chrono::milliseconds> delays(kDnsStaggerDelays);
  if (plan.stagger) {
    switch (plan.type) {
      case QueryType::Both: {
        auto result = co_await resolver.staggered_lookup_ipv4_ipv6(plan.name, kDnsTimeout, delays);
        co_return outcome(result);
      }
      case QueryType::A: {
        auto result = co_await resolver.staggered_lookup_ipv4(plan.name, kDnsTimeout, delays);
        co_return outcome(result);
      }
      case QueryType::AAAA: {
        auto result = co_await resolver.staggered_lookup_ipv6(plan.name, kDnsTimeout, delays);
        co_return outcome(result);
      }
      case QueryType::TXT: {
        auto result = co_await resolver.staggered_lookup_txt(plan.name, kDnsTimeout, delays);
        co_return outcome(result);
      }
    }
  } else {
    switch (plan.type) {
      case QueryType::Both: {
        // The plain lookups take only the timeout, with no delay table.
        auto result = co_await resolver.lookup_ipv4_ipv6(plan.name, kDnsTimeout);
        co_return outcome(result);
      }
      case QueryType::A: {
        auto result = co_await resolver.lookup_ipv4(plan.name, kDnsTimeout);
        co_return outcome(result);
      }
      case QueryType::AAAA: {
        auto result = co_await resolver.lookup_ipv6(plan.name, kDnsTimeout);
        co_return outcome(result);
      }
      case QueryType::TXT: {
        auto result = co_await resolver.lookup_txt(plan.name, kDnsTimeout);
        co_return outcome(result);
      }
    }
  }
  // This is reached only if plan.type holds a value outside the four enumerators, since every case
  // above returns.
  co_return kExitFailed;
}

int run_resolve(const ResolveOptions& options) {
  auto plan = plan_of(options);
  if (!plan) return report_error("resolve", plan.error(), kExitUsage);
  auto runtime = Runtime::build(1);
  if (!runtime) return report_error("resolve", runtime.error().to_string());
  // The plan is moved into the coroutine, which owns it until the coroutine finishes.
  return runtime->block_on(resolve_main(std::move(*plan)));
}

}  // namespace

void add_resolve_command(CLI::App& root, CommandRun& chosen) {
  auto options = std::make_shared<ResolveOptions>();
  CLI::App* command = root.add_subcommand("resolve", "Look a name up through the endpoint's DNS resolver");
  command->add_option("name", options->name, "The name to look up")->required();
  command->add_option("--type", options->type, "A, AAAA or TXT (default: A and AAAA at once)");
  command->add_option("--server", options->server,
                      "Name server ADDR:PORT, optionally /udp, /tcp, /tls or /https (default: the system's)");
  command->add_option("--tls-name", options->tls_name,
                      "Name the /tls or /https server's certificate must carry (default: its IP address)");
  command->add_option("--ca", options->ca, "PEM roots for /tls and /https (default: the system's)");
  // The flag sets stagger to true when present; when absent it keeps its false default.
  command->add_flag("--stagger", options->stagger, "Stagger attempts as the endpoint does");
  command->callback([&chosen, options] { chosen = [options] { return run_resolve(*options); }; });
}

}  // namespace varn::cli
