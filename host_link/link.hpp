// The host link: the client side of the link protocol over one connection to
// the paired host.
//
// A link exists only after a successful dial; it holds the connection and the
// pairing token, which goes into every request. Its operations run on the
// caller's task, one at a time. Every failure is a plain text made of a fixed
// prefix and the cause's display text ("dial host: ...", "open_bi: ...",
// "write request: ...", "read delta: ..."), or the host's own error message.
//
// A follow stream is one bidirectional stream: the request goes out on its
// send half, which then stays open (never finished) while the receive half
// yields one frame per digest change until the host finishes the stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "host_link/messages.hpp"
#include "runtime/io/byte_stream.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/endpoint_addr.hpp"

namespace varn::host_link {

// The application protocol's ALPN.
inline constexpr std::string_view kLinkAlpn = "qam-mobile/link/0";

// What `FollowStream::next` yields: a delta text, the clean end of the
// stream, or an error text.
struct FollowDelta {
  std::string text;
};
struct FollowEnd {};
struct FollowError {
  std::string text;
};
using FollowItem = std::variant<FollowDelta, FollowEnd, FollowError>;

// The two halves of one bidirectional stream.
struct StreamHalves {
  std::unique_ptr<AsyncByteWriter> send;
  std::unique_ptr<AsyncByteReader> recv;
};

// What the link needs from its connection to the host.
class LinkConnection {
 public:
  virtual ~LinkConnection() = default;
  // Opens a bidirectional stream; the error is the connection error's display text.
  virtual boost::asio::awaitable<Result<StreamHalves, std::string>> open_bi() = 0;
  // Closes the endpoint gracefully, and with it the connection.
  virtual boost::asio::awaitable<void> close() = 0;
};

class FollowStream {
 public:
  explicit FollowStream(StreamHalves halves) : halves_(std::move(halves)) {}

  // The next delta, the end, or an error. Not called again after end or error.
  boost::asio::awaitable<FollowItem> next();

 private:
  StreamHalves halves_;
};

class HostLink {
 public:
  HostLink(std::unique_ptr<LinkConnection> connection, std::string token)
      : connection_(std::move(connection)), token_(std::move(token)) {}

  // Dials the host named by the payload's node key, with no addresses: the
  // endpoint finds the host through address lookup and relays.
  // "bad node key in QR payload: {}" when the key does not parse.
  static boost::asio::awaitable<Result<HostLink, std::string>> connect(const QrPayload& payload);

  // Binds a fresh endpoint and dials `addr` with the link ALPN.
  // "varn bind: {}" when the endpoint cannot bind, "dial host: {}" when the
  // dial fails.
  static boost::asio::awaitable<Result<HostLink, std::string>> connect_to(EndpointAddr addr,
                                                                          std::string token);

  // Opens a stream and sends the digest-follow request for `endpoint`; the
  // host's first frame is read by the first `next`.
  boost::asio::awaitable<Result<FollowStream, std::string>> digest_follow(std::string endpoint);

  // Closes the endpoint gracefully. The link is not used afterwards.
  boost::asio::awaitable<void> close();

 private:
  std::unique_ptr<LinkConnection> connection_;
  std::string token_;
};

}  // namespace varn::host_link
