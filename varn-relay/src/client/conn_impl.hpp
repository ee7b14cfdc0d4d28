// The state behind a RelayClient and its halves: the connection's stream,
// whose executor is the connection's strand, with the WebSocket framing done
// here (protos/ws_framing.hpp) from the upgrade on. Every read and write of
// the stream runs on that strand.
//
// Writes: the sending half writes its buffered frames, and the receiving
// half writes the pongs and the close answer the relay's frames call for.
// One write is in the stream's hands at a time: `writing` says so, a writer
// that finds it set waits on `write_done`, and whoever writes takes the
// control frames waiting in `control` too.
//
// Only the relay client's sources include this header: it pulls in Asio.
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "varn-base/src/socket_addr.hpp"
#include "varn-relay/src/client/conn.hpp"
#include "varn-relay/src/key_cache.hpp"
#include "varn-relay/src/protos/streams.hpp"
#include "varn-relay/src/protos/version.hpp"
#include "varn-relay/src/protos/ws_framing.hpp"

namespace varn::relay {

namespace detail {

// Bytes one read asks the stream for.
inline constexpr std::size_t kConnReadChunkBytes = 16 * 1024;

struct RelayConn {
  // `read_ahead`: bytes the upgrade read past the response, the first frames.
  RelayConn(AnyStream stream_in, std::vector<std::uint8_t> read_ahead, std::size_t max_message)
      : stream(std::move(stream_in)),
        reader(WsRole::Client, max_message),
        read_buffer(std::move(read_ahead)),
        write_done(stream.get_executor()),
        send_masks(std::random_device{}()),
        control_masks(std::random_device{}()) {}

  AnyStream stream;
  SocketAddr local_addr;
  KeyCache keys;
  RelayProtocolVersion version = RelayProtocolVersion::V1;
  AuthMethod auth = AuthMethod::Challenge;

  // Used by the receiving half only: bytes read and not yet used, from
  // `read_start` on.
  WsReader reader;
  std::vector<std::uint8_t> read_buffer;
  std::size_t read_start = 0;
  bool reading = false;
  // Used by the sending half only: encoded frames, masked, waiting for a flush.
  std::vector<std::uint8_t> pending;

  // On the strand: the write in progress, and control frames waiting.
  bool writing = false;
  boost::asio::steady_timer write_done;
  std::vector<std::uint8_t> control;
  bool close_sent = false;
  // The relay's close frame came, or the stream was torn down.
  bool ended = false;

  // Mask keys for the sending half's frames, and for control frames on the
  // strand: two, as the two may run on different threads.
  std::minstd_rand send_masks;
  std::minstd_rand control_masks;
};

inline WsMask next_mask(std::minstd_rand& source) {
  const std::uint32_t bits = static_cast<std::uint32_t>(source());
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
          static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
}

struct ReadOutcome {
  enum class Kind { Message, Ended, Failed } kind = Kind::Failed;
  // For Message: the payload, valid until the next read.
  std::span<const std::uint8_t> message;
  // For Failed: what broke, the stream or the framing.
  boost::system::error_code error;
  std::string framing_error;

  static ReadOutcome of(std::span<const std::uint8_t> payload) {
    ReadOutcome out;
    out.kind = Kind::Message;
    out.message = payload;
    return out;
  }
  static ReadOutcome ended() {
    ReadOutcome out;
    out.kind = Kind::Ended;
    return out;
  }
  static ReadOutcome failed(boost::system::error_code cause) {
    ReadOutcome out;
    out.error = cause;
    return out;
  }
  static ReadOutcome broken_framing(std::string_view what) {
    ReadOutcome out;
    out.framing_error = std::string(what);
    return out;
  }
};

// The next binary message, on the strand: pings are answered, pongs skipped,
// text messages skipped with a warning. Ended once the relay's close frame
// came (answered, and the stream torn down) or the stream was closed here.
boost::asio::awaitable<ReadOutcome> read_binary(RelayConn& conn);

// Writes `frames` (whole frames, masked) and any control frames waiting, on
// the strand.
boost::asio::awaitable<boost::system::error_code> write_frames(RelayConn& conn,
                                                               std::vector<std::uint8_t> frames);


}  // namespace detail
}  // namespace varn::relay
