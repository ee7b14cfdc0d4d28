/*
 * Probes a relay over HTTP(S) for network reports: it times a GET of the relay's `/ping`, and it
 * checks for a captive portal by sending a challenge header to `/generate_204` and comparing the
 * echoed header. Both public methods turn a URL into a `Target`, resolve its addresses with
 * `pinned_endpoints`, then call `run_request`. That function spawns the exchange on a fresh strand
 * and waits for its outcome on a oneshot channel. A waiter that leaves early posts a stop that
 * closes the socket, and the shared `Impl` loads the TLS context once per client for every HTTPS
 * probe.
 */
#include "varn/src/net_report/http_probe.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "runtime/oneshot.hpp"
#include "runtime/trace.hpp"
#include "varn-base/src/tls_client/tls_client_context.hpp"
#include "varn/src/net_report/report.hpp"

namespace varn::net_report {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Held by `shared_ptr` so `run_request` can pass it as `keep`, keeping `tls` (and the
// `ssl::context*` handed out) alive until the spawned exchange finishes.
struct ProbeHttpClient::Impl {
  std::shared_ptr<const TlsClientConfig> tls_config;
  std::once_flag tls_once;
  std::optional<ssl::context> tls;
  std::string tls_failure;

  // The client context, loaded on first use; null with `failure` set when
  // the roots cannot be loaded.
  ssl::context* context(std::string& failure) {
    // The load runs at most once per client, even when first calls race; a failure is stored too,
    // so later calls return the same message without retrying.
    std::call_once(tls_once, [this] {
      auto made = make_tls_client_context(tls_config ? *tls_config : TlsClientConfig{});
      if (made) {
        tls.emplace(std::move(*made));
      } else {
        tls_failure = std::move(made).error();
      }
    });
    // An empty `tls` after the once-block can only mean the load failed.
    if (!tls) {
      failure = tls_failure;
      return nullptr;
    }
    return &*tls;
  }
};

namespace {

// Completion errors come back as the first tuple element instead of being thrown, so each step can
// turn its error into a message of its own.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Where one request goes.
struct Target {
  bool secure = false;
  std::string host;  // as the resolver, SNI and the certificate check want it: no brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  // The URL's encoded host and port as written, e.g. `[::1]:8443`, unlike `host`, which drops the
  // brackets.
  std::string host_header;
  std::string path;
};

struct Request {
  Target target;
  std::vector<tcp::endpoint> endpoints;
  std::string extra_header_name;
  std::string extra_header_value;
  std::string capture_header;  // a response header to hand back
  // Only the latency probe sets this; the body is then drained, up to `kMaxProbeBodyBytes`.
  bool read_body = false;
};

struct Answer {
  unsigned status = 0;
  // Measured from before the connect to the end of the response header, so it includes DNS-free
  // connect and TLS time but not the body.
  Duration latency{};
  std::string captured;
};

// The connection of one exchange, reachable from outside only through its
// strand: `stop` closes the socket of a running exchange, or keeps one that
// has not connected yet from starting.
struct ExchangeControl {
  explicit ExchangeControl(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  bool stopped = false;              // on `strand` only
  beast::tcp_stream* socket = nullptr;  // on `strand` only; set while connected

  // The posted handler captures `self`, so the control stays alive until the handler runs, even if
  // every other owner is gone by then.
  void stop_from_anywhere(const std::shared_ptr<ExchangeControl>& self) {
    asio::post(strand, [self] {
      self->stopped = true;
      if (self->socket) self->socket->close();
    });
  }
};

// Forgets the socket before it is destroyed.
struct ForgetSocket {
  ExchangeControl* control;
  // Declared after the stream in `exchange`, so it is destroyed first and a stop that runs later
  // finds a null socket instead of a destroyed stream.
  ~ForgetSocket() { control->socket = nullptr; }
};

// Stops the exchange when the waiting caller leaves, however it leaves.
struct StopOnExit {
  std::shared_ptr<ExchangeControl> control;
  // Also runs after a normal answer; by then the socket pointer is null and `stopped` is no longer
  // read, so the stop does nothing.
  ~StopOnExit() { control->stop_from_anywhere(control); }
};

using Exchanged = Result<Answer, std::string>;

template <class Stream>
asio::awaitable<Exchanged> request_response(Stream& stream, const Request& request, Instant start) {
  // HTTP/1.1 with `Connection: close`: one request per connection, and the server may end the
  // stream after its response.
  http::request<http::empty_body> message(http::verb::get, request.target.path, 11);
  message.set(http::field::host, request.target.host_header);
  message.set(http::field::user_agent, "varn-net-report");
  message.set(http::field::connection, "close");
  if (!request.extra_header_name.empty()) message.set(request.extra_header_name, request.extra_header_value);
  auto [write_error, written] = co_await http::async_write(stream, message, kNoThrow);
  if (write_error) co_return fail("send the request: " + write_error.message());

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Only the header is read first, so latency stops at the status line and headers, not after the
  // body.
  auto [head_error, head] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  if (head_error) co_return fail("read the response: " + head_error.message());
  Answer answer;
  answer.latency = Clock::now() - start;
  answer.status = parser.get().result_int();
  if (!request.capture_header.empty()) {
    if (auto it = parser.get().find(request.capture_header); it != parser.get().end()) {
      answer.captured = std::string(it->value());
    }
  }
  // Without a body to read, or on a non-2xx status, the answer returns at once; the caller judges
  // the status.
  if (!request.read_body || answer.status < 200 || answer.status > 299) co_return answer;
  std::size_t total = 0;
  std::vector<char> chunk(4096);
  // Each round lends the parser the 4096-byte chunk; `need_buffer` just means the chunk filled up
  // and another round is wanted. `total` adds the bytes written into the chunk, e.g. a 10000-byte
  // body reads 4096, 4096, then 1808. It can pass `kMaxProbeBodyBytes` by less than one chunk
  // before the loop stops.
  while (!parser.is_done() && total < kMaxProbeBodyBytes) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [body_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (body_error && body_error != http::error::need_buffer) {
      co_return fail("read the response body: " + body_error.message());
    }
    total += chunk.size() - parser.get().body().size;
  }
  co_return answer;
}

asio::awaitable<Exchanged> exchange(std::shared_ptr<ExchangeControl> control, ssl::context* context,
                                    const Request& request) {
  const Instant start = Clock::now();
  if (!request.target.secure) {
    // The stream runs on the control's strand, the same one `stop_from_anywhere` posts to, so
    // closing it never races its own handlers.
    beast::tcp_stream stream(control->strand);
    // The expiry is a deadline shared by the connect, write and reads that follow, bounding the
    // whole exchange.
    stream.expires_after(kHttpExchangeLimit);
    control->socket = &stream;
    ForgetSocket forget{control.get()};
    // The socket is published before this check with no suspension in between, and both run on the
    // strand: a stop either set `stopped` already or will find the socket and close it.
    if (control->stopped) co_return fail(std::string("stopped"));
    auto [error, connected] = co_await stream.async_connect(request.endpoints, kNoThrow);
    if (error) co_return fail("connect: " + error.message());
    co_return co_await request_response(stream, request, start);
  }
  ssl::stream<beast::tcp_stream> stream(control->strand, *context);
  SSL* handle = stream.native_handle();
  // Names the host or address the server certificate must match before any handshake starts; a
  // failure here ends the exchange without connecting.
  if (!expect_peer_identity(handle, request.target.host, request.target.host_is_ip)) {
    co_return fail(std::string(request.target.host_is_ip ? "cannot set the address to check the certificate against"
                                                         : "cannot set the name to check the certificate against"));
  }
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(kHttpExchangeLimit);
  control->socket = &socket;
  ForgetSocket forget{control.get()};
  if (control->stopped) co_return fail(std::string("stopped"));
  auto [error, connected] = co_await socket.async_connect(request.endpoints, kNoThrow);
  if (error) co_return fail("connect: " + error.message());
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (handshake_error) co_return fail("TLS handshake: " + handshake_error.message());
  co_return co_await request_response(stream, request, start);
}

// The body of the exchange's own coroutine. Runs on `control->strand`.
// `keep` holds what `context` belongs to.
asio::awaitable<void> run_exchange(std::shared_ptr<ExchangeControl> control, std::shared_ptr<const void> keep,
                                   ssl::context* context, Request request, oneshot::Sender<Exchanged> reply) {
  // Stays "stopped" when a stop arrived before this coroutine first ran.
  Exchanged outcome = fail(std::string("stopped"));
  if (!control->stopped) {
    // Exceptions become a failed outcome so a reply is still sent.
    try {
      outcome = co_await exchange(control, context, request);
    } catch (const std::exception& e) {
      outcome = fail(std::string(e.what()));
    }
  }
  (void)reply.send(std::move(outcome));
  // `keep` is dropped only after the reply, keeping `context` valid for the whole exchange.
  keep.reset();
}

// Runs one exchange and waits for it. Leaving early (abort, timeout) closes
// its socket.
asio::awaitable<Exchanged> run_request(std::shared_ptr<const void> keep, ssl::context* context,
                                       Request request) {
  const auto executor = co_await asio::this_coro::executor;
  // One strand per exchange, so stops of different probes never queue behind each other.
  auto control = std::make_shared<ExchangeControl>(asio::make_strand(executor));
  auto [reply, answer] = oneshot::channel<Exchanged>();
  // Destroyed when this coroutine returns or its frame is torn down by a cancelled caller; either
  // way a stop gets posted.
  StopOnExit stop{control};
  asio::co_spawn(control->strand, run_exchange(control, std::move(keep), context, std::move(request), std::move(reply)),
                 asio::detached);
  auto received = co_await answer.recv();
  // An empty receive means the sender was destroyed without sending.
  if (!received) co_return fail(std::string("the exchange ended without an answer"));
  co_return std::move(*received);
}

Target target_of(const boost::urls::url_view& url) {
  Target target;
  target.secure = url.scheme_id() == boost::urls::scheme::https;
  // Without an explicit port: 443 for https, 80 otherwise.
  target.port = url.has_port() ? url.port_number() : (target.secure ? 443 : 80);
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = url.host_ipv4_address().to_string();
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      target.host = url.host_ipv6_address().to_string();
      target.host_is_ip = true;
      break;
    default: target.host = url.host(); break;
  }
  target.host_header = std::string(url.encoded_host_and_port());
  target.path = std::string(url.encoded_target());
  // An empty target becomes `/`, since a request line needs a path.
  if (target.path.empty()) target.path = "/";
  return target;
}

// The addresses to connect to for the target's host.
asio::awaitable<Result<std::vector<tcp::endpoint>, AnyError>> pinned_endpoints(
    const Target& target, const std::shared_ptr<DnsResolver>& resolver) {
  std::vector<tcp::endpoint> endpoints;
  // An IP-literal host skips DNS and yields one endpoint.
  if (target.host_is_ip) {
    endpoints.emplace_back(asio::ip::make_address(target.host), target.port);
    co_return endpoints;
  }
  if (!resolver) co_return fail(AnyError::from_message("no resolver for " + target.host));
  // Looks up IPv4 and IPv6 with staggered starts, bounded by `kDnsTimeout`.
  auto found = co_await resolver->staggered_lookup_ipv4_ipv6(target.host, kDnsTimeout, kDnsStaggerDelays);
  if (!found) co_return fail(AnyError(std::move(found).error()));
  VARN_DEBUG(kLogTarget, "resolved addrs", {"host", target.host}, {"count", found->size()});
  for (const IpAddr& addr : *found) {
    endpoints.emplace_back(asio::ip::make_address(addr.to_string()), target.port);
  }
  // A lookup that succeeds with no address still fails the probe.
  if (endpoints.empty()) co_return fail(AnyError::from_message("no address for " + target.host));
  co_return endpoints;
}

}  // namespace

ProbeHttpClient::ProbeHttpClient(std::shared_ptr<const TlsClientConfig> tls) : impl_(std::make_shared<Impl>()) {
  impl_->tls_config = std::move(tls);
}

asio::awaitable<Result<Duration, MeasureHttpsLatencyError>> ProbeHttpClient::measure_https_latency(
    RelayUrl relay, std::shared_ptr<DnsResolver> resolver) const {
  using Kind = MeasureHttpsLatencyErrorKind;
  // The copy keeps `Impl` alive for this coroutine even if the client is destroyed meanwhile.
  auto impl = impl_;
  VARN_DEBUG(kLogTarget, "HTTPS probe start", {"relay", relay.as_str()});
  auto parsed = boost::urls::parse_absolute_uri(relay.as_str());
  if (!parsed) co_return fail(MeasureHttpsLatencyError(Kind::InvalidUrl));
  const auto ping_ref = boost::urls::parse_relative_ref("/ping");
  boost::urls::url url;
  // Only http or https URLs with a non-empty host are probed.
  if (!ping_ref || !boost::urls::resolve(*parsed, *ping_ref, url) || !url.has_authority() ||
      url.encoded_host().empty() ||
      (url.scheme_id() != boost::urls::scheme::http && url.scheme_id() != boost::urls::scheme::https)) {
    co_return fail(MeasureHttpsLatencyError(Kind::InvalidUrl));
  }
  Request request;
  request.target = target_of(url);
  request.read_body = true;
  auto endpoints = co_await pinned_endpoints(request.target, resolver);
  if (!endpoints) co_return fail(MeasureHttpsLatencyError(Kind::DnsLookup).caused_by(std::move(endpoints).error()));
  request.endpoints = std::move(*endpoints);
  ssl::context* context = nullptr;
  // A TLS context is loaded only for https; plain http passes null.
  if (request.target.secure) {
    std::string failure;
    context = impl->context(failure);
    if (!context) {
      co_return fail(MeasureHttpsLatencyError(Kind::CreateHttpClient).caused_by(AnyError::from_message(failure)));
    }
  }
  // `impl` is passed as `keep`, the owner of `context`.
  auto answer = co_await run_request(impl, context, std::move(request));
  if (!answer) {
    co_return fail(MeasureHttpsLatencyError(Kind::HttpRequest).caused_by(AnyError::from_message(answer.error())));
  }
  // Any status outside 200..299 fails as an invalid response carrying the status.
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(MeasureHttpsLatencyError::invalid_response(answer->status));
  }
  co_return answer->latency;
}

asio::awaitable<Result<bool, CaptivePortalError>> ProbeHttpClient::check_captive_portal(
    RelayUrl relay, std::shared_ptr<DnsResolver> resolver, std::uint16_t port) const {
  using Kind = CaptivePortalErrorKind;
  const std::string host(relay.host());
  // The port is left out of the URL when it is `kCaptivePortalPort`, so the default port of http
  // applies.
  const std::string url_text = "http://" + host + (port == kCaptivePortalPort ? "" : ":" + std::to_string(port)) +
                               "/generate_204";
  auto parsed = boost::urls::parse_absolute_uri(url_text);
  if (!parsed || parsed->encoded_host().empty()) {
    co_return fail(CaptivePortalError(Kind::CreateHttpClient)
                       .caused_by(AnyError::from_message("no host to check in " + relay.as_str())));
  }
  Request request;
  request.target = target_of(*parsed);
  // The challenge is built from the relay host; a matching response header must read `response `
  // followed by it.
  const std::string challenge = "ts_" + host;
  request.extra_header_name = std::string(kChallengeHeader);
  request.extra_header_value = challenge;
  request.capture_header = std::string(kChallengeResponseHeader);
  auto endpoints = co_await pinned_endpoints(request.target, resolver);
  if (!endpoints) co_return fail(CaptivePortalError(Kind::DnsLookup).caused_by(std::move(endpoints).error()));
  request.endpoints = std::move(*endpoints);
  // Always plain http here, so no TLS context or owner is needed.
  auto answer = co_await run_request(nullptr, nullptr, std::move(request));
  if (!answer) co_return fail(CaptivePortalError(Kind::HttpRequest).caused_by(AnyError::from_message(answer.error())));
  const std::string expected = "response " + challenge;
  const bool valid_response = answer->captured == expected;
  VARN_DEBUG(kLogTarget, "check_captive_portal url=" + url_text + " status_code=" + std::to_string(answer->status) +
                             " valid_response=" + (valid_response ? "true" : "false"));
  // True (a portal is suspected) unless the status is exactly 204 and the challenge was echoed
  // correctly.
  co_return answer->status != 204 || !valid_response;
}

}  // namespace varn::net_report
