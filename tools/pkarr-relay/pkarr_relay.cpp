#include "tools/pkarr-relay/pkarr_relay.hpp"

#include <array>
#include <iostream>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tools/pkarr-relay/packet_store.hpp"

namespace varn::pkarr_relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Room for any signed packet and then some; larger bodies are refused whole.
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kMaxDnsMessage = 65535;

asio::ip::address to_address(const IpAddr& ip) { return asio::ip::make_address(ip.to_string()); }

SocketAddr from_endpoint(const asio::ip::address& address, std::uint16_t port) {
  return SocketAddr(IpAddr::parse(address.to_string()).value(), port);
}

void log_line(const std::string& text) { std::cerr << "pkarr-relay: " << text << std::endl; }

}  // namespace

struct PkarrRelay::Impl {
  asio::io_context io{1};
  tcp::acceptor http{io};
  udp::socket dns_udp{io};
  tcp::acceptor dns_tcp{io};
  std::optional<ssl::context> tls;
  PacketStore store;

  explicit Impl(std::string origin) : store(std::move(origin)) {}

  template <class Stream>
  asio::awaitable<void> serve_http(Stream& stream, std::string peer) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::vector_body<std::uint8_t>> parser;
      parser.body_limit(kBodyLimit);
      auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
      if (read_error == http::error::body_limit) {
        co_await respond(stream, 11, false, HttpAnswer{413, "request body too large", {}});
        co_return;
      }
      if (read_error) co_return;
      auto request = parser.release();
      HttpAnswer answer;
      if (request.method() == http::verb::put) {
        answer = store.put(request.target(), request.body());
        log_line("PUT " + std::string(request.target()) + " from " + peer + ": " +
                 std::to_string(answer.status) + (answer.text.empty() ? "" : " " + answer.text));
      } else if (request.method() == http::verb::get) {
        answer = store.get(request.target());
      } else {
        answer = {405, "only PUT and GET", {}};
      }
      const bool keep_alive = request.keep_alive();
      if (!co_await respond(stream, request.version(), keep_alive, std::move(answer)) || !keep_alive) {
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, unsigned version, bool keep_alive, HttpAnswer answer) {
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
    response.prepare_payload();
    auto [error, written] = co_await http::async_write(stream, response, kNoThrow);
    co_return !error;
  }

  asio::awaitable<void> http_connection(tcp::socket socket) {
    boost::system::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    std::ostringstream peer;
    peer << remote;
    if (!tls) {
      co_await serve_http(socket, peer.str());
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [error] = co_await stream.async_handshake(ssl::stream_base::server, kNoThrow);
    if (error) {
      log_line("TLS handshake with " + peer.str() + " failed: " + error.message());
      co_return;
    }
    co_await serve_http(stream, peer.str());
    auto [shutdown_error] = co_await stream.async_shutdown(kNoThrow);
    (void)shutdown_error;
  }

  asio::awaitable<void> accept_http() {
    for (;;) {
      auto [error, socket] = co_await http.async_accept(kNoThrow);
      if (error) continue;
      asio::co_spawn(io, http_connection(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve_udp() {
    std::vector<std::uint8_t> buffer(kMaxDnsMessage);
    for (;;) {
      udp::endpoint from;
      auto [error, size] = co_await dns_udp.async_receive_from(asio::buffer(buffer), from, kNoThrow);
      if (error) continue;
      auto answer = store.answer_dns(std::span(buffer).first(size), Transport::Udp);
      if (!answer) continue;
      auto [send_error, sent] = co_await dns_udp.async_send_to(asio::buffer(*answer), from, kNoThrow);
      (void)send_error;
    }
  }

  asio::awaitable<void> dns_connection(tcp::socket socket) {
    std::vector<std::uint8_t> buffer(kMaxDnsMessage);
    for (;;) {
      std::array<std::uint8_t, 2> length{};
      auto [error, got] = co_await asio::async_read(socket, asio::buffer(length), kNoThrow);
      if (error) co_return;
      const std::size_t size = (std::size_t{length[0]} << 8) | length[1];
      auto [body_error, body] = co_await asio::async_read(socket, asio::buffer(buffer.data(), size), kNoThrow);
      if (body_error) co_return;
      auto answer = store.answer_dns(std::span(buffer).first(size), Transport::Tcp);
      if (!answer) co_return;
      const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(answer->size() >> 8),
                                               static_cast<std::uint8_t>(answer->size() & 0xFF)};
      const std::array<asio::const_buffer, 2> framed{asio::buffer(prefix), asio::buffer(*answer)};
      auto [write_error, written] = co_await asio::async_write(socket, framed, kNoThrow);
      if (write_error) co_return;
    }
  }

  asio::awaitable<void> accept_dns_tcp() {
    for (;;) {
      auto [error, socket] = co_await dns_tcp.async_accept(kNoThrow);
      if (error) continue;
      asio::co_spawn(io, dns_connection(std::move(socket)), asio::detached);
    }
  }
};

Result<PkarrRelay, std::string> PkarrRelay::bind(const RelayOptions& options) {
  auto impl = std::make_unique<Impl>(options.origin);
  boost::system::error_code error;
  if (options.cert_path || options.key_path) {
    if (!options.cert_path || !options.key_path) return fail(std::string("--cert and --key go together"));
    auto& tls = impl->tls.emplace(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                    error);
    if (!error) tls.use_certificate_chain_file(*options.cert_path, error);
    if (!error) tls.use_private_key_file(*options.key_path, ssl::context::pem, error);
    if (error) return fail("cannot load the certificate or key: " + error.message());
  }

  const tcp::endpoint http_endpoint(to_address(options.listen.ip()), options.listen.port());
  impl->http.open(http_endpoint.protocol(), error);
  if (!error) impl->http.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl->http.bind(http_endpoint, error);
  if (!error) impl->http.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail("cannot listen on " + options.listen.to_string() + ": " + error.message());

  const udp::endpoint dns_endpoint(to_address(options.dns.ip()), options.dns.port());
  impl->dns_udp.open(dns_endpoint.protocol(), error);
  if (!error) impl->dns_udp.bind(dns_endpoint, error);
  if (error) return fail("cannot bind DNS over UDP to " + options.dns.to_string() + ": " + error.message());
  const tcp::endpoint dns_tcp_endpoint(dns_endpoint.address(), impl->dns_udp.local_endpoint().port());
  impl->dns_tcp.open(dns_tcp_endpoint.protocol(), error);
  if (!error) impl->dns_tcp.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl->dns_tcp.bind(dns_tcp_endpoint, error);
  if (!error) impl->dns_tcp.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    return fail("cannot bind DNS over TCP to port " + std::to_string(dns_tcp_endpoint.port()) + ": " +
                error.message());
  }
  return PkarrRelay(std::move(impl));
}

PkarrRelay::PkarrRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PkarrRelay::PkarrRelay(PkarrRelay&&) noexcept = default;
PkarrRelay& PkarrRelay::operator=(PkarrRelay&&) noexcept = default;
PkarrRelay::~PkarrRelay() = default;

std::string PkarrRelay::http_url() const {
  const auto local = impl_->http.local_endpoint();
  return std::string(impl_->tls ? "https://" : "http://") +
         from_endpoint(local.address(), local.port()).to_string();
}

SocketAddr PkarrRelay::dns_addr() const {
  const auto local = impl_->dns_udp.local_endpoint();
  return from_endpoint(local.address(), local.port());
}

void PkarrRelay::run() {
  asio::co_spawn(impl_->io, impl_->accept_http(), asio::detached);
  asio::co_spawn(impl_->io, impl_->serve_udp(), asio::detached);
  asio::co_spawn(impl_->io, impl_->accept_dns_tcp(), asio::detached);
  impl_->io.run();
}

}  // namespace varn::pkarr_relay
