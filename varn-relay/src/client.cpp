/*
 * Connects a relay client. `connect` first rewrites the relay URL as a WebSocket URL. It then
 * dials TCP, either directly or through an HTTP or HTTPS proxy's CONNECT tunnel, and adds TLS
 * unless the scheme is http or ws. Next it upgrades to WebSocket, negotiating a protocol version,
 * and finally runs the relay handshake to get a `RelayClient`. Failures come back as typed results
 * (`DialError`, `ConnectError`, handshake errors), while cancellation of the calling task is
 * rethrown as a `system_error` so the task unwinds. On TLS the session's exported keying material
 * yields a proof header for the upgrade request. `RelayClientBuilder` holds the URL, secret key,
 * resolver, TLS connector, proxy, IPv6 preference and key cache that these steps read.
 */
#include "varn-relay/src/client.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <functional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/version.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "runtime/trace.hpp"
#include "varn-relay/src/client/conn_impl.hpp"
#include "varn-relay/src/client/tls.hpp"
#include "varn-relay/src/http.hpp"
#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/client_handshake.hpp"
#include "varn-relay/src/protos/handshake_error.hpp"

namespace varn::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The log target used by every debug and trace message in this file.
constexpr std::string_view kClientTarget = "varn_relay::client";

AnyError text_error(const boost::system::error_code& error) {
  return AnyError::from_message(error.message());
}

tcp::endpoint to_endpoint(const IpAddr& ip, std::uint16_t port) {
  if (ip.is_v4()) return {asio::ip::address_v4(ip.v4_octets()), port};
  // IPv6 endpoints are built here without a scope id.
  return {asio::ip::address_v6(ip.raw()), port};
}

SocketAddr to_socket_addr(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return SocketAddr(IpAddr::v4(address.to_v4().to_bytes()), endpoint.port());
  // The IPv6 scope id is carried over into the `SocketAddr`.
  return SocketAddr(IpAddr::v6(address.to_v6().to_bytes()), endpoint.port(), 0,
                    static_cast<std::uint32_t>(address.to_v6().scope_id()));
}

asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket,
                                                          tcp::endpoint endpoint) {
  auto [error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  // Only cancellation from outside is thrown. Every other connect error is returned for the caller
  // to wrap.
  if (co_await cancelled_from_outside(error)) throw boost::system::system_error(error);
  co_return error;
}

// Resolves `url_text`'s host and opens TCP to it on `port`, on a new strand
// that the whole connection will use.
asio::awaitable<Result<AnyStream, DialError>> open_tcp(const RelayClientBuilder& builder,
                                                       std::string url_text, std::uint16_t port,
                                                       bool to_proxy) {
  // Resolution is bounded by `kDnsTimeout`. The builder's IPv6 preference steers which address
  // family is looked up.
  auto lookup = builder.resolver().resolve_host(std::move(url_text), builder.wants_ipv6(),
                                                kDnsTimeout);
  auto ip = co_await std::move(lookup);
  if (!ip) co_return fail(DialError(DialErrorKind::Dns).caused_by(std::move(ip).error()));
  const tcp::endpoint endpoint = to_endpoint(*ip, port);
  if (to_proxy) {
    VARN_DEBUG(kClientTarget, "connecting to proxy", {"proxy_addr", to_socket_addr(endpoint).to_string()});
  }
  // The connection gets a strand of its own on the runtime's context, not
  // the dialling task's strand: its halves may later serve other tasks.
  asio::any_io_executor context = co_await asio::this_coro::executor;
  // When the current executor is a strand, the code unwraps it to reach the underlying executor,
  // so the new strand is not nested inside the dialling task's strand.
  if (const auto* task_strand = context.target<asio::strand<asio::any_io_executor>>()) {
    context = task_strand->get_inner_executor();
  }
  tcp::socket socket(asio::make_strand(context));
  auto connect_op = connect_socket(socket, endpoint);
  // `timeout` yields an empty result when `kDialTimeout` passes first, and an error code
  // otherwise. A zero code means the connect succeeded.
  auto connected = co_await timeout(kDialTimeout, std::move(connect_op));
  if (!connected) co_return fail(DialError::timeout(kDialTimeout));
  if (*connected) co_return fail(DialError(DialErrorKind::Io).caused_by(text_error(*connected)));
  boost::system::error_code error;
  // TCP_NODELAY sends small writes, such as single frames, at once. Failing to set it fails the
  // whole dial.
  socket.set_option(tcp::no_delay(true), error);
  if (error) co_return fail(DialError(DialErrorKind::Io).caused_by(text_error(error)));
  co_return AnyStream::wrap(std::move(socket));
}

// Percent-decodes a URL component, such as the user name and password of a proxy URL.
std::string decoded(boost::urls::pct_string_view text) { return text.decode(); }

// Asks the proxy on `stream` for a tunnel to the relay.
asio::awaitable<Result<void, DialError>> proxy_connect(AnyStream& stream, const RelayUrl& relay,
                                                       std::uint16_t relay_port,
                                                       const boost::urls::url_view& proxy) {
  // The CONNECT request names the relay's host and port both as its target and in its Host header.
  const std::string target = http::connect_target(relay.host(), relay_port);
  bhttp::request<bhttp::empty_body> request(bhttp::verb::connect, target, 11);
  request.set(bhttp::field::host, target);
  request.set("Proxy-Connection", "Keep-Alive");
  // Credentials are sent as Basic authorization only when the user name is non-empty. A missing
  // password is sent as an empty one.
  if (proxy.has_userinfo() && !proxy.encoded_user().empty()) {
    const std::string user = decoded(proxy.encoded_user());
    const std::string password = proxy.has_password() ? decoded(proxy.encoded_password()) : "";
    VARN_DEBUG(kClientTarget, "setting proxy-authorization", {"username", user});
    request.set(bhttp::field::proxy_authorization, http::basic_authorization(user, password));
  }
  auto [write_error, written] = co_await bhttp::async_write(stream, request,
                                                            asio::as_tuple(asio::use_awaitable));
  (void)written;
  // Cancellation unwinds the task. Any other write error becomes a `ProxyConnect` failure.
  if (co_await cancelled_from_outside(write_error)) throw boost::system::system_error(write_error);
  if (write_error) {
    co_return fail(DialError(DialErrorKind::ProxyConnect).caused_by(text_error(write_error)));
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  // A tunnel's 200 carries no body, whatever its headers say.
  parser.skip(true);
  auto [read_error, read] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (co_await cancelled_from_outside(read_error)) throw boost::system::system_error(read_error);
  if (read_error) {
    co_return fail(DialError(DialErrorKind::ProxyConnect).caused_by(text_error(read_error)));
  }
  const unsigned status = parser.get().result_int();
  // Only 200 opens a tunnel. Any other status, including other 2xx codes, fails with that status.
  if (status != 200) co_return fail(DialError::proxy_connect_invalid_status(status));
  if (buffer.size() != 0) {
    // The relay never speaks first, so nothing may follow the response yet.
    co_return fail(DialError(DialErrorKind::ProxyConnect)
                       .caused_by(AnyError::from_message("data after the proxy's response")));
  }
  co_return Result<void, DialError>();
}

asio::awaitable<Result<AnyStream, DialError>> dial_proxy(const RelayClientBuilder& builder,
                                                         std::uint16_t relay_port) {
  const std::string& proxy_text = *builder.proxy();
  auto parsed = boost::urls::parse_absolute_uri(proxy_text);
  // The proxy URL must be absolute, with a non-empty host and a scheme of http or https. Anything
  // else is rejected before any connection is made.
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() ||
      (parsed->scheme() != "http" && parsed->scheme() != "https")) {
    co_return fail(DialError::proxy_invalid_url(proxy_text));
  }
  const boost::urls::url_view proxy = *parsed;
  // Without the credentials: logs are no place for a password.
  VARN_DEBUG(kClientTarget, "dial url via proxy", {"url", builder.url().as_str()},
             {"proxy_url", std::string(proxy.scheme()) + "://" +
                               std::string(proxy.encoded_host_and_port())});
  const bool proxy_tls = proxy.scheme() == "https";
  // Without an explicit port, https proxies use 443 and http proxies use 80. An explicit port of 0
  // is rejected.
  std::uint16_t port = proxy.has_port() ? proxy.port_number() : (proxy_tls ? 443 : 80);
  if (port == 0) co_return fail(DialError(DialErrorKind::ProxyInvalidTargetPort));
  // For an IPv6 literal, host_address gives the address without brackets, which is the form the
  // TLS server name check is given.
  const std::string host = proxy.host_type() == boost::urls::host_type::ipv6
                               ? std::string(proxy.host_address())
                               : std::string(proxy.host());
  // TCP goes to the proxy's host and port. The relay itself is reached only through the CONNECT
  // tunnel.
  auto open_op = open_tcp(builder, proxy_text, port, true);
  auto stream = co_await std::move(open_op);
  if (!stream) co_return fail(std::move(stream).error());
  AnyStream tunnel = std::move(*stream);
  // For https proxies, TLS to the proxy is set up first. The CONNECT then travels inside that TLS
  // session.
  if (proxy_tls) {
    auto name = tls_server_name(host);
    if (!name) co_return fail(DialError::proxy_invalid_tls_servername(host));
    auto tls_op = builder.tls().connect(std::move(tunnel), std::move(*name));
    auto tls = co_await std::move(tls_op);
    if (!tls) co_return fail(DialError(DialErrorKind::ProxyConnect).caused_by(std::move(tls).error()));
    tunnel = AnyStream::wrap(std::move(*tls));
  }
  auto connect_op = proxy_connect(tunnel, builder.url(), relay_port, proxy);
  auto connected = co_await std::move(connect_op);
  if (!connected) co_return fail(std::move(connected).error());
  // The returned stream is the tunnel itself, proxy TLS included when the proxy uses https. The
  // relay's own TLS, if any, is added later by `connect`.
  co_return std::move(tunnel);
}

asio::awaitable<Result<AnyStream, DialError>> dial(const RelayClientBuilder& builder) {
  const std::uint16_t port = builder.url().port_or_default();
  // A relay URL whose port resolves to 0 is rejected before any lookup.
  if (port == 0) co_return fail(DialError(DialErrorKind::InvalidTargetPort));
  if (builder.proxy()) {
    auto proxy_op = dial_proxy(builder, port);
    co_return co_await std::move(proxy_op);
  }
  auto open_op = open_tcp(builder, builder.url().as_str(), port, false);
  auto stream = co_await std::move(open_op);
  if (stream) {
    boost::system::error_code error;
    const auto local = stream->socket().local_endpoint(error);
    VARN_DEBUG(kClientTarget, "TCP stream connected",
               {"local_addr", error ? std::string("unknown") : to_socket_addr(local).to_string()},
               {"url", builder.url().as_str()});
  }
  co_return stream;
}

using HandshakeError = handshake::Error;
using HandshakeErrorKind = handshake::ErrorKind;

// Reads binary messages and feeds each one to the handshake state machine, writing back any reply,
// until the machine reports done or an error occurs.
asio::awaitable<Result<AuthMethod, HandshakeError>> run_handshake(detail::RelayConn& conn,
                                                                  const SecretKey& secret_key) {
  handshake::ClientHandshake machine(secret_key);
  bool first = true;
  for (;;) {
    const auto outcome = co_await detail::read_binary(conn);
    using Kind = detail::ReadOutcome::Kind;
    const auto error = outcome.error;
    // Cancellation is rethrown only for failed reads whose error came from outside the task.
    if (outcome.kind == Kind::Failed && co_await cancelled_from_outside(error)) {
      throw boost::system::system_error(error);
    }
    // A clean end, EOF or a truncated TLS stream all mean the relay closed mid-handshake, which is
    // reported as `UnexpectedEnd`.
    if (outcome.kind == Kind::Ended || error == asio::error::eof ||
        error == asio::ssl::error::stream_truncated) {
      co_return fail(HandshakeError(HandshakeErrorKind::UnexpectedEnd));
    }
    if (outcome.kind == Kind::Failed) {
      co_return fail(HandshakeError(HandshakeErrorKind::Websocket)
                         .caused_by(error ? text_error(error) : AnyError::from_message(outcome.framing_error)));
    }
    auto step = machine.on_message(outcome.message);
    if (!step) co_return fail(std::move(step).error());
    // Finishing on the very first message means the key-export proof was accepted. Finishing later
    // means a challenge and reply were exchanged.
    if (step->done) co_return first ? AuthMethod::KeyExport : AuthMethod::Challenge;
    first = false;
    if (!step->reply.empty()) {
      // Each client frame gets the next mask from the connection's mask source, since WebSocket
      // clients must mask what they send.
      const auto reply = ws_frame(WsOpcode::Binary, step->reply, detail::next_mask(conn.send_masks));
      const auto write_error = co_await detail::write_frames(conn, reply);
      if (co_await cancelled_from_outside(write_error)) throw boost::system::system_error(write_error);
      if (write_error) {
        co_return fail(HandshakeError(HandshakeErrorKind::Websocket).caused_by(text_error(write_error)));
      }
    }
  }
}

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string websocket_accept(std::string_view key) {
  // The expected accept value is the key with the WebSocket protocol's fixed GUID appended, hashed
  // with SHA-1, then base64-encoded.
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input(key);
  input += kGuid;
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data());
  // SHA-1's 20 bytes encode to 4 × 7 = 28 base64 characters, plus 1 for the NUL that
  // EVP_EncodeBlock writes. That gives 29, and the returned string excludes the NUL.
  std::array<unsigned char, 4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1> text{};
  const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

// Whether the comma-separated `list` holds `token`, whatever the case.
bool header_has_token(std::string_view list, std::string_view token) {
  // An empty list holds no token. For "keep-alive, Upgrade" and token "upgrade", the second item
  // is trimmed to "Upgrade" and matches regardless of case.
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    // The last item has no comma after it, so the loop stops after checking it.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// `Io` carries the socket error, `Declined` the status code, and `Invalid` a text detail.
enum class UpgradeFailure { Io, Declined, Invalid };

struct Upgraded {
  bhttp::response<bhttp::empty_body> response;
  // What the read took past the response: the relay's first frames.
  std::vector<std::uint8_t> read_ahead;
};

// Only the field matching `failure` is set. `connect` reads `error` first for cancellation, then
// `status` or `detail`.
struct UpgradeError {
  UpgradeFailure failure;
  boost::system::error_code error;
  std::string detail;
  unsigned status = 0;
};

// The WebSocket upgrade over `stream`: the request with `decorate`'s fields,
// the response's head, and its checks.
asio::awaitable<Result<Upgraded, UpgradeError>> upgrade(
    AnyStream& stream, const std::string& host, const std::string& target,
    std::function<void(bhttp::request<bhttp::empty_body>&)> decorate) {
  // The key is 16 random bytes, base64-encoded. That is 24 characters, so `key_text` holds 25
  // bytes to include EVP_EncodeBlock's NUL.
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    co_return fail(UpgradeError{UpgradeFailure::Invalid, {}, "no random bytes for the key"});
  }
  std::array<unsigned char, 25> key_text{};
  const int key_length = EVP_EncodeBlock(key_text.data(), nonce.data(), static_cast<int>(nonce.size()));
  const std::string key(reinterpret_cast<const char*>(key_text.data()), static_cast<std::size_t>(key_length));

  bhttp::request<bhttp::empty_body> request(bhttp::verb::get, target, 11);
  request.set(bhttp::field::host, host);
  request.set(bhttp::field::upgrade, "websocket");
  request.set(bhttp::field::connection, "Upgrade");
  request.set(bhttp::field::sec_websocket_key, key);
  request.set(bhttp::field::sec_websocket_version, "13");
  // `decorate` runs after the standard fields are set, so it can add headers or replace any of
  // them.
  decorate(request);
  auto [write_error, written] = co_await bhttp::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  // Write and read errors are returned without a cancellation check here. The caller, `connect`,
  // makes that check.
  if (write_error) co_return fail(UpgradeError{UpgradeFailure::Io, write_error, {}});

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::empty_body> parser;
  // The 101 response has no body. Skipping it stops the parser from reading into the WebSocket
  // frames that follow.
  parser.skip(true);
  auto [read_error, read] = co_await bhttp::async_read_header(stream, buffer, parser,
                                                              asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_error) co_return fail(UpgradeError{UpgradeFailure::Io, read_error, {}});
  Upgraded out;
  out.response = parser.release();
  const auto& response = out.response;
  // Any status other than 101 counts as declined, and the status is kept for the caller's error.
  if (response.result() != bhttp::status::switching_protocols) {
    co_return fail(UpgradeError{UpgradeFailure::Declined, {}, {}, response.result_int()});
  }
  if (!header_has_token(response[bhttp::field::upgrade], "websocket") ||
      !header_has_token(response[bhttp::field::connection], "upgrade")) {
    co_return fail(UpgradeError{UpgradeFailure::Invalid, {}, "the response does not upgrade to WebSocket"});
  }
  // The accept header must match the value derived from the key that was sent. Otherwise the
  // response is not treated as answering this request.
  if (response[bhttp::field::sec_websocket_accept] != websocket_accept(key)) {
    co_return fail(UpgradeError{UpgradeFailure::Invalid, {}, "bad Sec-WebSocket-Accept"});
  }
  // Bytes the read took beyond the response head are kept, because the relay may already have sent
  // frames after its 101.
  const auto ahead = buffer.cdata();
  const auto* bytes = static_cast<const std::uint8_t*>(ahead.data());
  out.read_ahead.assign(bytes, bytes + ahead.size());
  co_return out;
}

}  // namespace

std::string offered_subprotocols() {
  std::string out;
  // Versions are joined in the order `kSupportedRelayProtocolVersions` lists them, separated by ",
  // ".
  for (const auto version : kSupportedRelayProtocolVersions) {
    if (!out.empty()) out += ", ";
    out += to_subprotocol(version);
  }
  return out;
}

std::optional<std::string> websocket_url(const RelayUrl& url) {
  auto parsed = boost::urls::parse_absolute_uri(url.as_str());
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  boost::urls::url rewritten = *parsed;
  const auto scheme = rewritten.scheme();
  // http and ws map to ws. Every other scheme, including https, becomes wss. The path is replaced
  // by "/relay", and the rest of the URL is left unchanged.
  rewritten.set_scheme(scheme == "http" || scheme == "ws" ? "ws" : "wss");
  rewritten.set_encoded_path("/relay");
  return std::string(rewritten.buffer());
}

RelayClientBuilder::RelayClientBuilder(RelayUrl url, SecretKey secret_key, DnsResolver resolver)
    : url_(std::move(url)),
      secret_key_(std::move(secret_key)),
      resolver_(std::move(resolver)),
      tls_(std::make_shared<TlsConnector>(TlsClientConfig{})) {}

RelayClientBuilder& RelayClientBuilder::tls_config(TlsClientConfig config) {
  // Replaces the whole connector, so later connections use only the new config.
  tls_ = std::make_shared<TlsConnector>(std::move(config));
  return *this;
}
RelayClientBuilder& RelayClientBuilder::proxy_url(std::string url) {
  proxy_url_ = std::move(url);
  return *this;
}
RelayClientBuilder& RelayClientBuilder::prefer_ipv6(std::function<bool()> selector) {
  prefer_ipv6_ = std::move(selector);
  return *this;
}
RelayClientBuilder& RelayClientBuilder::key_cache(KeyCache cache) {
  key_cache_ = std::move(cache);
  return *this;
}

asio::awaitable<Result<RelayClient, ConnectError>> connect(const RelayClientBuilder& builder) {
  using Kind = ConnectErrorKind;
  const RelayUrl& url = builder.url();
  const auto ws_url_text = websocket_url(url);
  if (!ws_url_text) co_return fail(ConnectError::invalid_relay_url(url.as_str()));
  VARN_DEBUG(kClientTarget, "Dialing relay by websocket", {"url", *ws_url_text});
  // The rewritten URL is parsed again to get its host, port, path and query for the upgrade
  // request.
  auto ws_url = boost::urls::parse_absolute_uri(*ws_url_text);
  if (!ws_url) co_return fail(ConnectError::invalid_websocket_url(*ws_url_text));

  auto dial_op = dial(builder);
  auto dialled = co_await std::move(dial_op);
  if (!dialled) co_return fail(ConnectError(Kind::Dial).caused_by(std::move(dialled).error()));
  AnyStream stream = std::move(*dialled);

  boost::system::error_code local_error;
  // The local address is read from the TCP stream before any TLS wrapping. Without it the
  // connection fails with `NoLocalAddr`.
  const auto local = stream.socket().local_endpoint(local_error);
  if (local_error) co_return fail(ConnectError(Kind::NoLocalAddr));
  const SocketAddr local_addr = to_socket_addr(local);

  std::optional<std::string> proof;
  const bool plain = url.scheme() == "http" || url.scheme() == "ws";
  if (!plain) {
    // The TLS server name is the relay's host without IPv6 brackets.
    const std::string host(url.host_without_brackets());
    auto name = tls_server_name(host);
    if (!name) co_return fail(ConnectError(Kind::InvalidTlsServername));
    VARN_DEBUG(kClientTarget, "Starting TLS handshake");
    auto tls_op = builder.tls().connect(std::move(stream), std::move(*name));
    auto tls = co_await std::move(tls_op);
    if (!tls) co_return fail(ConnectError(Kind::Tls).caused_by(std::move(tls).error()));
    VARN_DEBUG(kClientTarget, "tls_connector connect success");
    const PublicKey public_key = builder.secret_key().public_key();
    const auto material = export_keying_material<handshake::kKeyExportLength>(
        *tls, handshake::kKeyExportLabel, handshake::key_export_context(public_key));
    // When keying material cannot be exported, no proof header is sent and the upgrade goes ahead
    // without one.
    if (material) {
      proof = handshake::make_key_export_proof(builder.secret_key(), *material).to_header_value();
    }
    // From here on `stream` is the TLS stream, which the upgrade and the relay connection use.
    stream = AnyStream::wrap(std::move(*tls));
  } else {
    VARN_DEBUG(kClientTarget, "Starting handshake");
  }

  const std::string subprotocols = offered_subprotocols();
  if (proof) VARN_DEBUG(kClientTarget, "Using TLS key export for relay client authentication");
  const std::string host(ws_url->encoded_host_and_port());
  // The request target is the URL's path, plus the query when there is one.
  std::string target(ws_url->encoded_path());
  if (ws_url->has_query()) {
    target += '?';
    target += ws_url->encoded_query();
  }
  std::function<void(bhttp::request<bhttp::empty_body>&)> decorate =
      [&](bhttp::request<bhttp::empty_body>& request) {
        request.set(bhttp::field::user_agent, BOOST_BEAST_VERSION_STRING);
        request.set(bhttp::field::sec_websocket_protocol, subprotocols);
        if (proof) request.set(handshake::kClientAuthHeader, *proof);
      };
  auto upgrade_op = upgrade(stream, host, target, std::move(decorate));
  auto upgraded = co_await std::move(upgrade_op);
  if (!upgraded) {
    const UpgradeError& error = upgraded.error();
    // A cancelled write or read inside the upgrade surfaces here and unwinds the task.
    if (co_await cancelled_from_outside(error.error)) throw boost::system::system_error(error.error);
    if (error.failure == UpgradeFailure::Declined) {
      co_return fail(ConnectError::unexpected_upgrade_status(error.status));
    }
    // `Io` failures report the socket error, and `Invalid` failures report their detail text, both
    // as `Websocket` errors.
    co_return fail(ConnectError(Kind::Websocket)
                       .caused_by(error.error ? text_error(error.error) : AnyError::from_message(error.detail)));
  }
  const auto& response = upgraded->response;

  std::optional<std::string> server_version;
  const auto header = response.find(bhttp::field::sec_websocket_protocol);
  // The server must name one protocol it chose. A missing header or one that does not parse fails
  // with the header as received, or with none.
  if (header != response.end()) server_version = std::string(header->value());
  const auto version = server_version ? parse_subprotocol(*server_version) : std::nullopt;
  if (!version) co_return fail(ConnectError::bad_version_header(server_version));

  // The bytes read past the upgrade response go to the connection, since they may already hold the
  // relay's first frames.
  auto conn = std::make_shared<detail::RelayConn>(std::move(stream), std::move(upgraded->read_ahead),
                                                  kMaxWebsocketMessage);
  conn->local_addr = local_addr;
  conn->keys = builder.keys();
  conn->version = *version;

  VARN_TRACE(kClientTarget, "server_handshake: started");
  // The connection's version, keys and local address are set before the handshake starts reading
  // from it.
  auto handshake_op = run_handshake(*conn, builder.secret_key());
  auto auth = co_await std::move(handshake_op);
  if (!auth) co_return fail(ConnectError(Kind::Handshake).caused_by(std::move(auth).error()));
  VARN_TRACE(kClientTarget, "server_handshake: done");
  // The authentication method the handshake ended with is recorded on the connection.
  conn->auth = *auth;

  VARN_DEBUG(kClientTarget, "connect done");
  co_return RelayClient(std::move(conn));
}

}  // namespace varn::relay
