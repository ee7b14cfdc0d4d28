/*
 * Sends one DNS query as an HTTP/1.1 POST on a TLS connection opened for it alone, and returns the
 * response body as the answer. `query` encodes the question, connects, writes, and reads under a
 * size cap. It accepts the body only when the status is 200, the content type starts with the DNS
 * media type, and `check_response` accepts it against the sent message; each failure returns as a
 * `NameServerError`.
 */
#include "varn-dns/src/doh_client.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/trace.hpp"
#include "varn-dns/src/tls_dns_stream.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::string_view kMediaType = "application/dns-message";
// The largest DNS message, plus room for nothing else: an answer is one message.
constexpr std::size_t kBodyLimit = 65535;
constexpr std::uint16_t kHttpsPort = 443;

// The Host header: the server's name, or its address, with the port unless
// it is the default.
std::string host_header(const SocketAddr& server, const std::string& tls_name) {
  std::string host = tls_name;
  if (host.empty()) {
    host = server.ip().to_string();
    if (server.is_v6()) host = "[" + host + "]";
  }
  if (server.port() != kHttpsPort) host += ":" + std::to_string(server.port());
  return host;
}

NameServerError http_failure(std::string why) {
  return NameServerError(NameServerErrorKind::Http).caused_by(AnyError::from_message(std::move(why)));
}

}  // namespace

DohClient::DohClient(SocketAddr server, std::string tls_name, std::shared_ptr<TlsClientContext> tls)
    : server_(server), tls_name_(std::move(tls_name)), tls_(std::move(tls)) {}

asio::awaitable<Result<std::vector<std::uint8_t>, NameServerError>> DohClient::query(
    std::string name, RecordType type) {
  using Kind = NameServerErrorKind;
  // A reference of its own keeps the TLS context alive across the suspensions below.
  const auto tls = tls_;
  VARN_TRACE("varn::dns", "query over HTTPS", {"name", name}, {"server", server_.to_string()});
  // The encoded query is both the request body and what the answer is checked against.
  VARN_CO_TRY(message, encode_query(name, type, 0));

  TlsDnsStream stream(co_await asio::this_coro::executor, tls->native());
  if (auto connected = co_await connect_tls(stream, server_, tls_name_); !connected) {
    co_return fail(std::move(connected).error());
  }

  // Version 11 is Beast's encoding of HTTP/1.1.
  http::request<http::vector_body<std::uint8_t>> request(http::verb::post, std::string(kDohPath), 11);
  request.set(http::field::host, host_header(server_, tls_name_));
  request.set(http::field::content_type, kMediaType);
  request.set(http::field::accept, kMediaType);
  request.body() = message;
  // Sets Content-Length from the body, so the server knows where the POST ends.
  request.prepare_payload();
  auto [write_error, written] =
      co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return fail(io_failure(Kind::Http, write_error));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // A body larger than 65535 bytes makes the read fail, and that is reported as `Http`.
  parser.body_limit(kBodyLimit);
  auto [read_error, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) co_return fail(io_failure(Kind::Http, read_error));

  auto response = parser.release();
  if (response.result() != http::status::ok) {
    co_return fail(http_failure("HTTP status " + std::to_string(response.result_int())));
  }
  const auto media_type = response[http::field::content_type];
  // This is a prefix test, so a type with parameters after the media type passes; a missing header
  // reads as empty and fails.
  if (media_type.substr(0, kMediaType.size()) != kMediaType) {
    co_return fail(http_failure("answer is not a DNS message but " + std::string(media_type)));
  }
  auto answer = std::move(response.body());
  if (auto checked = check_response(message, answer); !checked) {
    co_return fail(std::move(checked).error());
  }
  co_return answer;
}

}  // namespace varn
