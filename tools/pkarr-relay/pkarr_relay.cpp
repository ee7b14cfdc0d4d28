/*
 * Runs a pkarr relay whose sockets, TLS context and packet store all live in one Impl that
 * PkarrRelay owns. bind opens the HTTP listener, the optional TLS context and the DNS UDP and TCP
 * sockets on one shared port. run then spawns three loops on a single-threaded io_context and
 * blocks. Each HTTP connection does an optional TLS handshake, then serve_http parses requests one
 * at a time, hands PUT and GET to PacketStore, and writes the HttpAnswer through respond. DNS
 * queries arrive as datagrams or as length-prefixed TCP messages and go to
 * PacketStore::answer_dns; no answer drops the datagram or closes the TCP connection.
 */
#include "tools/pkarr-relay/pkarr_relay.hpp"

#include <array>
#include <chrono>
#include <iostream>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_dynamic_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "tools/pkarr-relay/packet_store.hpp"

namespace varn::pkarr_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

// Makes each co_await yield a tuple that starts with the error code instead of throwing, so every
// failure below is checked by value.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Room for any signed packet and then some; larger bodies are refused whole.
constexpr std::size_t kBodyLimit = 64 * 1024;
// 65535 is the largest length a 16-bit field can hold; the UDP receive buffer is allocated once at
// this size.
constexpr std::size_t kMaxDnsMessage = 65535;
// How long an accept that failed (out of descriptors, mostly) waits before
// the next try, instead of spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// A request body grows with what arrives: Beast's vector body would reserve
// what Content-Length claims, up to the limit, for every connection.
using RequestBody = http::basic_dynamic_body<beast::flat_buffer>;

asio::ip::address to_address(const IpAddr& ip) { return asio::ip::make_address(ip.to_string()); }

// Converts an Asio address back to SocketAddr through its text form, for the URL and DNS address
// the relay reports.
SocketAddr from_endpoint(const asio::ip::address& address, std::uint16_t port) {
  return SocketAddr(IpAddr::parse(address.to_string()).value(), port);
}

// std::endl flushes, so each log line reaches stderr as soon as it is written.
void log_line(const std::string& text) { std::cerr << "pkarr-relay: " << text << std::endl; }

}  // namespace

// io is declared first, so it is built before the sockets that use it and destroyed after them.
struct PkarrRelay::Impl {
  asio::io_context io{1};
  tcp::acceptor http{io};
  udp::socket dns_udp{io};
  tcp::acceptor dns_tcp{io};
  // Engaged only when bind loaded both a certificate and a key; http_connection uses it to choose
  // HTTPS.
  std::optional<ssl::context> tls;
  PacketStore store;
  std::chrono::milliseconds idle_timeout;

  Impl(std::string origin, std::chrono::milliseconds idle_timeout)
      : store(std::move(origin)), idle_timeout(idle_timeout) {}

  template <class Stream>
  asio::awaitable<void> serve_http(Stream& stream, std::string peer) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<RequestBody> parser;
      parser.body_limit(kBodyLimit);
      // The deadline covers the whole request, headers and body, and counts from the end of the
      // previous answer.
      beast::get_lowest_layer(stream).expires_after(idle_timeout);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (read_error == http::error::body_limit) {
        // Named: g++ 12 destroys an aggregate temporary of a co_await
        // full-expression twice.
        HttpAnswer too_large{413, "request body too large", {}};
        // Beast writes the version as major*10+minor, so 11 answers in HTTP/1.1. keep_alive is
        // false and the connection ends, because the unread body is left in the stream.
        co_await respond(stream, 11, false, std::move(too_large));
        co_return;
      }
      // Any other read error, including the idle timeout or the peer closing, ends the connection
      // without an answer.
      if (read_error) co_return;
      auto request = parser.release();
      HttpAnswer answer;
      if (request.method() == http::verb::put) {
        // A flat_buffer keeps its readable bytes contiguous, so one span covers the whole body.
        const auto body = request.body().data();
        answer = store.put(request.target(),
                           std::span(static_cast<const std::uint8_t*>(body.data()), body.size()));
        log_line("PUT " + std::string(request.target()) + " from " + peer + ": " +
                 std::to_string(answer.status) + (answer.text.empty() ? "" : " " + answer.text));
      } else if (request.method() == http::verb::get) {
        answer = store.get(request.target());
      } else {
        answer = {405, "only PUT and GET", {}};
      }
      // The loop ends on a failed write or when the request does not keep the connection alive;
      // otherwise the next request is parsed from the same buffer.
      const bool keep_alive = request.keep_alive();
      if (!co_await respond(stream, request.version(), keep_alive, std::move(answer)) || !keep_alive) {
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, unsigned version, bool keep_alive, HttpAnswer answer) {
    // The status number is cast as it is, and the answer keeps the request's HTTP version.
    http::response<http::vector_body<std::uint8_t>> response(static_cast<http::status>(answer.status), version);
    response.set(http::field::server, "pkarr-relay");
    if (!answer.body.empty()) {
      response.set(http::field::content_type, "application/pkarr.org/relays#payload");
      response.body() = std::move(answer.body);
    } else if (!answer.text.empty()) {
      response.set(http::field::content_type, "text/plain; charset=utf-8");
      answer.text += "\n";
      response.body().assign(answer.text.begin(), answer.text.end());
    }
    response.keep_alive(keep_alive);
    // Sets Content-Length (or chunking) from the body; it must run after the body and keep_alive
    // are set.
    response.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(idle_timeout);
    auto [error, written] = co_await http::async_write(stream, response, kNoThrow);
    co_return !error;
  }

  asio::awaitable<void> http_connection(tcp::socket socket) {
    boost::system::error_code ignored;
    // The error is ignored, so a peer that has already gone is logged with a default endpoint.
    const auto remote = socket.remote_endpoint(ignored);
    std::ostringstream peer;
    peer << remote;
    beast::tcp_stream plain(std::move(socket));
    if (!tls) {
      co_await serve_http(plain, peer.str());
      co_return;
    }
    // The TLS stream wraps the tcp_stream, so deadlines are still set on the lowest layer.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(plain), *tls);
    beast::get_lowest_layer(stream).expires_after(idle_timeout);
    auto [error] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (error) {
      log_line("TLS handshake with " + peer.str() + " failed: " + error.message());
      co_return;
    }
    co_await serve_http(stream, peer.str());
    beast::get_lowest_layer(stream).expires_after(idle_timeout);
    // Sends close_notify within a fresh deadline; the result is ignored because the connection
    // ends either way.
    auto [shutdown_error] = co_await stream.async_shutdown(kNoThrow);
    (void)shutdown_error;
  }

  // False when the acceptor is closed and its loop should end.
  asio::awaitable<bool> pause_after_failed_accept(asio::steady_timer& backoff, const char* what,
                                                  boost::system::error_code error) {
    // operation_aborted means the acceptor was closed or cancelled, which ends the accept loop.
    if (error == asio::error::operation_aborted) co_return false;
    log_line("accept on " + std::string(what) + " failed: " + error.message());
    // Any other error, for example running out of descriptors, is logged and followed by a 100 ms
    // wait, so the loop does not spin.
    backoff.expires_after(kAcceptBackoff);
    auto [wait_error] = co_await backoff.async_wait(kNoThrow);
    (void)wait_error;
    co_return true;
  }

  asio::awaitable<void> accept_http() {
    asio::steady_timer backoff(io);
    for (;;) {
      auto [error, socket] = co_await http.async_accept(kNoThrow);
      if (error) {
        if (!co_await pause_after_failed_accept(backoff, "HTTP", error)) co_return;
        continue;
      }
      // Detached, so the accept loop goes on at once; the connection coroutine owns the socket.
      asio::co_spawn(io, http_connection(std::move(socket)), asio::detached);
    }
  }

  // A single buffer is reused. Each send is awaited before the next receive, and the answer is its
  // own vector, so the buffer is free when it is reused.
  asio::awaitable<void> serve_udp() {
    std::vector<std::uint8_t> buffer(kMaxDnsMessage);
    for (;;) {
      udp::endpoint from;
      auto [error, size] = co_await dns_udp.async_receive_from(asio::buffer(buffer), from, kNoThrow);
      if (error) continue;
      // first(size) limits the query to the bytes actually received.
      auto answer = store.answer_dns(std::span(buffer).first(size), Transport::Udp);
      if (!answer) continue;
      auto [send_error, sent] = co_await dns_udp.async_send_to(asio::buffer(*answer), from, kNoThrow);
      (void)send_error;
    }
  }

  // Uses the TCP framing of DNS: a two-byte big-endian length, then the message, repeated on one
  // connection.
  asio::awaitable<void> dns_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    for (;;) {
      std::array<std::uint8_t, 2> length{};
      stream.expires_after(idle_timeout);
      auto [error, got] = co_await asio::async_read(stream, asio::buffer(length), kNoThrow);
      if (error) co_return;
      // For example, the bytes 0x01 0x2C give a length of 300.
      const std::size_t size = (std::size_t{length[0]} << 8) | length[1];
      // Grows as the query arrives: the prefix alone reserves nothing.
      std::vector<std::uint8_t> query;
      // transfer_exactly reads size bytes. A length of 0 reads nothing and passes an empty query
      // to the store.
      auto [body_error, body] = co_await asio::async_read(stream, asio::dynamic_buffer(query),
                                                          asio::transfer_exactly(size), kNoThrow);
      if (body_error) co_return;
      auto answer = store.answer_dns(query, Transport::Tcp);
      // A query the store will not answer closes the connection.
      if (!answer) co_return;
      // Splits the answer length big-endian; for example, 512 bytes gives the prefix 0x02 0x00.
      const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(answer->size() >> 8),
                                               static_cast<std::uint8_t>(answer->size() & 0xFF)};
      // The prefix and the answer go out in one gather write.
      const std::array<asio::const_buffer, 2> framed{asio::buffer(prefix), asio::buffer(*answer)};
      stream.expires_after(idle_timeout);
      auto [write_error, written] = co_await asio::async_write(stream, framed, kNoThrow);
      if (write_error) co_return;
    }
  }

  asio::awaitable<void> accept_dns_tcp() {
    asio::steady_timer backoff(io);
    for (;;) {
      auto [error, socket] = co_await dns_tcp.async_accept(kNoThrow);
      if (error) {
        if (!co_await pause_after_failed_accept(backoff, "DNS over TCP", error)) co_return;
        continue;
      }
      asio::co_spawn(io, dns_connection(std::move(socket)), asio::detached);
    }
  }
};

// Each failure returns a text. The unique_ptr then destroys the Impl, which closes whatever
// sockets were already opened.
Result<PkarrRelay, std::string> PkarrRelay::bind(const RelayOptions& options) {
  if (options.idle_timeout <= std::chrono::milliseconds::zero()) {
    return fail(std::string("the idle timeout must be above zero"));
  }
  auto impl = std::make_unique<Impl>(options.origin, options.idle_timeout);
  boost::system::error_code error;
  if (options.cert_path || options.key_path) {
    if (!options.cert_path || !options.key_path) return fail(std::string("--cert and --key go together"));
    auto& tls = impl->tls.emplace(ssl::context::tls_server);
    // Excluding SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    error);
    // Each step runs only if every earlier one succeeded, so the first failure is the one
    // reported.
    if (!error) tls.use_certificate_chain_file(*options.cert_path, error);
    if (!error) tls.use_private_key_file(*options.key_path, ssl::context::pem, error);
    if (error) return fail("cannot load the certificate or key: " + error.message());
  }

  const tcp::endpoint http_endpoint(to_address(options.listen.ip()), options.listen.port());
  impl->http.open(http_endpoint.protocol(), error);
  // Lets the listener bind again while connections from an earlier run are still in TIME_WAIT.
  if (!error) impl->http.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl->http.bind(http_endpoint, error);
  if (!error) impl->http.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail("cannot listen on " + options.listen.to_string() + ": " + error.message());

  // DNS answers on one port over UDP and TCP. Asked for any port, the UDP
  // socket picks one, and the TCP one may find it taken (the two port spaces
  // are separate): then both try again on another.
  const udp::endpoint dns_endpoint(to_address(options.dns.ip()), options.dns.port());
  constexpr int kDnsPortTries = 16;
  tcp::endpoint dns_tcp_endpoint;
  // Each try closes both sockets first. A UDP failure is fatal at once, and only the TCP side can
  // make the loop try again.
  for (int attempt = 0; attempt < kDnsPortTries; ++attempt) {
    if (impl->dns_udp.is_open()) impl->dns_udp.close();
    if (impl->dns_tcp.is_open()) impl->dns_tcp.close();
    error.clear();
    impl->dns_udp.open(dns_endpoint.protocol(), error);
    if (!error) impl->dns_udp.bind(dns_endpoint, error);
    if (error) return fail("cannot bind DNS over UDP to " + options.dns.to_string() + ": " + error.message());
    dns_tcp_endpoint = tcp::endpoint(dns_endpoint.address(), impl->dns_udp.local_endpoint().port());
    impl->dns_tcp.open(dns_tcp_endpoint.protocol(), error);
    if (!error) impl->dns_tcp.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) impl->dns_tcp.bind(dns_tcp_endpoint, error);
    if (!error) impl->dns_tcp.listen(asio::socket_base::max_listen_connections, error);
    // Ends on success, on any error other than address_in_use, or when a fixed port was asked for;
    // only port 0 gets up to 16 tries.
    if (error != asio::error::address_in_use || options.dns.port() != 0) break;
  }
  // With port 0, sixteen address_in_use failures leave the error set, and it is reported with the
  // last port tried.
  if (error) {
    return fail("cannot bind DNS over TCP to port " + std::to_string(dns_tcp_endpoint.port()) + ": " +
                error.message());
  }
  return PkarrRelay(std::move(impl));
}

PkarrRelay::PkarrRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr<Impl> needs the full type to destroy
// it.
PkarrRelay::PkarrRelay(PkarrRelay&&) noexcept = default;
PkarrRelay& PkarrRelay::operator=(PkarrRelay&&) noexcept = default;
PkarrRelay::~PkarrRelay() = default;

std::string PkarrRelay::http_url() const {
  // The local endpoint gives the real port when the listener was bound to port 0.
  const auto local = impl_->http.local_endpoint();
  return std::string(impl_->tls ? "https://" : "http://") +
         from_endpoint(local.address(), local.port()).to_string();
}

SocketAddr PkarrRelay::dns_addr() const {
  // Reads the UDP socket's address; the TCP socket was bound to the same port.
  const auto local = impl_->dns_udp.local_endpoint();
  return from_endpoint(local.address(), local.port());
}

void PkarrRelay::run() {
  asio::co_spawn(impl_->io, impl_->accept_http(), asio::detached);
  asio::co_spawn(impl_->io, impl_->serve_udp(), asio::detached);
  asio::co_spawn(impl_->io, impl_->accept_dns_tcp(), asio::detached);
  // serve_udp never returns, so io.run keeps this thread until the process ends.
  impl_->io.run();
}

}  // namespace varn::pkarr_relay
