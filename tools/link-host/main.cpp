// link-host --secret FILE [--bind ADDR:PORT] [--token TOKEN] [--endpoint NAME] [--script FILE]
//
// Serves the host side of the link protocol on an endpoint with the key in
// FILE, for the probe and other link clients to talk to. Prints the pairing
// payload, then the endpoint address to dial, one line each on stdout;
// logs go to stderr. SIGTERM or SIGINT closes the endpoint and exits 0.
// Exit status 2 for bad arguments (an unreadable secret or script among
// them), 1 when the endpoint cannot bind or closes by itself.
//
// Arguments of co_awaited calls are named locals: g++ 12 destroys some
// temporaries of a co_await full-expression twice.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host_link/link.hpp"
#include "host_link/messages.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "runtime/task.hpp"
#include "runtime/trace.hpp"
#include "runtime/trace_stderr.hpp"
#include "tools/link-host/follow_script.hpp"
#include "tools/link-host/host_addresses.hpp"
#include "tools/link-host/link_host_service.hpp"
#include "tools/varn-cli/secret_file.hpp"
#include "varn-base/src/endpoint_addr_json.hpp"
#include "varn-base/src/hex.hpp"
#include "varn-base/src/random.hpp"
#include "varn-base/src/utf8.hpp"
#include "varn/src/endpoint/connection.hpp"
#include "varn/src/endpoint/endpoint.hpp"

namespace {

using boost::asio::awaitable;
using namespace varn;
using link_host::LinkHostService;

// Bad arguments, an unusable environment or VARN_LOG, and a payload that cannot be encoded give 2.
// A failed bind, a runtime that cannot be built, an escaping exception and an endpoint closing by
// itself give 1.
constexpr int kBadArguments = 2;
constexpr int kCannotServe = 1;
constexpr std::string_view kTarget = "link_host";
// What VARN_LOG is when the environment does not set it.
constexpr const char* kDefaultLog = "link_host=info";
// 16 bytes hex-encode to 32 characters, the default token length the --token help describes.
constexpr std::size_t kTokenBytes = 16;

// Appended to --help. It documents stdout's two lines, the bind rules, the script format and the
// exit codes, so changes to any of those belong here too.
constexpr const char* kFooter = R"(Output: the first line on stdout is the pairing payload,
  {"v":1,"node":"<endpoint id>","endpoint":"<NAME>","token":"<TOKEN>"}
the second "addr: " and the endpoint address as the probe's ADDR_JSON takes it,
  {"id":"<endpoint id>","addrs":[{"Ip":"127.0.0.1:7842"},...]}
with every interface address (loopback included) for a wildcard bind. Logs go
to stderr; VARN_LOG sets their filter (default: link_host=info).

Without --bind the endpoint binds 0.0.0.0 and [::] on ports the system picks;
with --bind it binds that one address alone (port 0: the system picks).
The only messaging endpoint is NAME; a send to another name is refused.
SIGTERM or SIGINT ends every follow, closes the endpoint and exits 0.

Script (--script FILE): JSON lines replayed from the start on every
digest-follow of NAME with the right token, in place of live deltas:
  {"delta":"TEXT"}   send a digest delta carrying TEXT
  {"sleep_ms":N}     pause N milliseconds
  {"end":true}       finish the stream cleanly
  {"error":"TEXT"}   send an error carrying TEXT, then finish the stream
A script that runs out of lines finishes the stream; blank lines are skipped.
A line that is none of these stops link-host at startup, naming the line.

Exit status: 0 after a signal, 2 for bad arguments, 1 when the endpoint
cannot bind or closes by itself.)";

// Options after read_options has checked them. `bind` is empty when --bind was not given, and
// `service` carries the token, endpoint and optional script into LinkHostService.
struct HostOptions {
  SecretKey secret;
  std::optional<SocketAddr> bind;
  link_host::ServiceConfig service;
};

// std::endl flushes, so a process reading stdout through a pipe sees each line as soon as it is
// printed, not when a buffer fills.
void print_line(const std::string& line) { std::cout << line << std::endl; }

std::string random_token() {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  random_fill(bytes);
  // Hex encoding keeps the token printable and valid UTF-8, which read_options checks next.
  return hex::encode(bytes);
}

// The first signal of SIGINT and SIGTERM. The set is made before the first
// line is printed, so a signal sent as soon as it is read is not lost.
awaitable<int> wait_for_signal(std::shared_ptr<boost::asio::signal_set> signals) {
  // as_tuple hands back the error code with the signal number instead of throwing, so a cancelled
  // wait ends this task quietly.
  auto [error, number] =
      co_await signals->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // A failed or cancelled wait yields 0, which is not a signal number.
  co_return error ? 0 : number;
}

awaitable<void> serve_stream(quic::SendStream send, quic::RecvStream recv,
                             std::shared_ptr<LinkHostService> service) {
  // The reader is shared because serve may hand it to a follow's watcher task; the writer stays a
  // local passed by reference.
  auto reader = std::make_shared<QuicStreamReader>(std::move(recv));
  QuicStreamWriter writer(std::move(send));
  // Taken before serve so the id is at hand for the log however the stream ends.
  const std::uint64_t stream_id = writer.stream().id();
  const link_host::StreamEnd end = co_await service->serve(reader, writer);
  // Finishing fails only on a stream already reset or gone.
  auto finished = writer.finish();
  // The finish result is only logged; the stream is over either way.
  VARN_DEBUG(kTarget, "stream done", {"stream", stream_id},
             {"why", link_host::stream_end_text(end)}, {"finished", finished.has_value()});
}

awaitable<void> serve_connection(Connection connection, std::shared_ptr<LinkHostService> service) {
  const std::string remote = connection.remote_id().to_string();
  VARN_INFO(kTarget, "connection accepted", {"remote", remote});
  for (;;) {
    // Fails once the connection closes, which ends this loop and is logged with the driver's
    // reason.
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      VARN_INFO(kTarget, "connection closed", {"remote", remote},
                {"why", driver_error_text(stream.error())});
      co_return;
    }
    // Each bidirectional stream is served on its own detached task, so a long follow does not hold
    // up other streams of the same connection.
    spawn(serve_stream(std::move(stream->first), std::move(stream->second), service)).detach();
  }
}

awaitable<void> accept_connections(Endpoint endpoint, std::shared_ptr<LinkHostService> service) {
  for (;;) {
    auto connection = co_await endpoint.accept();
    // accept fails once the endpoint is closed or broken; returning lets run_host see the acceptor
    // finish.
    if (!connection) co_return;
    spawn(serve_connection(std::move(*connection), service)).detach();
  }
}

awaitable<int> run_host(HostOptions options) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGINT, SIGTERM);

  // Builder settings from the environment; an error there counts as a bad argument.
  auto from_env = Endpoint::Builder::from_env();
  if (!from_env) {
    std::cerr << "link-host: " << from_env.error().to_string() << '\n';
    co_return kBadArguments;
  }
  auto builder = std::move(*from_env);
  builder.secret_key(options.secret).alpns({std::string(host_link::kLinkAlpn)});
  if (options.bind) builder.ip_transports(std::vector<transports::IpConfig>()).bind_addr(*options.bind);
  auto bound = co_await std::move(builder).bind();
  if (!bound) {
    std::cerr << "link-host: bind: " << bound.error().to_string() << '\n';
    co_return kCannotServe;
  }
  Endpoint endpoint = std::move(bound).value();

  const host_link::QrPayload payload{1, endpoint.id().to_string(), options.service.endpoint,
                                     options.service.token};
  auto qr = host_link::encode_qr_payload(payload);
  if (!qr) {
    // The arguments were checked to be valid UTF-8; this is not reached.
    std::cerr << "link-host: pairing payload: " << qr.error().to_string() << '\n';
    // The endpoint is closed before returning, even on this path.
    co_await endpoint.close();
    co_return kBadArguments;
  }
  print_line(*qr);
  // With relays, the address names the home relay once the first network
  // report has chosen it and it is connected.
  auto home = endpoint.home_relay();
  // With no relays configured there is nothing to wait for, and the address carries IP addresses
  // only.
  if (!endpoint.relay_map().is_empty()) {
    // Gives up after 10 seconds. A timeout and a wait that ended without a connected relay both
    // lead to the warning, and startup goes on.
    auto connected = co_await timeout(
        std::chrono::seconds(10), home.wait_for([](const std::optional<transports::HomeRelay>& h) {
          return h && h->state == transports::RelayConnState::Connected;
        }));
    if (!connected || !*connected) VARN_WARN(kTarget, "home relay not connected yet; the address lists none");
  }
  EndpointAddr addr(endpoint.id());
  // The current relay state is read again rather than the wait's result, so the URL is added only
  // if the relay is connected at this moment.
  if (auto h = endpoint.home_relay().value(); h && h->state == transports::RelayConnState::Connected)
    addr.with_relay_url(h->url);
  // Wildcard sockets expand to every interface address of their family, loopback included, each
  // with the socket's port.
  for (const SocketAddr& socket :
       link_host::dialable_addrs(endpoint.bound_sockets(), link_host::interface_ips()))
    addr.with_ip_addr(socket);
  // The second stdout line; a client needs both lines to pair and dial.
  print_line("addr: " + endpoint_addr_to_json(addr));

  // The store is made with the configured endpoint alone, so a send to any other name gets the
  // unknown-endpoint outcome.
  auto store = link_host::MessageStore::make({options.service.endpoint});
  auto service = std::make_shared<LinkHostService>(std::move(options.service), store);
  // Both tasks run at once; whichever finishes first decides the exit status.
  auto signalled = spawn(wait_for_signal(signals));
  auto acceptor = spawn(accept_connections(endpoint, service));
  auto event = co_await select_biased(on::joined(signalled), on::joined(acceptor));
  int status = 0;
  // Index 0 is the signal waiter; its joined value may be empty, and that is logged as 0.
  if (event.index() == 0) {
    const auto& signal = std::get<0>(event);
    VARN_INFO(kTarget, "signal: closing the endpoint", {"signal", signal ? *signal : 0});
  } else {
    VARN_WARN(kTarget, "the endpoint closed by itself");
    status = kCannotServe;
  }
  // Follows and script replays are told to end before the endpoint closes.
  service->stop();
  co_await endpoint.close();
  // After a signal the waiter has already finished. After the acceptor ends it is still waiting,
  // and the abort ends that wait.
  signalled.abort();
  co_return status;
}

// Reads and checks the options; nullopt after printing why they are not good.
std::optional<HostOptions> read_options(const std::string& secret_path,
                                        const std::string& bind_text, std::string token,
                                        std::string endpoint, const std::string& script_path) {
  // Each failed check prints its own message to stderr and returns nullopt, which main turns into
  // exit 2.
  auto secret = cli::read_secret_file(secret_path);
  if (!secret) {
    std::cerr << "link-host: --secret: " << secret.error() << '\n';
    return std::nullopt;
  }
  std::optional<SocketAddr> bind;
  // An empty --bind means none was given, and the default binds are used.
  if (!bind_text.empty()) {
    auto parsed = SocketAddr::parse(bind_text);
    if (!parsed) {
      std::cerr << "link-host: --bind takes ADDR:PORT: " << parsed.error().to_string() << '\n';
      return std::nullopt;
    }
    bind = *parsed;
  }
  // The random token is made before the UTF-8 check, so an empty --token always passes it, while a
  // given token is checked as written.
  if (token.empty()) token = random_token();
  if (!utf8::is_valid(token) || !utf8::is_valid(endpoint) || endpoint.empty()) {
    std::cerr << "link-host: --token and --endpoint take non-empty UTF-8 text\n";
    return std::nullopt;
  }
  link_host::ServiceConfig service{std::move(token), std::move(endpoint), std::nullopt};
  if (!script_path.empty()) {
    // The whole script is loaded and checked here, so a bad line stops link-host before the
    // endpoint binds.
    auto script = link_host::load_follow_script(script_path);
    if (!script) {
      std::cerr << "link-host: --script: " << script.error() << '\n';
      return std::nullopt;
    }
    service.script = std::move(*script);
  }
  return HostOptions{*secret, bind, std::move(service)};
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output shows as a failed write, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"link-host: serves the host side of the link protocol on an endpoint"};
  app.footer(kFooter);
  std::string secret_path;
  std::string bind_text;
  std::string token;
  // Default endpoint name, shown in --help through capture_default_str.
  std::string endpoint = "inbox";
  std::string script_path;
  app.add_option("--secret", secret_path,
                 "the endpoint's secret key, as `varn keygen --out FILE` writes it")
      ->type_name("FILE")
      ->required();
  app.add_option("--bind", bind_text,
                 "bind the socket of ADDR's family on ADDR:PORT (port 0: any free one); the other "
                 "family keeps its wildcard")
      ->type_name("ADDR:PORT");
  app.add_option("--token", token,
                 "the pairing token every request must carry (default: 16 random bytes as 32 "
                 "lower-case hex digits)")
      ->type_name("TOKEN");
  app.add_option("--endpoint", endpoint, "the messaging endpoint to serve")
      ->type_name("NAME")
      ->capture_default_str();
  app.add_option("--script", script_path,
                 "replay this script on every follow of the endpoint (format below)")
      ->type_name("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // parse throws for --help as well as for errors. app.exit prints the matching text and returns
    // 0 for help, so only real parse errors become exit 2.
    return app.exit(error) == 0 ? 0 : kBadArguments;
  }

  // With overwrite 0, setenv only fills in the default; a VARN_LOG that is already set, even to an
  // empty string, is kept.
  if (std::getenv("VARN_LOG") == nullptr) ::setenv("VARN_LOG", kDefaultLog, 0);
  // A filter that cannot be parsed counts as a bad argument.
  if (auto logging = trace::init_from_env(); !logging) {
    std::cerr << "link-host: VARN_LOG: " << logging.error().to_string() << '\n';
    return kBadArguments;
  }

  auto options =
      read_options(secret_path, bind_text, std::move(token), std::move(endpoint), script_path);
  if (!options) return kBadArguments;

  // A runtime that cannot be built gives exit 1.
  auto runtime = Runtime::build();
  if (!runtime) {
    std::cerr << "link-host: runtime: " << runtime.error().to_string() << '\n';
    return kCannotServe;
  }
  try {
    // block_on runs run_host to completion and returns its status; an exception escaping it is
    // reported and mapped to 1.
    return runtime->block_on(run_host(std::move(*options)));
  } catch (const std::exception& e) {
    std::cerr << "link-host: " << e.what() << '\n';
    return kCannotServe;
  }
}
