/*
 * Implements UdpSocket on a raw non-blocking Linux descriptor that Asio wraps only to wait for
 * readiness. send and try_send drive Impl::send_step, which checks each transmit, fills the send
 * scratch arrays through build_message and makes one sendmmsg call, then records in a SendProgress
 * how far it got so the next step resumes mid-batch or mid-transmit. recv and try_recv drive
 * Impl::recv_step, which fills the receive scratch, calls recvmmsg and turns each message into a
 * RecvMeta through parse_recv. The scratch arrays and step_error live in Impl, so two sends or two
 * receives running at once would overwrite each other's messages. Counters are relaxed atomics,
 * read by stats.
 */
#include "quic/io/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quic/io/socket_addr_native.hpp"

#ifndef UDP_SEGMENT
// Defined only when the system headers lack these socket option names.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace varn::quic::io {

namespace asio = boost::asio;

namespace {

// Room for every control message one datagram carries either way: ECN,
// packet info and the segment size.
constexpr std::size_t kCmsgSpace = 128;

// Aligned as cmsghdr so that the header casts in put_cmsg and the CMSG macros in parse_recv land
// on a properly aligned control header.
struct alignas(cmsghdr) CmsgBuffer {
  std::array<unsigned char, kCmsgSpace> bytes;
};

// Wraps an errno value in an IoError, keeping the source location of the caller.
IoError os_error(int code, std::source_location where = std::source_location::current()) {
  return IoError::from_error_code(std::error_code(code, std::system_category()), where);
}

// Errors an ICMP report about an earlier datagram leaves on the socket; with
// extended reports on, the report also waits in the error queue.
bool is_icmp_error(int code) {
  switch (code) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
    case EPROTO:
    case EMSGSIZE:
      return true;
    default:
      return false;
  }
}

template <class T>
bool set_option(int fd, int level, int name, T value) {
  // Returns whether the option took; bind ignores most of these results because each option is
  // best effort.
  return ::setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

template <class T>
void put_cmsg(msghdr& msg, std::size_t& used, int level, int type, const T& value) {
  // Appends one control message at byte offset `used` and advances `used` by the padded CMSG_SPACE
  // so the next header stays aligned. There is no bounds check here; build_message adds at most
  // three messages (ECN, packet info, segment size) into kCmsgSpace bytes.
  auto* base = static_cast<unsigned char*>(msg.msg_control);
  auto* cmsg = reinterpret_cast<cmsghdr*>(base + used);
  cmsg->cmsg_level = level;
  cmsg->cmsg_type = type;
  cmsg->cmsg_len = CMSG_LEN(sizeof(T));
  std::memcpy(CMSG_DATA(cmsg), &value, sizeof(T));
  used += CMSG_SPACE(sizeof(T));
}

// Where a send stands in its batch: transmits before `transmit` are done,
// and the first `segment` datagrams of `transmit` too (only when offload is
// off and a transmit did not fit one system call).
struct SendProgress {
  std::size_t transmit = 0;
  std::size_t segment = 0;
};

// Progress: at least one message went out. WouldBlock: the send buffer is full and nothing went
// out in this step. Failed: step_error holds the reason.
enum class StepOutcome { Progress, WouldBlock, Failed };

}  // namespace

struct UdpSocket::Impl {
  explicit Impl(const asio::any_io_executor& executor) : socket(executor) {}

  asio::ip::udp::socket socket;
  // The descriptor the asio socket owns, used directly for the raw system calls.
  int fd = -1;
  bool is_v6 = false;
  bool v6_only = false;
  SocketAddr local;
  bool gso_supported = false;
  // Starts equal to gso_supported and is cleared for the rest of the socket's life when an
  // offloaded send fails with EIO.
  std::atomic<bool> gso_enabled{false};
  // 1, or kMaxSegments once UDP_GRO was enabled at bind; reported by max_gro_segments.
  std::size_t gro_segments = 1;
  // True when any don't-fragment option failed to set at bind.
  bool may_fragment = true;

  std::atomic<std::uint64_t> datagrams_sent{0};
  std::atomic<std::uint64_t> datagrams_received{0};
  std::atomic<std::uint64_t> icmp_errors{0};
  std::atomic<std::uint64_t> truncated{0};
  std::atomic<std::uint64_t> readiness_waits{0};

  // Send scratch: message i covers datagrams of transmit `owner[i]` up to
  // segment `segment_end[i]` (0: the whole transmit).
  std::array<mmsghdr, kBatchSize> send_msgs{};
  std::array<iovec, kBatchSize> send_iovs{};
  std::array<sockaddr_storage, kBatchSize> send_addrs{};
  std::array<CmsgBuffer, kBatchSize> send_cmsgs{};
  std::array<std::size_t, kBatchSize> owner{};
  std::array<std::size_t, kBatchSize> segment_end{};

  // Receive scratch.
  std::array<mmsghdr, kBatchSize> recv_msgs{};
  std::array<iovec, kBatchSize> recv_iovs{};
  std::array<sockaddr_storage, kBatchSize> recv_addrs{};
  std::array<CmsgBuffer, kBatchSize> recv_cmsgs{};

  // The error of the transmit the last step stopped at.
  std::optional<IoError> step_error;

  void drain_error_queue();
  std::optional<IoError> check_transmit(const Transmit& transmit) const;
  std::size_t build_message(std::size_t slot, const Transmit& transmit, std::size_t index,
                            std::size_t first_segment, std::size_t end_segment);
  StepOutcome send_step(std::span<const Transmit> transmits, SendProgress& progress);
  Result<std::size_t, IoError> recv_step(std::span<const std::span<std::uint8_t>> buffers,
                                         std::span<RecvMeta> metas);
  void parse_recv(std::size_t slot, RecvMeta& meta);
};

void UdpSocket::Impl::drain_error_queue() {
  // The reports themselves are not needed: reading them clears the error
  // they left on the socket.
  std::array<unsigned char, 1500> payload{};
  CmsgBuffer control{};
  sockaddr_storage from{};
  for (;;) {
    iovec iov{payload.data(), payload.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.bytes.data();
    msg.msg_controllen = control.bytes.size();
    // MSG_DONTWAIT keeps the loop from blocking: it ends on the first error, normally an empty
    // queue, and every report read is counted.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    icmp_errors.fetch_add(1, std::memory_order_relaxed);
  }
}

std::optional<IoError> UdpSocket::Impl::check_transmit(const Transmit& transmit) const {
  // An IPv6 destination needs an IPv6 socket; an IPv4 destination works on an IPv6 socket only
  // when it is dual-stack, through the mapped form.
  if (transmit.destination.is_v6() && !is_v6) {
    return IoError(IoErrorKind::InvalidInput, "IPv6 destination on an IPv4 socket");
  }
  if (transmit.destination.is_v4() && is_v6 && v6_only) {
    return IoError(IoErrorKind::InvalidInput, "IPv4 destination on an IPv6-only socket");
  }
  if (transmit.source && transmit.source->is_v6() != transmit.destination.is_v6()) {
    return IoError(IoErrorKind::InvalidInput, "source and destination of different families");
  }
  // Only offloaded transmits are limited to kMaxSegments; with offload off, each datagram becomes
  // its own message and any count is accepted.
  if (transmit.segment_size > 0 && transmit.segment_size < transmit.contents.size() &&
      transmit.segments() > kMaxSegments && gso_enabled.load(std::memory_order_relaxed)) {
    return IoError(IoErrorKind::InvalidInput, "too many segments in one transmit");
  }
  return std::nullopt;
}

// Fills message `slot` with datagrams [first_segment, end_segment) of
// `transmit` (end 0: all of it as one message, offloaded when segmented).
std::size_t UdpSocket::Impl::build_message(std::size_t slot, const Transmit& transmit,
                                           std::size_t index, std::size_t first_segment,
                                           std::size_t end_segment) {
  // The ECN codepoint goes in IP_TOS whenever the datagram leaves as IPv4, which includes an IPv4
  // destination on a dual-stack IPv6 socket.
  const bool v4_wire = !is_v6 || transmit.destination.is_v4();
  auto& msg = send_msgs[slot].msg_hdr;
  msg = msghdr{};
  msg.msg_name = &send_addrs[slot];
  // On an IPv6 socket every destination is written in IPv6 form, with IPv4 ones mapped.
  msg.msg_namelen = to_native(transmit.destination, is_v6, send_addrs[slot]);

  const auto* data = transmit.contents.data();
  std::size_t size = transmit.contents.size();
  bool offload = false;
  if (end_segment != 0) {
    // Example: segment_size 1200, contents 3000, first_segment 2 gives begin 2400 and size
    // min(1200, 600) = 600, so only the last datagram may be shorter.
    const std::size_t begin = first_segment * transmit.segment_size;
    data += begin;
    size = std::min(transmit.segment_size, size - begin);
  } else {
    // A segment size that covers the whole content means a single datagram, which needs no
    // UDP_SEGMENT.
    offload = transmit.segment_size > 0 && transmit.segment_size < transmit.contents.size();
  }
  // iovec takes a non-const pointer; sendmmsg only reads from it.
  send_iovs[slot].iov_base = const_cast<std::uint8_t*>(data);
  send_iovs[slot].iov_len = size;
  msg.msg_iov = &send_iovs[slot];
  msg.msg_iovlen = 1;

  msg.msg_control = send_cmsgs[slot].bytes.data();
  msg.msg_controllen = kCmsgSpace;
  std::size_t used = 0;
  if (transmit.ecn != EcnCodepoint::NotEct) {
    const int tos = static_cast<int>(transmit.ecn);
    if (v4_wire) {
      put_cmsg(msg, used, IPPROTO_IP, IP_TOS, tos);
    } else {
      put_cmsg(msg, used, IPPROTO_IPV6, IPV6_TCLASS, tos);
    }
  }
  if (transmit.source) {
    if (transmit.source->is_v4()) {
      in_pktinfo info{};
      std::memcpy(&info.ipi_spec_dst, transmit.source->raw().data(), 4);
      put_cmsg(msg, used, IPPROTO_IP, IP_PKTINFO, info);
    } else {
      in6_pktinfo info{};
      std::memcpy(&info.ipi6_addr, transmit.source->raw().data(), 16);
      put_cmsg(msg, used, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  if (offload) {
    const auto segment = static_cast<std::uint16_t>(transmit.segment_size);
    put_cmsg(msg, used, SOL_UDP, UDP_SEGMENT, segment);
  }
  // Trimmed to the bytes actually written; with no control messages the pointer is cleared so the
  // kernel reads none.
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;

  owner[slot] = index;
  segment_end[slot] = end_segment;
  // The number of datagrams this message carries.
  return offload ? transmit.segments() : 1;
}

// One system call's worth of sending from `progress` on.
StepOutcome UdpSocket::Impl::send_step(std::span<const Transmit> transmits,
                                       SendProgress& progress) {
  // Cleared so that a Failed outcome always carries an error set during this step.
  step_error.reset();
  // Draining the error queue and retrying happens at most once per step, so an error that persists
  // is reported instead of looping.
  bool retried_icmp = false;
  for (;;) {
    // Read on every pass: after an EIO fallback the batch is rebuilt without offload.
    const bool offload = gso_enabled.load(std::memory_order_relaxed);
    std::size_t count = 0;
    // Local cursors only; progress moves after sendmmsg reports how many messages left.
    std::size_t index = progress.transmit;
    std::size_t segment = progress.segment;
    while (count < kBatchSize && index < transmits.size()) {
      const Transmit& transmit = transmits[index];
      if (auto error = check_transmit(transmit)) {
        // A bad transmit at the head fails the step; one further on ends the batch, so the good
        // ones before it go out and the next step meets it at the head.
        if (count == 0) {
          step_error = std::move(error);
          return StepOutcome::Failed;
        }
        break;
      }
      const bool segmented =
          transmit.segment_size > 0 && transmit.segment_size < transmit.contents.size();
      if (offload || !segmented) {
        build_message(count++, transmit, index, 0, 0);
        ++index;
        segment = 0;
        continue;
      }
      // One message per datagram; a transmit may spill into the next call.
      const std::size_t total = transmit.segments();
      while (count < kBatchSize && segment < total) {
        build_message(count++, transmit, index, segment, segment + 1);
        ++segment;
      }
      if (segment == total) {
        ++index;
        segment = 0;
      }
    }

    // sendmmsg may send fewer than count messages; only those are accounted below, and the rest
    // are rebuilt on the next step.
    const int sent = ::sendmmsg(fd, send_msgs.data(), static_cast<unsigned>(count), 0);
    if (sent < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) return StepOutcome::WouldBlock;
      // On failure no message of this call went out, so the transmit at the progress cursor is the
      // one the error applies to.
      const Transmit& head = transmits[progress.transmit];
      const bool head_offloaded = offload && head.segment_size > 0 &&
                                  head.segment_size < head.contents.size();
      if (code == EIO && head_offloaded) {
        // The route's device cannot take offloaded datagrams: go one by one
        // from now on.
        gso_enabled.store(false, std::memory_order_relaxed);
        // Retried at once with gso_enabled cleared, so the batch is rebuilt one datagram per
        // message.
        continue;
      }
      if (is_icmp_error(code) && !retried_icmp) {
        // Possibly a report about an earlier datagram, not about this one.
        drain_error_queue();
        retried_icmp = true;
        continue;
      }
      step_error = os_error(code);
      return StepOutcome::Failed;
    }

    std::uint64_t datagrams = 0;
    // Progress follows the last message sent: a whole-transmit message, or one ending at its
    // transmit's final segment, moves to the next transmit. Example: three messages covering
    // segments 0 to 2 of a 5-datagram transmit leave progress at that transmit, segment 3.
    for (int i = 0; i < sent; ++i) {
      const std::size_t slot = static_cast<std::size_t>(i);
      const Transmit& transmit = transmits[owner[slot]];
      if (segment_end[slot] == 0) {
        datagrams += transmit.segments();
        progress.transmit = owner[slot] + 1;
        progress.segment = 0;
      } else {
        datagrams += 1;
        if (segment_end[slot] == transmit.segments()) {
          progress.transmit = owner[slot] + 1;
          progress.segment = 0;
        } else {
          progress.transmit = owner[slot];
          progress.segment = segment_end[slot];
        }
      }
    }
    datagrams_sent.fetch_add(datagrams, std::memory_order_relaxed);
    return StepOutcome::Progress;
  }
}

void UdpSocket::Impl::parse_recv(std::size_t slot, RecvMeta& meta) {
  const auto& msg = recv_msgs[slot].msg_hdr;
  const std::size_t len = recv_msgs[slot].msg_len;
  // Reset so fields missing from this datagram's control data keep their defaults instead of an
  // earlier datagram's values.
  meta = RecvMeta{};
  // An address of unknown family leaves source at its default.
  if (auto source = from_native(recv_addrs[slot], msg.msg_namelen)) meta.source = *source;
  meta.len = len;
  // Without coalescing the buffer holds one datagram, so the stride is its length; a UDP_GRO
  // message below replaces it.
  meta.stride = len;
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&msg); cmsg != nullptr;
       cmsg = CMSG_NXTHDR(const_cast<msghdr*>(&msg), cmsg)) {
    const unsigned char* data = CMSG_DATA(cmsg);
    if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_TOS) {
      // The low two bits of the TOS byte are the ECN field.
      meta.ecn = static_cast<EcnCodepoint>(data[0] & 0b11);
    } else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_TCLASS) {
      int tclass = 0;
      // The traffic class arrives as an int, while IP_TOS above is read as its first byte.
      std::memcpy(&tclass, data, sizeof(tclass));
      meta.ecn = static_cast<EcnCodepoint>(tclass & 0b11);
    } else if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, data, sizeof(info));
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &info.ipi_addr, 4);
      // ipi_addr is the destination address from the datagram's header.
      meta.destination = IpAddr::v4(octets);
    } else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, data, sizeof(info));
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &info.ipi6_addr, 16);
      // On a dual-stack socket IPv4 datagrams report a mapped address; unmapped turns it back into
      // IPv4, as from_native does for the source.
      meta.destination = unmapped(IpAddr::v6(bytes));
    } else if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO) {
      int stride = 0;
      std::memcpy(&stride, data, sizeof(stride));
      // A value of zero or less keeps the stride at the full length.
      if (stride > 0) meta.stride = static_cast<std::size_t>(stride);
    }
  }
}

// One system call's worth of receiving; 0 when nothing is there.
Result<std::size_t, IoError> UdpSocket::Impl::recv_step(
    std::span<const std::span<std::uint8_t>> buffers, std::span<RecvMeta> metas) {
  // No more messages than kBatchSize or than both spans can hold.
  const std::size_t count = std::min({buffers.size(), metas.size(), kBatchSize});
  for (;;) {
    // Rebuilt on every pass because recvmmsg overwrites the name length, control length and flags
    // of each message.
    for (std::size_t i = 0; i < count; ++i) {
      recv_iovs[i].iov_base = buffers[i].data();
      recv_iovs[i].iov_len = buffers[i].size();
      auto& msg = recv_msgs[i].msg_hdr;
      msg = msghdr{};
      msg.msg_name = &recv_addrs[i];
      msg.msg_namelen = sizeof(sockaddr_storage);
      msg.msg_iov = &recv_iovs[i];
      msg.msg_iovlen = 1;
      msg.msg_control = recv_cmsgs[i].bytes.data();
      msg.msg_controllen = kCmsgSpace;
      recv_msgs[i].msg_len = 0;
    }
    // No timeout is needed: the socket is non-blocking, so an empty queue gives EAGAIN.
    const int got = ::recvmmsg(fd, recv_msgs.data(), static_cast<unsigned>(count), 0, nullptr);
    if (got < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (code == EAGAIN || code == EWOULDBLOCK) return std::size_t{0};
      // A pending ICMP error fails the call; draining the error queue clears it, and the receive
      // is tried again.
      if (is_icmp_error(code)) {
        drain_error_queue();
        continue;
      }
      return fail(os_error(code));
    }
    // Datagrams cut short are dropped; the later ones move down so that
    // buffers and records stay paired by index.
    std::size_t kept = 0;
    std::uint64_t datagrams = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      if (recv_msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        truncated.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      parse_recv(i, metas[kept]);
      // Moves the data down to buffer `kept`; example: with three messages and the second
      // truncated, the third's data and record move to index 1 and the step returns 2.
      if (kept != i) std::memmove(buffers[kept].data(), buffers[i].data(), metas[kept].len);
      const RecvMeta& meta = metas[kept];
      // Coalesced datagrams, rounded up: len 2500 with stride 1200 gives 3. A zero-length datagram
      // has stride 0 and counts as one.
      datagrams += meta.stride == 0 ? 1 : (meta.len + meta.stride - 1) / meta.stride;
      ++kept;
    }
    datagrams_received.fetch_add(datagrams, std::memory_order_relaxed);
    // When every datagram was truncated, returning 0 would read as an empty queue to callers, so
    // the step tries again.
    if (kept == 0) continue;
    return kept;
  }
}

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;

Result<std::unique_ptr<UdpSocket>, IoError> UdpSocket::bind(
    const asio::any_io_executor& executor, const UdpSocketConfig& config) {
  const bool v6 = config.bind_addr.is_v6();
  // SOCK_NONBLOCK makes every system call here return EAGAIN instead of blocking; Asio is used
  // only to wait for readiness.
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          IPPROTO_UDP);
  if (fd < 0) return fail(os_error(errno));
  auto impl = std::make_unique<Impl>(executor);
  boost::system::error_code ec;
  // After a successful assign the asio socket owns fd and closes it when Impl is destroyed, so
  // later failures return without closing it; only a failed assign needs the explicit close.
  impl->socket.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(IoError::from_error_code(ec));
  }
  impl->fd = fd;
  impl->is_v6 = v6;
  impl->v6_only = v6 && config.v6_only;
  // Whether IPv4 traffic can pass through this socket.
  const bool carries_v4 = !v6 || !config.v6_only;

  // IPV6_V6ONLY has to be set before bind to take effect.
  if (v6) set_option(fd, IPPROTO_IPV6, IPV6_V6ONLY, config.v6_only ? 1 : 0);
  set_option(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(config.recv_buffer_size));
  set_option(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(config.send_buffer_size));

  if (carries_v4) {
    // Error reports, TOS and packet info are asked for on each family the socket carries; a result
    // that fails only leaves that metadata absent.
    set_option(fd, IPPROTO_IP, IP_RECVERR, 1);
    set_option(fd, IPPROTO_IP, IP_RECVTOS, 1);
    set_option(fd, IPPROTO_IP, IP_PKTINFO, 1);
  }
  if (v6) {
    set_option(fd, IPPROTO_IPV6, IPV6_RECVERR, 1);
    set_option(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    set_option(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
  }

  // dont_fragment stays true only if every option that applies took; a dual-stack IPv6 socket
  // needs all three calls to succeed for may_fragment to be false.
  bool dont_fragment = true;
  if (carries_v4) {
    dont_fragment = set_option(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_PROBE) && dont_fragment;
  }
  if (v6) {
    dont_fragment =
        set_option(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_PROBE) && dont_fragment;
    dont_fragment = set_option(fd, IPPROTO_IPV6, IPV6_DONTFRAG, 1) && dont_fragment;
  }
  impl->may_fragment = !dont_fragment;

  if (config.allow_gso) {
    int segment = 0;
    socklen_t length = sizeof(segment);
    // getsockopt on UDP_SEGMENT fails on kernels without the option, so it serves as the support
    // probe.
    impl->gso_supported = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &length) == 0;
    impl->gso_enabled.store(impl->gso_supported, std::memory_order_relaxed);
  }
  if (config.allow_gro && set_option(fd, SOL_UDP, UDP_GRO, 1)) impl->gro_segments = kMaxSegments;

  sockaddr_storage native{};
  // An IPv4 bind address on an IPv6 socket is written in the mapped form.
  const socklen_t native_len = to_native(config.bind_addr, v6, native);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&native), native_len) != 0) {
    return fail(os_error(errno));
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof(bound);
  // getsockname gives the port the kernel chose when bind_addr had port 0.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    return fail(os_error(errno));
  }
  auto local = from_native(bound, bound_len);
  if (!local) return fail(IoError(IoErrorKind::Other, "unknown local address family"));
  impl->local = *local;
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

asio::awaitable<Result<std::size_t, IoError>> UdpSocket::send(std::span<const Transmit> transmits) {
  // Returns 0 without a system call.
  if (transmits.empty()) co_return std::size_t{0};
  SendProgress progress;
  for (;;) {
    // progress lives across steps and waits, so each step resumes where the last left off.
    const StepOutcome outcome = impl_->send_step(transmits, progress);
    if (outcome == StepOutcome::Failed) {
      // Transmits already out count; the failed one comes first next call.
      if (progress.transmit > 0) co_return progress.transmit;
      co_return fail(std::move(*impl_->step_error));
    }
    if (progress.transmit == transmits.size()) co_return progress.transmit;
    if (outcome == StepOutcome::WouldBlock) {
      // A transmit half out is finished before returning, so that it is
      // either sent whole or reported.
      if (progress.transmit > 0 && progress.segment == 0) co_return progress.transmit;
      impl_->readiness_waits.fetch_add(1, std::memory_order_relaxed);
      boost::system::error_code ec;
      co_await impl_->socket.async_wait(asio::ip::udp::socket::wait_write,
                                        asio::redirect_error(asio::use_awaitable, ec));
      // Cancellation of the wait is raised as an exception; other wait errors are returned.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) co_return fail(IoError::from_error_code(ec));
    }
  }
}

asio::awaitable<Result<std::size_t, IoError>> UdpSocket::recv(
    std::span<const std::span<std::uint8_t>> buffers, std::span<RecvMeta> metas) {
  if (buffers.empty() || metas.empty()) co_return std::size_t{0};
  for (;;) {
    auto got = impl_->recv_step(buffers, metas);
    if (!got || *got > 0) co_return got;
    impl_->readiness_waits.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ec;
    co_await impl_->socket.async_wait(asio::ip::udp::socket::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(IoError::from_error_code(ec));
  }
}

Result<bool, IoError> UdpSocket::try_send(const Transmit& transmit) {
  const std::span<const Transmit> one(&transmit, 1);
  SendProgress progress;
  for (;;) {
    const StepOutcome outcome = impl_->send_step(one, progress);
    if (outcome == StepOutcome::Failed) return fail(std::move(*impl_->step_error));
    if (progress.transmit == 1) return true;
    // The loop goes on only after a Progress that did not finish the transmit, such as 64 of its
    // 100 datagrams out; a half-sent transmit then reports true.
    if (outcome == StepOutcome::WouldBlock) return progress.segment > 0;
  }
}

Result<std::size_t, IoError> UdpSocket::try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                                 std::span<RecvMeta> metas) {
  // Empty spans give 0 without a system call, as in recv.
  if (buffers.empty() || metas.empty()) return std::size_t{0};
  return impl_->recv_step(buffers, metas);
}

asio::awaitable<Result<void, IoError>> UdpSocket::readable() {
  impl_->readiness_waits.fetch_add(1, std::memory_order_relaxed);
  boost::system::error_code ec;
  co_await impl_->socket.async_wait(asio::ip::udp::socket::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return Result<void, IoError>();
}

asio::awaitable<Result<std::size_t, IoError>> UdpSocket::first_readable(
    std::span<UdpSocket* const> sockets) {
  if (sockets.empty()) {
    co_return fail(IoError(IoErrorKind::InvalidInput, "no socket to wait on"));
  }
  // A single socket needs no parallel group.
  if (sockets.size() == 1) {
    auto ready = co_await sockets[0]->readable();
    if (!ready) co_return fail(std::move(ready).error());
    co_return std::size_t{0};
  }
  using Wait = decltype(sockets[0]->impl_->socket.async_wait(asio::ip::udp::socket::wait_read,
                                                              asio::deferred));
  std::vector<Wait> waits;
  waits.reserve(sockets.size());
  for (UdpSocket* socket : sockets) {
    socket->impl_->readiness_waits.fetch_add(1, std::memory_order_relaxed);
    waits.push_back(socket->impl_->socket.async_wait(asio::ip::udp::socket::wait_read, asio::deferred));
  }
  // The first to complete cancels the others' waits.
  auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(waits))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order lists the waits by completion, so its front is the socket that became readable first;
  // the errors of the cancelled waits are not read.
  const std::size_t first = order.front();
  const boost::system::error_code ec = errors[first];
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return fail(IoError::from_error_code(ec));
  co_return first;
}

// Shuts down the descriptor itself without closing it; it stays open until the object is
// destroyed.
void UdpSocket::shutdown() { (void)::shutdown(impl_->fd, SHUT_RDWR); }

Result<SocketAddr, IoError> UdpSocket::local_addr() const { return impl_->local; }

std::size_t UdpSocket::max_transmit_segments() const {
  // Falls to 1 once an EIO fallback has cleared gso_enabled.
  return impl_->gso_enabled.load(std::memory_order_relaxed) ? kMaxSegments : 1;
}

std::size_t UdpSocket::max_gro_segments() const { return impl_->gro_segments; }

bool UdpSocket::may_fragment() const { return impl_->may_fragment; }

UdpSocketStats UdpSocket::stats() const {
  UdpSocketStats stats;
  stats.datagrams_sent = impl_->datagrams_sent.load(std::memory_order_relaxed);
  stats.datagrams_received = impl_->datagrams_received.load(std::memory_order_relaxed);
  stats.icmp_errors = impl_->icmp_errors.load(std::memory_order_relaxed);
  stats.truncated = impl_->truncated.load(std::memory_order_relaxed);
  stats.readiness_waits = impl_->readiness_waits.load(std::memory_order_relaxed);
  // Offload was found at bind but a send has since switched it off.
  stats.gso_fallback =
      impl_->gso_supported && !impl_->gso_enabled.load(std::memory_order_relaxed);
  return stats;
}

}  // namespace varn::quic::io
