/*
 * Implements `varn publish` in two stages. plan_of turns the options into a PublishPlan: it reads
 * or makes the key, parses every relay and direct address, checks --ca and the relay URL, and
 * signs the packet, so any argument fault is found before a connection and exits 2. run_publish
 * prints the endpoint id and then blocks on publish_main. publish_main sends the signed packet
 * once through a PkarrRelayClient and prints where it went.
 */
#include "tools/varn-cli/publish_command.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/runtime.hpp"
#include "tools/varn-cli/secret_file.hpp"
#include "varn-base/src/key.hpp"
#include "varn-base/src/relay_url.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-base/src/utf8.hpp"
#include "varn/src/address_lookup/address_lookup_defaults.hpp"
#include "varn/src/address_lookup/pkarr/pkarr_relay_client.hpp"
#include "varn/src/address_lookup/signed_packet.hpp"

namespace varn::cli {
namespace {

using address_lookup::PkarrRelayClient;
using address_lookup::SignedPacket;

struct PublishOptions {
  std::string pkarr_relay;
  std::vector<std::string> relays;
  std::vector<std::string> addrs;
  std::optional<std::string> user_data;
  std::optional<std::string> secret;
  std::optional<std::string> ca;
};

// Everything publish_main needs, worked out in advance: the info for the printed id, the signed
// packet, the full publish URL for the success line, and the TLS roots.
struct PublishPlan {
  EndpointInfo info;
  SignedPacket packet;
  std::string url;
  TlsClientConfig tls;
};

Result<PublishPlan, std::string> plan_of(const PublishOptions& options) {
  // This is optional only so that both branches can assign it; after the if it always holds a key.
  std::optional<SecretKey> key;
  if (options.secret) {
    auto read = read_secret_file(*options.secret);
    if (!read) return fail("--secret: " + read.error());
    key = *read;
  } else {
    key = SecretKey::generate();
  }
  // The record starts with no addresses; relays and direct addresses both go into the same address
  // collection, relays first.
  EndpointInfo info{key->public_key(), {}};
  for (const auto& text : options.relays) {
    auto url = RelayUrl::parse(text);
    if (!url) return fail("--relay: \"" + text + "\": " + url.error().to_string());
    info.data.addrs.insert(*url);
  }
  for (const auto& text : options.addrs) {
    auto addr = SocketAddr::parse(text);
    if (!addr) return fail("--addr: \"" + text + "\" is not an IP address with a port");
    info.data.addrs.insert(*addr);
  }
  // Readers drop a record whose text is not UTF-8: it would be published and
  // then never found.
  if (options.user_data && !utf8::is_valid(*options.user_data)) {
    return fail(std::string("--user-data: not valid UTF-8; readers would drop the record"));
  }
  info.data.user_data = options.user_data;
  // Checking the CA file here, not when TLS opens it, makes a bad --ca exit 2 instead of failing
  // as a network error.
  VARN_TRY_VOID(check_file_option("--ca", options.ca));
  // The URL is derived from the relay URL and the endpoint id; it is used only for the success
  // line.
  auto url = PkarrRelayClient::publish_url(options.pkarr_relay, info.endpoint_id);
  if (!url) return fail("--pkarr-relay: \"" + options.pkarr_relay + "\": " + url.error().to_string());
  // Whatever keeps the record from being signed is in what the arguments
  // asked to publish (too much of it, a text too long for one TXT string).
  auto packet = SignedPacket::sign(info, *key, address_lookup::kDefaultPkarrTtl);
  if (!packet) return fail(packet.error().alternate());
  return PublishPlan{std::move(info), std::move(*packet), std::move(*url), TlsClientConfig{options.ca}};
}

boost::asio::awaitable<int> publish_main(std::string relay_url, PublishPlan plan) {
  const PkarrRelayClient client(std::move(relay_url), plan.tls);
  auto sent = co_await client.publish(std::move(plan.packet));
  if (!sent) co_return report_error("publish", sent.error().alternate());
  std::printf("published to %s\n", plan.url.c_str());
  co_return kExitOk;
}

int run_publish(const PublishOptions& options) {
  auto plan = plan_of(options);
  if (!plan) return report_error("publish", plan.error(), kExitUsage);
  // The id is printed and stdout flushed before any network work, so it is visible even if
  // publishing hangs or fails.
  std::printf("endpoint-id %s\n", plan->info.endpoint_id.to_string().c_str());
  std::fflush(stdout);
  auto runtime = Runtime::build(1);
  if (!runtime) return report_error("publish", runtime.error().to_string());
  // publish_main gets the raw --pkarr-relay text for the client, while plan->url, with the key
  // added, is only printed.
  return runtime->block_on(publish_main(options.pkarr_relay, std::move(*plan)));
}

}  // namespace

void add_publish_command(CLI::App& root, CommandRun& chosen) {
  auto options = std::make_shared<PublishOptions>();
  CLI::App* command = root.add_subcommand("publish", "Sign an endpoint record and publish it to a pkarr relay once");
  command->add_option("--pkarr-relay", options->pkarr_relay, "The pkarr relay's URL")->required();
  command->add_option("--relay", options->relays, "A relay URL to publish (repeatable)");
  command->add_option("--addr", options->addrs, "A direct address IP:PORT to publish (repeatable)");
  command->add_option("--user-data", options->user_data, "A short text to publish with the addresses");
  command->add_option("--secret", options->secret, "Secret-key file (default: a fresh key)");
  command->add_option("--ca", options->ca, "PEM roots for an HTTPS relay (default: the system's)");
  command->callback([&chosen, options] { chosen = [options] { return run_publish(*options); }; });
}

}  // namespace varn::cli
