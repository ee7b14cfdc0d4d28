/*
 * Sends one DNS query to one server over a TLS connection opened for it alone, with a two-byte
 * big-endian length before the message and before its answer. Every write or read failure is a
 * `NameServerError` of kind `Tls`. The answer is returned only after `check_response` matches it
 * to the sent message.
 */
#include "varn-dns/src/dot_client.hpp"

#include <array>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/trace.hpp"
#include "varn-base/src/random.hpp"
#include "varn-dns/src/tls_dns_stream.hpp"

namespace varn {

namespace asio = boost::asio;

DotClient::DotClient(SocketAddr server, std::string tls_name, std::shared_ptr<TlsClientContext> tls)
    : server_(server), tls_name_(std::move(tls_name)), tls_(std::move(tls)) {}

asio::awaitable<Result<std::vector<std::uint8_t>, NameServerError>> DotClient::query(
    std::string name, RecordType type) {
  using Kind = NameServerErrorKind;
  const auto tls = tls_;
  VARN_TRACE("varn::dns", "query over TLS", {"name", name}, {"server", server_.to_string()});
  // The query gets a random id, unlike the fixed id 0 of DNS over HTTPS.
  VARN_CO_TRY(message, encode_query(name, type, static_cast<std::uint16_t>(random_u64())));

  TlsDnsStream stream(co_await asio::this_coro::executor, tls->native());
  if (auto connected = co_await connect_tls(stream, server_, tls_name_); !connected) {
    co_return fail(std::move(connected).error());
  }

  // High byte first: a 300-byte message is preceded by 0x01 0x2C.
  const std::array<std::uint8_t, 2> length{static_cast<std::uint8_t>(message.size() >> 8),
                                           static_cast<std::uint8_t>(message.size())};
  // Both buffers go out in one gathered write, length first.
  const std::array<asio::const_buffer, 2> request{asio::buffer(length), asio::buffer(message)};
  auto [write_error, written] =
      co_await asio::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return fail(io_failure(Kind::Tls, write_error));

  std::array<std::uint8_t, 2> answer_length{};
  auto [length_error, length_read] = co_await asio::async_read(
      stream, asio::buffer(answer_length), asio::as_tuple(asio::use_awaitable));
  if (length_error) co_return fail(io_failure(Kind::Tls, length_error));
  // The two bytes give the answer's size, and async_read waits until the vector is full, so
  // exactly one message is read.
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(answer_length[0] << 8 | answer_length[1]));
  auto [answer_error, answer_read] =
      co_await asio::async_read(stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (answer_error) co_return fail(io_failure(Kind::Tls, answer_error));

  if (auto checked = check_response(message, answer); !checked) {
    co_return fail(std::move(checked).error());
  }
  co_return answer;
}

}  // namespace varn
