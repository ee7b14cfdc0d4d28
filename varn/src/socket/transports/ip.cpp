/*
 * Binds one UDP socket per IP configuration, splits the sockets by family and keeps each family's
 * transports, configurations and default index in the same order. Sending picks a socket through
 * select_ip_sender over the configurations, receiving polls the sockets in order without waiting,
 * and readable waits on all of them. A shared mutex guards the socket pointers: readers hold it
 * shared to copy or use a socket, and rebind holds it exclusively only to swap one in. Callers
 * keep their own shared_ptr copies, so a swapped-out socket lives until they drop it, and rebind
 * shuts it down to wake pending waits.
 */
#include "varn/src/socket/transports/ip.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <shared_mutex>

#include "runtime/trace.hpp"

namespace varn::transports {

namespace {

// Log target shared by every trace line in this file.
constexpr std::string_view kIpTransportsTarget = "varn::socket::transports::ip";

// Puts one family's transports in `prefix_order`, with their configurations
// beside them in `configs`, and finds the family's default; a second
// transport marked default is an error.
Result<std::optional<std::size_t>, IoError> arrange(std::vector<IpTransport>& transports,
                                                    std::vector<IpConfig>& configs,
                                                    std::string_view family) {
  // The configurations are copied first because the loop below moves transports out by index;
  // unsorted[i] still names the moved transport's configuration.
  std::vector<IpConfig> unsorted;
  for (const IpTransport& t : transports) unsorted.push_back(t.config);
  // Checked before sorting; with at most one default per family, first_default below finds the
  // only one, if any.
  if (std::count_if(unsorted.begin(), unsorted.end(), [](const IpConfig& c) { return c.is_default(); }) > 1) {
    return IoError(IoErrorKind::InvalidInput,
                   "can only have a single " + std::string(family) + " default transport");
  }
  std::vector<IpTransport> sorted;
  // prefix_order yields indexes into unsorted; pushing the configurations in the same order keeps
  // configs[k] matching transports[k].
  for (std::size_t i : prefix_order(unsorted)) {
    sorted.push_back(std::move(transports[i]));
    configs.push_back(unsorted[i]);
  }
  transports = std::move(sorted);
  // The default is looked up in the sorted configurations, so its index addresses the sorted
  // transports, not the bind order.
  return first_default(configs);
}


Result<std::shared_ptr<quic::io::UdpSocket>, IoError> bind_socket(const boost::asio::any_io_executor& executor,
                                                                  const SocketAddr& bind_addr) {
  quic::io::UdpSocketConfig socket_config;
  socket_config.bind_addr = bind_addr;
  // Set on every socket, so one bound to an IPv6 address takes IPv6 traffic only, with no
  // IPv4-mapped peers.
  socket_config.v6_only = true;
  auto socket = quic::io::UdpSocket::bind(executor, socket_config);
  if (!socket) return std::move(socket).error();
  // Shared so the transport, the senders and pending reads can each hold the same socket.
  return std::shared_ptr<quic::io::UdpSocket>(std::move(*socket));
}

}  // namespace

Result<IpTransports, IoError> IpTransports::bind(const boost::asio::any_io_executor& executor,
                                                 std::span<const IpConfig> configs) {
  IpTransports out;
  for (const IpConfig& config : configs) {
    const SocketAddr bind_addr = config.bind_addr();
    VARN_DEBUG(kIpTransportsTarget, "binding", {"addr", bind_addr.to_string()});
    auto socket = bind_socket(executor, bind_addr);
    // A non-required failure leaves no transport for that configuration; later configurations
    // still bind.
    if (!socket) {
      VARN_WARN(kIpTransportsTarget, "failed to bind: " + socket.error().to_string(),
                {"addr", bind_addr.to_string()});
      if (config.is_required()) return socket.error();
      VARN_INFO(kIpTransportsTarget, "ignoring non required bind failure: " + socket.error().to_string(),
                {"addr", bind_addr.to_string()});
      continue;
    }
    std::shared_ptr<quic::io::UdpSocket> shared = std::move(*socket);
    auto local = shared->local_addr();
    // This failure ends the whole bind, even for a configuration that is not required.
    if (!local) return local.error();
    VARN_DEBUG(kIpTransportsTarget, "successfully bound", {"addr", local->to_string()});
    auto [sender, receiver] = watch::channel<SocketAddr>(*local);
    IpTransport transport{config, std::move(shared), std::move(sender)};
    (config.is_v4() ? out.v4_ : out.v6_).push_back(std::move(transport));
  }
  // IPv4 is arranged first; its duplicate-default error returns before IPv6 is looked at.
  auto v4_default = arrange(out.v4_, out.v4_configs_, "IPv4");
  if (!v4_default) return v4_default.error();
  auto v6_default = arrange(out.v6_, out.v6_configs_, "IPv6");
  if (!v6_default) return v6_default.error();
  out.default_v4_index_ = *v4_default;
  out.default_v6_index_ = *v6_default;
  out.executor_ = executor;
  return out;
}

Result<void, IoError> IpTransports::rebind() {
  std::optional<IoError> last;
  for (auto* family : {&v4_, &v6_}) {
    for (std::size_t i = 0; i < family->size(); ++i) {
      const IpConfig config = (*family)[i].config;
      auto fresh = bind_socket(executor_, config.bind_addr());
      // A failed bind leaves the transport's old socket and address in place; the loop goes on
      // with the rest.
      if (!fresh) {
        VARN_WARN(kIpTransportsTarget, "failed to rebind " + fresh.error().to_string(),
                  {"addr", config.bind_addr().to_string()});
        last = std::move(fresh).error();
        continue;
      }
      auto local = (*fresh)->local_addr();
      // The local address is read before the swap, so a socket whose address cannot be read is
      // dropped and never installed.
      if (!local) {
        last = std::move(local).error();
        continue;
      }
      std::shared_ptr<quic::io::UdpSocket> old;
      {
        std::unique_lock lock(*mutex_);
        // Exclusive only for the pointer swap; old keeps the previous socket alive past it.
        old = std::exchange((*family)[i].socket, std::move(*fresh));
      }
      // Read before the send below, so it still holds the previous address for the log line.
      const SocketAddr before = (*family)[i].local_addr.value();
      (*family)[i].local_addr.send(*local);
      VARN_INFO(kIpTransportsTarget, "rebound from " + before.to_string() + " to " + local->to_string());
      // Whoever still waits on the old socket wakes up and moves on.
      old->shutdown();
    }
  }
  if (last) return std::move(*last);
  return {};
}

std::shared_ptr<quic::io::UdpSocket> IpTransports::sender_for(const SocketAddr& dst, std::optional<IpAddr> src) const {
  const bool v4 = dst.is_v4();
  // The configurations do not change on rebind, so the choice is made without the lock.
  const auto chosen =
      select_ip_sender(v4 ? v4_configs_ : v6_configs_, v4 ? default_v4_index_ : default_v6_index_, dst, src);
  if (!chosen) {
    VARN_WARN(kIpTransportsTarget, "no valid transport available",
              {"src", src ? src->to_string() : std::string("none")}, {"dst", dst.to_string()});
    return nullptr;
  }
  // The lock covers only copying the pointer; the returned reference stays valid even if a rebind
  // swaps the socket afterwards.
  std::shared_lock lock(*mutex_);
  return (v4 ? v4_ : v6_)[*chosen].socket;
}

Result<bool, IoError> IpTransports::try_send(const quic::io::Transmit& transmit) {
  auto socket = sender_for(transmit.destination, transmit.source);
  if (socket == nullptr) return IoError(IoErrorKind::Other, "no valid transport available");
  return socket->try_send(transmit);
}

Result<std::size_t, IoError> IpTransports::try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                                    std::span<quic::io::RecvMeta> metas,
                                                    std::span<std::optional<Addr>> sources) {
  // Caps at the shorter span and cuts metas to match, so no socket fills more entries than sources
  // holds: 8 metas and 4 sources receive at most 4 datagrams.
  const std::size_t count = std::min(metas.size(), sources.size());
  if (count == 0) return std::size_t{0};
  metas = metas.first(count);
  // Held shared across the non-blocking receives so no rebind swaps a socket in the middle of the
  // loop.
  std::shared_lock lock(*mutex_);
  for (const auto* family : {&v4_, &v6_}) {
    for (const IpTransport& t : *family) {
      auto got = t.socket->try_recv(buffers, metas);
      // An error from any transport ends the call without trying the rest.
      if (!got) return got.error();
      if (*got == 0) continue;
      // Indexes line up: sources[i] is the transport address of metas[i].source.
      for (std::size_t i = 0; i < *got; ++i) sources[i] = Addr::ip(metas[i].source);
      // Returns at the first transport with data; later transports are read only when the earlier
      // ones are empty.
      return *got;
    }
  }
  // Also reached when there are no transports at all.
  return std::size_t{0};
}

boost::asio::awaitable<Result<void, IoError>> IpTransports::readable() {
  // The sockets are held for the wait: a rebind may swap them meanwhile, and
  // wakes the wait on the old ones.
  std::vector<std::shared_ptr<quic::io::UdpSocket>> held;
  std::vector<quic::io::UdpSocket*> sockets;
  {
    std::shared_lock lock(*mutex_);
    for (const auto* family : {&v4_, &v6_}) {
      for (const IpTransport& t : *family) {
        held.push_back(t.socket);
        sockets.push_back(t.socket.get());
      }
    }
  }
  if (sockets.empty()) {
    co_return IoError(IoErrorKind::InvalidInput, "no IP transport to receive from");
  }
  // The lock is already released, so a rebind can take it during this wait, and its shutdown of an
  // old socket wakes the wait.
  auto first = co_await quic::io::UdpSocket::first_readable(sockets);
  if (!first) co_return first.error();
  // Only signals readiness; the datagrams are read afterwards with try_recv.
  co_return Result<void, IoError>();
}

std::vector<SocketAddr> IpTransports::local_addrs() const {
  std::shared_lock lock(*mutex_);
  std::vector<SocketAddr> addrs;
  for (const auto* family : {&v4_, &v6_}) {
    // Each address is the transport's watch value, which rebind updates.
    for (const IpTransport& t : *family) addrs.push_back(t.local_addr.value());
  }
  return addrs;
}

std::optional<std::size_t> IpTransports::max_transmit_segments() const {
  std::shared_lock lock(*mutex_);
  std::optional<std::size_t> smallest;
  for (const auto* family : {&v4_, &v6_}) {
    for (const IpTransport& t : *family) {
      const std::size_t n = t.socket->max_transmit_segments();
      // The minimum, so one transmit fits whichever transport sends it: counts of 64 and 1 give 1.
      smallest = smallest ? std::min(*smallest, n) : n;
    }
  }
  return smallest;
}

std::size_t IpTransports::max_receive_segments() const {
  // Starts at 1, so no transports, or sockets reporting 0, still give 1; counts of 1 and 64 give
  // 64.
  std::size_t largest = 1;
  for (const auto* family : {&v4_, &v6_}) {
    for (const IpTransport& t : *family) largest = std::max(largest, t.socket->max_gro_segments());
  }
  return largest;
}

bool IpTransports::may_fragment() const {
  for (const auto* family : {&v4_, &v6_}) {
    for (const IpTransport& t : *family) {
      // True as soon as one transport may fragment; false with no transports.
      if (t.socket->may_fragment()) return true;
    }
  }
  return false;
}

}  // namespace varn::transports
