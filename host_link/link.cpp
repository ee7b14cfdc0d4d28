#include "host_link/link.hpp"

#include "host_link/frame.hpp"

namespace varn::host_link {

using boost::asio::awaitable;

awaitable<FollowItem> FollowStream::next() {
  auto frame = co_await read_frame(*halves_.recv);
  if (!frame) {
    // The host finished the stream, possibly in the middle of a frame.
    if (frame.error().kind() == IoErrorKind::UnexpectedEof) co_return FollowEnd{};
    co_return FollowError{"read delta: " + frame.error().to_string()};
  }
  auto& response = frame.value();
  if (auto* delta = std::get_if<Response::DigestDelta>(&response.value))
    co_return FollowDelta{std::move(delta->delta)};
  if (auto* error = std::get_if<Response::Error>(&response.value))
    co_return FollowError{std::move(error->message)};
  co_return FollowError{"unexpected frame on follow stream: " + debug_string(response)};
}

awaitable<Result<HostLink, std::string>> HostLink::connect(const QrPayload& payload) {
  auto id = PublicKey::parse(payload.node);
  if (!id) co_return fail("bad node key in QR payload: " + id.error().to_string());
  EndpointAddr addr(*id);
  std::string token = payload.token;
  co_return co_await connect_to(std::move(addr), std::move(token));
}

awaitable<Result<HostLink, std::string>> HostLink::connect_to(EndpointAddr addr,
                                                              std::string token) {
  (void)addr;
  (void)token;
  // The QUIC endpoint this link binds is not part of this build yet, so there
  // is nothing to bind; say so rather than pretend to dial.
  co_return fail(std::string("varn bind: no QUIC endpoint in this build"));
}

awaitable<Result<FollowStream, std::string>> HostLink::digest_follow(std::string endpoint) {
  auto halves = co_await connection_->open_bi();
  if (!halves) co_return fail("open_bi: " + halves.error());
  Request request{Request::DigestFollow{token_, std::move(endpoint)}};
  auto written = co_await write_frame(*halves->send, request);
  if (!written) co_return fail("write request: " + written.error().to_string());
  co_return FollowStream(std::move(*halves));
}

awaitable<void> HostLink::close() {
  if (connection_) co_await connection_->close();
}

}  // namespace varn::host_link
