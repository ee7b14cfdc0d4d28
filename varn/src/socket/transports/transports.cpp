/*
 * Puts the IP, relay and custom transports behind one receive path and one send path. `bind`
 * builds the IP transports from the configs and stores the custom list and the optional relay.
 * `try_recv` polls the kinds in an order that flips on each call, and `readable` races one wait
 * per kind. The send calls dispatch on the address kind. `quic_local_addr` and
 * `max_transmit_segments` combine what the parts report.
 */
#include "varn/src/socket/transports/transports.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task_set.hpp"
#include "runtime/trace.hpp"

namespace varn::transports {

namespace {

constexpr std::string_view kTransportsTarget = "varn::socket::transports";

// Completes when the first of `custom[from..]` may have something.
boost::asio::awaitable<void> any_custom_readable(const std::vector<std::shared_ptr<CustomTransport>>& custom,
                                                 std::size_t from) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Base case when `from` is the last index. The caller must pass a non-empty list, which
  // `readable` checks first. With three transports this becomes readable(0) || (readable(1) ||
  // readable(2)), finishing with whichever completes first.
  if (from + 1 == custom.size()) {
    co_await custom[from]->readable();
    co_return;
  }
  co_await (custom[from]->readable() || any_custom_readable(custom, from + 1));
}

}  // namespace

Result<Transports, IoError> Transports::bind(const boost::asio::any_io_executor& executor,
                                             std::span<const IpConfig> ip_configs,
                                             std::vector<std::shared_ptr<CustomTransport>> custom,
                                             std::shared_ptr<RelayTransport> relay) {
  auto ip = IpTransports::bind(executor, ip_configs);
  // A failed IP bind returns its error, and the custom list and relay are dropped with it.
  if (!ip) return std::move(ip).error();
  Transports out;
  out.ip_ = std::move(*ip);
  out.custom_ = std::move(custom);
  out.relay_ = std::move(relay);
  return out;
}

Result<std::size_t, IoError> Transports::try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                                  std::span<quic::io::RecvMeta> metas,
                                                  std::span<std::optional<Addr>> sources) {
  // Buffers and metas must pair one to one; sources may be longer than metas but never shorter.
  if (buffers.size() != metas.size()) return IoError(IoErrorKind::InvalidInput, "non matching bufs & metas");
  if (sources.size() < metas.size()) return IoError(IoErrorKind::InvalidInput, "non matching bufs & source_addrs");
  // The counter is bumped before the parity test. The first call sees 1 and takes the odd order
  // (custom reversed, relay, IP); the second sees 2 and starts with IP.
  ++poll_recv_counter_;
  const bool ip_first = poll_recv_counter_ % 2 == 0;
  const auto try_ip = [&]() { return ip_.try_recv(buffers, metas, sources); };
  const auto try_custom = [&](bool forward) -> Result<std::size_t, IoError> {
    for (std::size_t k = 0; k < custom_.size(); ++k) {
      auto& t = custom_[forward ? k : custom_.size() - 1 - k];
      auto got = t->try_recv(buffers, metas, sources);
      // An error or a non-zero count ends the round with that transport's result; only 0 moves on
      // to the next one.
      if (!got || *got > 0) return got;
    }
    return std::size_t{0};
  };
  const auto try_relay = [&]() -> Result<std::size_t, IoError> {
    if (!relay_) return std::size_t{0};
    return relay_->try_recv(buffers, metas, sources);
  };
  if (ip_first) {
    auto got = try_ip();
    if (!got || *got > 0) return got;
    got = try_relay();
    if (!got || *got > 0) return got;
    return try_custom(true);
  }
  auto got = try_custom(false);
  if (!got || *got > 0) return got;
  got = try_relay();
  if (!got || *got > 0) return got;
  return try_ip();
}

Result<void, IoError> Transports::rebind() { return ip_.rebind(); }

boost::asio::awaitable<Result<void, IoError>> Transports::readable() {
  // True when at least one IPv4 or IPv6 socket is bound.
  const bool have_ip = !ip_.v4().empty() || !ip_.v6().empty();
  // With IP as the only kind, no task set is needed: wait on IP directly, or fail when nothing is
  // bound at all.
  if (custom_.empty() && !relay_) {
    if (!have_ip) co_return IoError(IoErrorKind::InvalidInput, "no transport to receive from");
    co_return co_await ip_.readable();
  }
  // Each kind waits in a task of its own; the first to be ready ends the
  // wait and the others are stopped. What a relay wait takes it keeps for
  // the next receive, so nothing is lost.
  TaskSet<Result<void, IoError>> waits;
  if (have_ip) waits.spawn(ip_.readable());
  if (relay_) {
    // The relay pointer is taken by value, so the coroutine frame keeps the transport alive while
    // it waits.
    waits.spawn([](std::shared_ptr<RelayTransport> relay) -> boost::asio::awaitable<Result<void, IoError>> {
      co_await relay->readable();
      co_return Result<void, IoError>();
    }(relay_));
  }
  if (!custom_.empty()) {
    waits.spawn([](const std::vector<std::shared_ptr<CustomTransport>>& custom)
                    -> boost::asio::awaitable<Result<void, IoError>> {
      co_await any_custom_readable(custom, 0);
      co_return Result<void, IoError>();
    }(custom_));
  }
  auto first = co_await waits.join_next();
  // An empty result from `join_next` counts as readable. Otherwise the first finished wait's
  // result is returned, which may be an IP error.
  if (!first || !*first) co_return Result<void, IoError>();
  co_return std::move(**first);
}

Result<bool, IoError> Transports::try_send(const Addr& dst, const quic::io::Transmit& transmit) {
  switch (dst.kind()) {
    case Addr::Kind::Ip: {
      // Copied so the destination comes from `dst` without changing the caller's transmit.
      quic::io::Transmit t = transmit;
      t.destination = *dst.as_ip();
      return ip_.try_send(t);
    }
    case Addr::Kind::Custom: {
      for (auto& c : custom_) {
        // A serving transport that returns false lets the next serving one try. If none serves or
        // all return false, control falls to the warning and error below.
        if (!c->serves(*dst.as_custom())) continue;
        auto sent = c->try_send(*dst.as_custom(), transmit);
        if (!sent || *sent) return sent;
      }
      break;
    }
    case Addr::Kind::Relay:
      if (relay_) return relay_->try_send(*dst.as_relay(), transmit);
      break;
  }
  VARN_WARN(kTransportsTarget, "no valid transport available",
            {"src", transmit.source ? transmit.source->to_string() : std::string("none")}, {"dst", dst.to_string()});
  return IoError(IoErrorKind::Other, "no valid transport available");
}

boost::asio::awaitable<Result<void, IoError>> Transports::send(const Addr& dst, const quic::io::Transmit& transmit) {
  if (const SocketAddr* ip = dst.as_ip()) {
    // Picks the socket by destination and source, then waits on that socket's own send with a
    // batch of one.
    auto socket = ip_.sender_for(*ip, transmit.source);
    if (!socket) co_return IoError(IoErrorKind::Other, "no valid transport available");
    quic::io::Transmit t = transmit;
    t.destination = *ip;
    auto sent = co_await socket->send(std::span(&t, 1));
    if (!sent) co_return std::move(sent).error();
    co_return Result<void, IoError>();
  }
  if (const RelayPath* path = dst.as_relay(); path != nullptr && relay_) {
    co_return co_await relay_->send(*path, transmit);
  }
  // Custom addresses, and relay addresses without a relay transport, go through `try_send`. A
  // false becomes WouldBlock "transport pending".
  auto sent = try_send(dst, transmit);
  if (!sent) co_return std::move(sent).error();
  if (!*sent) co_return IoError(IoErrorKind::WouldBlock, "transport pending");
  co_return Result<void, IoError>();
}

Result<SocketAddr, IoError> Transports::quic_local_addr() const {
  // IPv6 is preferred: with both families bound, the first IPv6 socket's address wins.
  if (!ip_.v6().empty()) return ip_.v6().front().local_addr.value();
  if (!ip_.v4().empty()) return ip_.v4().front().local_addr.value();
  if (!custom_.empty() || relay_) return kPlaceholderLocalAddr;
  return IoError(IoErrorKind::AddrNotAvailable, "no valid address available");
}

std::size_t Transports::max_transmit_segments() const {
  // Empty when there is no IP transport. The relay is not counted: IP 10 with customs 1 and 4
  // gives 1.
  std::optional<std::size_t> smallest = ip_.max_transmit_segments();
  for (const auto& c : custom_) {
    const std::size_t n = c->max_transmit_segments();
    smallest = smallest ? std::min(*smallest, n) : n;
  }
  return smallest.value_or(1);
}

}  // namespace varn::transports
