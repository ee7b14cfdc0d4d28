// Connection: an established, authenticated QUIC connection to one remote
// endpoint, and the byte-stream view of its streams.
//
// The remote's `EndpointId` is the Ed25519 key inside the single raw-key
// certificate the peer presented; it and the negotiated ALPN are fixed when
// the connection is handed out, so reading them never fails. The rest
// (streams, datagrams, close) is the QUIC driver's connection, shared: copies
// refer to one connection, which closes with application code 0 when the last
// copy goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/driver/async_endpoint.hpp"
#include "runtime/io/byte_stream.hpp"
#include "varn-base/src/key.hpp"

namespace varn {

class Connection {
 public:
  Connection(quic::AsyncConnection quic, EndpointId remote_id, std::string alpn)
      : quic_(std::move(quic)), remote_id_(remote_id), alpn_(std::move(alpn)) {}

  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  quic::Role side() const { return quic_.side(); }
  // Unique in the process for the life of the connection.
  std::uint64_t stable_id() const { return quic_.stable_id(); }

  boost::asio::awaitable<Result<std::pair<quic::SendStream, quic::RecvStream>, quic::DriverError>> open_bi() {
    return quic_.open_bi();
  }
  boost::asio::awaitable<Result<quic::SendStream, quic::DriverError>> open_uni() { return quic_.open_uni(); }
  boost::asio::awaitable<Result<std::pair<quic::SendStream, quic::RecvStream>, quic::DriverError>> accept_bi() {
    return quic_.accept_bi();
  }
  boost::asio::awaitable<Result<quic::RecvStream, quic::DriverError>> accept_uni() { return quic_.accept_uni(); }
  Result<void, quic::DriverError> send_datagram(std::span<const std::uint8_t> data) {
    return quic_.send_datagram(data);
  }
  boost::asio::awaitable<Result<std::vector<std::uint8_t>, quic::DriverError>> read_datagram() {
    return quic_.read_datagram();
  }
  std::size_t max_datagram_size() const { return quic_.max_datagram_size(); }

  void close(std::uint64_t error_code, std::string_view reason) { quic_.close(error_code, reason); }
  boost::asio::awaitable<quic::CloseReason> closed() { return quic_.closed(); }
  std::optional<quic::CloseReason> close_reason() const { return quic_.close_reason(); }
  // The address QUIC sends to: a real IP address for a direct connection, a
  // synthetic one standing for the remote when dialled by endpoint id.
  std::optional<SocketAddr> remote_address() const { return quic_.remote_address(); }
  quic::ConnectionStats stats() const { return quic_.stats(); }

  quic::AsyncConnection& quic() { return quic_; }
  const quic::AsyncConnection& quic() const { return quic_; }

 private:
  quic::AsyncConnection quic_;
  EndpointId remote_id_;
  std::string alpn_;
};

// The display text of a driver error as users read it: "connection lost: ...",
// "stream reset by peer: error 3", ...
std::string driver_error_text(const quic::DriverError& error);

// An IoError for a driver error: a reset stream reads as ConnectionReset, a
// stopped one as BrokenPipe, a closed connection as ConnectionAborted; the
// message is the driver error's display text.
IoError to_io_error(const quic::DriverError& error);

// A QUIC stream's halves as byte streams. The writer never finishes the
// stream by itself: `finish()` does, and dropping the writer does too (as
// dropping a SendStream does).
class QuicStreamWriter final : public AsyncByteWriter {
 public:
  explicit QuicStreamWriter(quic::SendStream stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<Result<std::size_t, IoError>> write_some(std::span<const std::uint8_t> data) override;
  // Data written is already with the connection: nothing to wait for.
  boost::asio::awaitable<Result<void, IoError>> flush() override;
  Result<void, IoError> finish();
  quic::SendStream& stream() { return stream_; }

 private:
  quic::SendStream stream_;
};

class QuicStreamReader final : public AsyncByteReader {
 public:
  explicit QuicStreamReader(quic::RecvStream stream) : stream_(std::move(stream)) {}
  // 0 at the end of the stream.
  boost::asio::awaitable<Result<std::size_t, IoError>> read_some(std::span<std::uint8_t> buffer) override;
  quic::RecvStream& stream() { return stream_; }

 private:
  quic::RecvStream stream_;
  bool ended_ = false;
};

}  // namespace varn
