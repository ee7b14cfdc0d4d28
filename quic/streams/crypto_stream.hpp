// The CRYPTO stream of one encryption level: the TLS handshake bytes we send
// at that level and those the peer sends us.
//
// Outgoing bytes from the TLS driver are kept, with their offsets, until
// acknowledged; lost ranges are sent again before new bytes. CRYPTO data has
// no flow control, so incoming data is bounded by the crypto buffer instead:
// data ending more than `buffer_limit()` bytes past what the TLS driver has
// read is CRYPTO_BUFFER_EXCEEDED and is not stored. Incoming bytes are handed
// to the TLS driver in order (peek/consume or read).
//
// When the keys of the level are discarded, `discard()` drops both
// directions: nothing is sent or expected any more. The pool must outlive
// the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/frame.hpp"
#include "quic/streams/chunk_pool.hpp"
#include "quic/streams/outgoing_frame.hpp"
#include "quic/streams/recv_buffer.hpp"
#include "quic/streams/send_buffer.hpp"
#include "quic/transport_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

class CryptoStream {
 public:
  static constexpr std::uint64_t kDefaultBufferLimit = 16384;

  explicit CryptoStream(ChunkPool& pool, std::uint64_t buffer_limit = kDefaultBufferLimit);

  // ---- Outgoing ----

  // Queues handshake bytes from the TLS driver (all of them).
  void write(ByteSpan data);
  // Something to send: a lost range or new bytes.
  bool has_data_to_send() const;
  // The next CRYPTO frame of at most `space` bytes (lost ranges first),
  // recorded as sent. Encode it before calling anything else here.
  std::optional<OutgoingCryptoFrame> next_frame(std::size_t space);
  void on_acked(const SentCryptoData& sent);
  void on_lost(const SentCryptoData& sent);
  // Queues every sent, unacknowledged byte again (a Retry, or a probe).
  void resend_unacked();
  // Every byte written has been acknowledged.
  bool all_acked() const;
  std::uint64_t bytes_written() const { return send_.written(); }

  // ---- Incoming ----

  // Errors: CRYPTO_BUFFER_EXCEEDED.
  Result<void, TransportError> on_crypto_frame(const CryptoFrame& frame);
  std::uint64_t readable() const { return recv_.readable(); }
  ByteSpan peek() const { return recv_.peek(); }
  void consume(std::size_t n);
  std::size_t read(MutableByteSpan out) { return discarded_ ? 0 : recv_.read(out); }
  std::uint64_t read_offset() const { return recv_.read_offset(); }
  std::uint64_t buffer_limit() const { return buffer_limit_; }
  // A larger buffer (to get through a handshake with large messages).
  void set_buffer_limit(std::uint64_t limit) { buffer_limit_ = limit; }

  // Keys discarded: drop everything, in both directions.
  void discard();
  bool discarded() const { return discarded_; }

 private:
  SendBuffer send_;
  RecvBuffer recv_;
  std::uint64_t buffer_limit_;
  bool discarded_ = false;
};

}  // namespace varn::quic
