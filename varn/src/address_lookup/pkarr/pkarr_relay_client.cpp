/*
 * Publishes one signed packet to a pkarr relay. `publish` builds the URL, then runs `publish_once`
 * under the request timeout; `publish_once` parses the URL into a `Target`, resolves endpoints,
 * connects, adds a TLS handshake for https, and performs one PUT exchange. The constructor loads
 * the TLS context and stores it with the optional resolver in a `Shared` held by `shared_ptr`, and
 * each publication keeps its own copy of that pointer. A failed TLS load is kept as a message and
 * reported only when an https URL is published. An aborted operation is rethrown as an exception,
 * not returned, so cancellation unwinds the task.
 */
#include "varn/src/address_lookup/pkarr/pkarr_relay_client.hpp"

#include <sstream>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "runtime/time.hpp"
#include "runtime/trace.hpp"
#include "varn-base/src/tls_client/tls_client_context.hpp"
#include "varn/src/address_lookup/address_lookup_services.hpp"

namespace varn::address_lookup {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Held by every publication at once and never modified after construction.
struct PkarrRelayClient::Shared {
  // Empty when loading failed, and then `tls_failure` says why.
  std::optional<ssl::context> tls;
  std::string tls_failure;
  // Empty means host names go to the system resolver.
  std::optional<DnsResolver> dns_resolver;
};

namespace {

using Shared = PkarrRelayClient::Shared;
using Outcome = Result<void, PkarrRelayError>;

// Completion token that makes awaited operations yield an (error_code, results...) tuple instead
// of throwing.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Every transport-level failure is reported as `HttpSend`, with the text as its cause.
PkarrRelayError send_failure(std::string why) {
  return PkarrRelayError(PkarrRelayErrorKind::HttpSend).caused_by(AnyError::from_message(std::move(why)));
}

// An I/O failure; the abort of the calling task is no failure to report but
// unwinds it.
PkarrRelayError io_failure(std::string_view step, const boost::system::error_code& error) {
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  // For example, step "TLS handshake" gives the cause "TLS handshake: " followed by the error's
  // message.
  return send_failure(std::string(step) + ": " + error.message());
}

// On failure, sets `failure` and returns nullopt; on success `failure` is left untouched.
std::optional<ssl::context> load_tls(const TlsClientConfig& config, std::string& failure) {
  auto context = make_tls_client_context(config);
  if (!context) {
    failure = std::move(context).error();
    return std::nullopt;
  }
  return std::move(*context);
}

// One relay request's destination, derived from the URL by `parse_target`.
struct Target {
  bool secure = false;
  std::string host;  // without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;
  // The host and port exactly as encoded in the URL; the port appears only if the URL has one.
  std::string host_header;
  std::string path;  // with the query, if any
};

Result<Target, PkarrRelayError> parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->host_type() == boost::urls::host_type::none ||
      parsed->encoded_host().empty()) {
    return fail(PkarrRelayError::invalid_relay_url(url));
  }
  Target target;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return fail(PkarrRelayError::invalid_relay_url(url));
  }
  target.secure = scheme == boost::urls::scheme::https;
  target.port = parsed->has_port() ? parsed->port_number() : (target.secure ? 443 : 80);
  // IP literals are rewritten through the address's text form, so an IPv6 host loses its brackets;
  // names keep their decoded form.
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      target.host = parsed->host_ipv4_address().to_string();
      target.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv6:
      target.host = parsed->host_ipv6_address().to_string();
      target.host_is_ip = true;
      break;
    default: target.host = parsed->host(); break;
  }
  target.host_header = std::string(parsed->encoded_host_and_port());
  target.path = std::string(parsed->encoded_target());
  // A URL without a path still needs a request target.
  if (target.path.empty()) target.path = "/";
  return target;
}

// Three routes: an IP literal gives one endpoint without any lookup; otherwise the configured
// resolver is asked within `kDnsTimeout`, or failing that the system resolver. Endpoint order is
// kept for `connect`.
asio::awaitable<Result<std::vector<tcp::endpoint>, PkarrRelayError>> resolve(
    const Shared& shared, const Target& target) {
  std::vector<tcp::endpoint> endpoints;
  if (target.host_is_ip) {
    endpoints.emplace_back(asio::ip::make_address(target.host), target.port);
    co_return endpoints;
  }
  if (shared.dns_resolver) {
    auto addrs = co_await shared.dns_resolver->lookup_ipv4_ipv6(target.host, kDnsTimeout);
    if (!addrs) co_return fail(PkarrRelayError(PkarrRelayErrorKind::HttpSend).caused_by(std::move(addrs).error()));
    for (const auto& addr : *addrs) {
      endpoints.emplace_back(asio::ip::make_address(addr.to_string()), target.port);
    }
    co_return endpoints;
  }
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [error, found] = co_await resolver.async_resolve(target.host, std::to_string(target.port), kNoThrow);
  if (error) co_return fail(io_failure("cannot resolve " + target.host, error));
  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// Connects to the first endpoint that accepts.
asio::awaitable<Outcome> connect(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  // Collects one entry per failed endpoint, joined by ", ", so the error names every attempt.
  std::string failures;
  for (const auto& endpoint : endpoints) {
    // Each attempt starts from a closed socket, which `async_connect` reopens with the protocol of
    // the endpoint being tried.
    if (socket.is_open()) socket.close();
    auto [error] = co_await socket.async_connect(endpoint, kNoThrow);
    if (!error) co_return Outcome();
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (!failures.empty()) failures += ", ";
    std::ostringstream where;
    where << endpoint;
    failures += "connect to " + where.str() + ": " + error.message();
  }
  // Reached only with an empty endpoint list.
  if (failures.empty()) failures = "no address to connect to";
  co_return fail(send_failure(std::move(failures)));
}

// Works on a plain TCP socket as well as on a TLS stream.
template <class Stream>
asio::awaitable<Outcome> exchange(Stream& stream, const Target& target,
                                  std::span<const std::uint8_t> body) {
  // Version 11 is HTTP/1.1; "Connection: close" matches one connection per publication.
  http::request<http::vector_body<std::uint8_t>> request(http::verb::put, target.path, 11);
  request.set(http::field::host, target.host_header);
  request.set(http::field::content_type, "application/pkarr.org/relays#payload");
  request.set(http::field::connection, "close");
  request.body().assign(body.begin(), body.end());
  // Sets Content-Length from the body size.
  request.prepare_payload();
  auto [write_error, written] = co_await http::async_write(stream, request, kNoThrow);
  if (write_error) co_return fail(io_failure("send the request", write_error));

  boost::beast::flat_buffer buffer;
  // Only the header is read, into an empty-body parser, so the response body is never consumed.
  http::response_parser<http::empty_body> parser;
  auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  if (read_error) {
    // Errors of Beast's HTTP category count as a malformed response (`HttpPayload`), except end of
    // stream and a partial message, which go with socket errors to `HttpSend`.
    const bool malformed =
        read_error.category() == http::make_error_code(http::error::bad_version).category() &&
        read_error != http::error::end_of_stream && read_error != http::error::partial_message;
    if (!malformed) co_return fail(io_failure("read the response", read_error));
    co_return fail(PkarrRelayError(PkarrRelayErrorKind::HttpPayload)
                       .caused_by(AnyError::from_message("read the response: " + read_error.message())));
  }
  const unsigned status = parser.get().result_int();
  // For example, 204 succeeds, while 404 fails as `HttpRequest` with status 404.
  if (status < 200 || status > 299) co_return fail(PkarrRelayError::http_request(status));
  co_return Outcome();
}

// Takes everything by value, so the coroutine frame owns what it uses.
asio::awaitable<Outcome> publish_once(std::shared_ptr<const Shared> shared, std::string url,
                                      std::vector<std::uint8_t> body) {
  VARN_CO_TRY(target, parse_target(url));
  // The only place where a failed TLS load is reported.
  if (target.secure && !shared->tls) {
    co_return fail(send_failure("failed to create request client: " + shared->tls_failure));
  }
  VARN_CO_TRY(endpoints, co_await resolve(*shared, target));
  const auto executor = co_await asio::this_coro::executor;
  if (!target.secure) {
    tcp::socket socket(executor);
    if (auto connected = co_await connect(socket, endpoints); !connected) co_return connected;
    co_return co_await exchange(socket, target, body);
  }
  // The context is only read from here on, which OpenSSL allows from any
  // thread.
  auto& context = const_cast<ssl::context&>(*shared->tls);
  ssl::stream<tcp::socket> stream(executor, context);
  SSL* handle = stream.native_handle();
  // The name or address is set on the handle before connecting and the handshake; a false result
  // ends the publication.
  const bool configured = expect_peer_identity(handle, target.host, target.host_is_ip);
  if (!configured) co_return fail(send_failure("cannot set the name to check the certificate against"));
  if (auto connected = co_await connect(stream.next_layer(), endpoints); !connected) co_return connected;
  auto [handshake_error] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
  if (handshake_error) co_return fail(io_failure("TLS handshake", handshake_error));
  co_return co_await exchange(stream, target, body);
}

}  // namespace

// A TLS load failure is logged once and not thrown, so the client can still publish to http URLs.
PkarrRelayClient::PkarrRelayClient(std::string relay_url, TlsClientConfig tls_config,
                                   std::optional<DnsResolver> dns_resolver)
    : relay_url_(std::move(relay_url)) {
  auto shared = std::make_shared<Shared>();
  shared->tls = load_tls(tls_config, shared->tls_failure);
  if (!shared->tls) {
    VARN_ERROR(kLogTarget, "failed to create request client", {"error", shared->tls_failure});
  }
  shared->dns_resolver = std::move(dns_resolver);
  shared_ = std::move(shared);
}

Result<std::string, PkarrRelayError> PkarrRelayClient::publish_url(std::string_view relay_url,
                                                                   const PublicKey& key) {
  auto parsed = boost::urls::parse_absolute_uri(relay_url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() ||
      (parsed->scheme_id() != boost::urls::scheme::http &&
       parsed->scheme_id() != boost::urls::scheme::https)) {
    return fail(PkarrRelayError::invalid_relay_url(std::string(relay_url)));
  }
  boost::urls::url url(*parsed);
  auto segments = url.segments();
  // A trailing slash shows up as an empty last segment; popping it avoids a double slash.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  segments.push_back(key.to_z32());
  return std::string(url.buffer());
}

// A timeout or other failure of the timed wait becomes `HttpSend`; otherwise the inner result is
// returned as it is.
asio::awaitable<Outcome> PkarrRelayClient::publish(SignedPacket packet) const {
  auto url = publish_url(relay_url_, packet.public_key());
  if (!url) co_return fail(std::move(url).error());
  const auto payload = packet.relay_payload();
  auto sent = co_await timeout(kRequestTimeout,
                               publish_once(shared_, std::move(*url), {payload.begin(), payload.end()}));
  if (!sent) co_return fail(PkarrRelayError(PkarrRelayErrorKind::HttpSend).caused_by(std::move(sent).error()));
  co_return std::move(*sent);
}

}  // namespace varn::address_lookup
