/*
 * The client side of the host link, built on the abstract LinkConnection. connect parses the QR
 * payload's node key and defers to connect_to, which binds an endpoint from the environment, dials
 * the host with the link ALPN and wraps endpoint and connection in an EndpointLink. digest_follow
 * opens a bidirectional stream through that connection, writes one DigestFollow request carrying
 * the stored token, and returns the stream's halves as a FollowStream. Each call to
 * FollowStream::next reads one Response frame and sorts it into a delta, the end, or an error.
 */
#include "host_link/link.hpp"

#include "host_link/frame.hpp"
#include "varn/src/endpoint/endpoint.hpp"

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
  // Any other Response kind, such as Pong, ends the follow with its debug text rather than being
  // skipped.
  co_return FollowError{"unexpected frame on follow stream: " + debug_string(response)};
}

awaitable<Result<HostLink, std::string>> HostLink::connect(const QrPayload& payload) {
  auto id = PublicKey::parse(payload.node);
  if (!id) co_return fail("bad node key in QR payload: " + id.error().to_string());
  // Built from the key alone, the address carries no direct addresses or relay.
  EndpointAddr addr(*id);
  std::string token = payload.token;
  co_return co_await connect_to(std::move(addr), std::move(token));
}

namespace {

// The link's connection: the endpoint it bound and the one connection to the
// host.
class EndpointLink final : public LinkConnection {
 public:
  EndpointLink(Endpoint endpoint, Connection connection)
      : endpoint_(std::move(endpoint)), connection_(std::move(connection)) {}

  awaitable<Result<StreamHalves, std::string>> open_bi() override {
    auto stream = co_await connection_.open_bi();
    if (!stream) co_return fail(stream.error().to_string());
    StreamHalves halves{std::make_unique<QuicStreamWriter>(std::move(stream->first)),
                        std::make_unique<QuicStreamReader>(std::move(stream->second))};
    co_return halves;
  }

  // Closing the endpoint is what ends the connection; the connection is not closed on its own.
  awaitable<void> close() override { co_await endpoint_.close(); }

 private:
  Endpoint endpoint_;
  Connection connection_;
};

}  // namespace

awaitable<Result<HostLink, std::string>> HostLink::connect_to(EndpointAddr addr,
                                                              std::string token) {
  auto builder = Endpoint::Builder::from_env();
  if (!builder) co_return fail("varn bind: " + builder.error().to_string());
  auto endpoint = co_await std::move(*builder).bind();
  if (!endpoint) co_return fail("varn bind: " + endpoint.error().to_string());
  auto connection = co_await endpoint->connect(std::move(addr), std::string(kLinkAlpn));
  if (!connection) {
    const std::string text = "dial host: " + connection.error().to_string();
    // On this path the endpoint has not been moved into an EndpointLink, so it is closed here
    // before the failure is returned.
    co_await endpoint->close();
    co_return fail(text);
  }
  auto link = std::make_unique<EndpointLink>(std::move(*endpoint), std::move(*connection));
  co_return HostLink(std::move(link), std::move(token));
}

awaitable<Result<FollowStream, std::string>> HostLink::digest_follow(std::string endpoint) {
  auto halves = co_await connection_->open_bi();
  // The connection's error already arrives as display text, so it is appended as is.
  if (!halves) co_return fail("open_bi: " + halves.error());
  Request request{Request::DigestFollow{token_, std::move(endpoint)}};
  auto written = co_await write_frame(*halves->send, request);
  if (!written) co_return fail("write request: " + written.error().to_string());
  // Both halves move into the FollowStream; the send half is not finished, so the request side
  // stays open while deltas arrive.
  co_return FollowStream(std::move(*halves));
}

awaitable<void> HostLink::close() {
  // A moved-from HostLink holds a null connection_, so closing it does nothing.
  if (connection_) co_await connection_->close();
}

}  // namespace varn::host_link
