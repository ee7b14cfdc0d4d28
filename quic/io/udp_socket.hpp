// UdpSocket: a DatagramSocket over one Linux UDP socket.
//
// Datagrams move in batches (sendmmsg / recvmmsg); Asio only says when the
// socket is ready. What the socket sets up at bind, each best effort except
// the socket and the bind themselves:
//   - non-blocking, close-on-exec; IPv6 sockets dual-stack or not as
//     configured; send and receive buffers as configured (the kernel caps
//     them at its limits);
//   - segmentation offload (UDP_SEGMENT): a segmented transmit goes to the
//     kernel as one message. When the kernel refuses one (EIO, as it does on
//     routes whose device cannot checksum) the socket falls back to one
//     message per datagram for the rest of its life and
//     `max_transmit_segments()` drops to 1;
//   - receive coalescing (UDP_GRO), read back as the receive stride;
//   - ECN: the codepoint of each transmit goes out in IP_TOS / IPV6_TCLASS,
//     and the received one is read back;
//   - packet info both ways: the source address of a transmit, and the local
//     address each datagram was sent to;
//   - don't-fragment (probe mode: the kernel neither fragments nor lowers the
//     size from ICMP reports); `may_fragment()` says whether that took;
//   - extended error reports (IP_RECVERR): ICMP errors about earlier sends
//     are drained from the error queue and counted instead of failing the
//     next call.
//
// The socket is closed when the object is destroyed; calls in flight must
// have completed by then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "quic/io/datagram_socket.hpp"

namespace varn::quic::io {

struct UdpSocketConfig {
  static constexpr std::size_t kDefaultBufferSize = 4 * 1024 * 1024;

  // Port 0 picks a free port; an IPv6 address makes an IPv6 socket.
  SocketAddr bind_addr;
  // IPv6 only: refuse IPv4 peers (otherwise they arrive as IPv4 addresses).
  bool v6_only = true;
  std::size_t recv_buffer_size = kDefaultBufferSize;
  std::size_t send_buffer_size = kDefaultBufferSize;
  // Off: never use segmentation offload or receive coalescing, even where the
  // kernel has them (for comparison and for testing the one-by-one path).
  bool allow_gso = true;
  bool allow_gro = true;
};

// Counters since bind; read from any thread.
struct UdpSocketStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;  // counting each coalesced datagram
  std::uint64_t icmp_errors = 0;         // drained from the error queue
  std::uint64_t truncated = 0;           // dropped: longer than the buffer
  // Times a send or receive found the socket not ready and waited. Each wait
  // costs the executor a few allocations of its own; batches do not.
  std::uint64_t readiness_waits = 0;
  bool gso_fallback = false;             // the kernel refused offload once
};

class UdpSocket final : public DatagramSocket {
 public:
  // Most datagrams one offloaded send or one coalesced receive may hold.
  static constexpr std::size_t kMaxSegments = 64;
  // Most messages one system call moves.
  static constexpr std::size_t kBatchSize = 64;

  // Creates and binds the socket; its readiness waits run on `executor`.
  // Errors: the socket or bind call's own (AddrInUse, AddrNotAvailable,
  // PermissionDenied, ...).
  static Result<std::unique_ptr<UdpSocket>, IoError> bind(
      const boost::asio::any_io_executor& executor, const UdpSocketConfig& config);

  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() override;

  // Besides the interface's errors, a transmit is refused with InvalidInput
  // when its destination (or source) family does not fit the socket, or when
  // it carries more than kMaxSegments datagrams while offload is on. Without
  // offload a segmented transmit goes out datagram by datagram: if the
  // kernel refuses one halfway, the datagrams before it are already sent and
  // the transmit is still reported as failed.
  boost::asio::awaitable<Result<std::size_t, IoError>> send(
      std::span<const Transmit> transmits) override;
  boost::asio::awaitable<Result<std::size_t, IoError>> recv(
      std::span<const std::span<std::uint8_t>> buffers, std::span<RecvMeta> metas) override;

  // Sends one transmit if the socket takes it now, without waiting: true when
  // it went out, false when the socket would block and nothing of it was
  // sent. Should the socket fill up halfway through a transmit sent datagram
  // by datagram, the rest of it is dropped (as on a lossy path) and it counts
  // as sent.
  Result<bool, IoError> try_send(const Transmit& transmit);
  // Fills buffers with what is there without waiting; 0 when nothing is.
  // For a reader that watches several sockets: wait on `readable()` of each,
  // then try them in its own order.
  Result<std::size_t, IoError> try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<RecvMeta> metas);
  // Completes when the socket has something to read. A `try_recv` after it
  // may still find nothing (another reader took it first, or what woke it
  // was an ICMP report).
  boost::asio::awaitable<Result<void, IoError>> readable();
  // Completes when the first of `sockets` has something to read, with its
  // position in the list; the waits on the others are withdrawn. An empty list
  // is refused with InvalidInput.
  static boost::asio::awaitable<Result<std::size_t, IoError>> first_readable(
      std::span<UdpSocket* const> sockets);

  // Shuts the socket down both ways: readiness waits in progress or to come
  // complete at once, sends fail from then on. For swapping a socket out from
  // under tasks that wait on it.
  void shutdown();

  Result<SocketAddr, IoError> local_addr() const override;
  std::size_t max_transmit_segments() const override;
  std::size_t max_gro_segments() const override;
  bool may_fragment() const override;

  UdpSocketStats stats() const;

 private:
  struct Impl;
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varn::quic::io
