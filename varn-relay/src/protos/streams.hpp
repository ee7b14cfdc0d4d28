// AnyStream: one byte-stream type for every way a relay connection is layered
// (TCP; TLS over TCP; TLS to an HTTPS proxy, then TLS to the relay inside
// it), so that the WebSocket on top has a single concrete type.
//
// It is an Asio asynchronous stream that forwards reads and writes to the
// layer it wraps, with the completion handler type-erased. Its executor is
// that of the TCP socket at the bottom: every layer and the WebSocket above
// run their operations there. A read or a write takes at most
// kMaxBuffers buffers of a sequence at a time, which read_some and
// write_some may do. Closing tears the TCP socket down without a TLS
// close_notify: the WebSocket close handshake has already said goodbye.
//
// Only the relay client's sources include this header: it pulls in Asio.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

namespace varn::relay {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = AnyStream;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  static constexpr std::size_t kMaxBuffers = 8;
  using MutableBuffers = std::array<boost::asio::mutable_buffer, kMaxBuffers>;
  using ConstBuffers = std::array<boost::asio::const_buffer, kMaxBuffers>;

  class Layer {
   public:
    virtual ~Layer() = default;
    virtual executor_type get_executor() = 0;
    virtual void async_read_some(const MutableBuffers& buffers, IoHandler handler) = 0;
    virtual void async_write_some(const ConstBuffers& buffers, IoHandler handler) = 0;
    virtual boost::asio::ip::tcp::socket& socket() = 0;
  };

  // `stream` is a TCP socket or a stream layered on one that offers
  // `lowest_layer()` down to it.
  template <class Stream>
  static AnyStream wrap(Stream stream) {
    return AnyStream(std::make_unique<Model<Stream>>(std::move(stream)));
  }

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() { return layer_->get_executor(); }
  AnyStream& lowest_layer() { return *this; }
  boost::asio::ip::tcp::socket& socket() { return layer_->socket(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    MutableBuffers gathered{};
    gather(buffers, gathered);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          layer_->async_read_some(bufs, IoHandler(std::move(handler)));
        },
        token, gathered);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers gathered{};
    gather(buffers, gathered);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          layer_->async_write_some(bufs, IoHandler(std::move(handler)));
        },
        token, gathered);
  }

  // Shuts the TCP socket down both ways and closes it; errors are ignored.
  void close();

 private:
  template <class Stream>
  class Model final : public Layer {
   public:
    explicit Model(Stream stream) : stream_(std::move(stream)) {}
    executor_type get_executor() override { return stream_.get_executor(); }
    void async_read_some(const MutableBuffers& buffers, IoHandler handler) override {
      stream_.async_read_some(buffers, std::move(handler));
    }
    void async_write_some(const ConstBuffers& buffers, IoHandler handler) override {
      stream_.async_write_some(buffers, std::move(handler));
    }
    boost::asio::ip::tcp::socket& socket() override {
      if constexpr (std::is_same_v<Stream, boost::asio::ip::tcp::socket>) {
        return stream_;
      } else {
        return stream_.lowest_layer().socket();
      }
    }

   private:
    Stream stream_;
  };

  template <class Sequence, class Out>
  static void gather(const Sequence& buffers, Out& out) {
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < out.size(); ++it) {
      if (boost::asio::buffer_size(*it) != 0) out[n++] = *it;
    }
  }

  explicit AnyStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}
  std::unique_ptr<Layer> layer_;
};

// Whether an operation that failed with `error` was cancelled from outside
// (the task aborted, a timeout expired): then the coroutine must unwind.
// A WebSocket that is already closed fails its operations with the same
// code, and that is an ordinary failure.
inline boost::asio::awaitable<bool> cancelled_from_outside(const boost::system::error_code& error) {
  if (error != boost::asio::error::operation_aborted) co_return false;
  const auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// The WebSocket's ends of a connection, found by argument-dependent lookup:
// the abrupt close (on a failure or a timeout) and the teardown after the
// close handshake.
inline void beast_close_socket(AnyStream& stream) { stream.close(); }

void teardown(boost::beast::role_type role, AnyStream& stream, boost::system::error_code& error);

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& stream, Handler&& handler) {
  stream.close();
  boost::asio::post(stream.get_executor(), boost::beast::bind_front_handler(
                                              std::forward<Handler>(handler),
                                              boost::system::error_code()));
}

}  // namespace varn::relay
