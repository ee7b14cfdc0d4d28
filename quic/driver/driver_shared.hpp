// The state an AsyncEndpoint's tasks and handles share, and the helpers
// they all use. Internal to the driver.
//
// Everything in Shared is guarded by Shared::mutex, including each
// ConnectionSlot's fields. A slot outlives its connection: handles keep it
// to learn why the connection ended after the endpoint dropped it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quic/driver/async_endpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/waiter.hpp"

namespace varn::quic::driver {

// Connections whose handshake completed but that no accept() took yet;
// beyond this many, new ones are refused.
inline constexpr std::size_t kAcceptBacklog = 64;
// Transmits gathered under one lock before the socket sends them.
inline constexpr std::size_t kSendBatch = 16;
// Receive buffers filled by one socket call.
inline constexpr std::size_t kRecvBatch = 16;
// Application error code for connections refused by a full accept backlog
// or a closed endpoint.
inline constexpr std::uint64_t kRefusedCode = 0;

struct ConnectionSlot {
  explicit ConnectionSlot(std::uint64_t h, bool in) : handle(h), incoming(in) {}

  const std::uint64_t handle;
  const bool incoming;
  varn::detail::WaitList waiters;
  std::deque<std::uint64_t> incoming_bi;
  std::deque<std::uint64_t> incoming_uni;
  bool connected = false;
  bool gone = false;  // the endpoint dropped the connection
  std::optional<CloseReason> reason;
  std::optional<std::vector<std::uint8_t>> token;
  std::map<std::uint64_t, std::uint64_t> reset_codes;    // peer RESET_STREAM
  std::map<std::uint64_t, std::uint64_t> stopped_codes;  // peer STOP_SENDING
  std::set<std::uint64_t> finished;                      // all acknowledged

  bool ended() const { return gone || reason.has_value(); }
};

struct Shared {
  Shared(Endpoint ep, std::unique_ptr<io::DatagramSocket> s);

  std::mutex mutex;
  Endpoint endpoint;
  std::unique_ptr<io::DatagramSocket> socket;
  SocketAddr local;
  NetAddress local_net;

  std::unordered_map<std::uint64_t, std::shared_ptr<ConnectionSlot>> slots;
  std::deque<std::uint64_t> accept_queue;
  varn::detail::WaitList accept_waiters;
  varn::detail::WaitList idle_waiters;
  bool closed = false;
  // Set when the socket failed: nothing moves any more.
  bool failed = false;

  // The sender runs when kicked or when the endpoint's deadline comes.
  bool kicked = false;
  varn::detail::WaitList sender;
  // Rounds in which the sender gathered what the endpoint had to send, and
  // whether it has stopped for good. The receiver waits for the next round
  // when what it handled made something due at once (an acknowledgment), so
  // a long run of received datagrams is not acknowledged only at its end.
  std::uint64_t sender_rounds = 0;
  bool sender_stopped = false;
  varn::detail::WaitList round_waiters;

  // The endpoint's clock, read from the runtime clock: never earlier than
  // any reading before it.
  Instant now_locked();
  // The runtime-clock time of an endpoint instant.
  varn::Instant to_clock(Instant at) const {
    return epoch_ + std::chrono::nanoseconds(at.nanoseconds_since_epoch());
  }
  void kick_locked() {
    kicked = true;
    sender.wake_all();
  }
  // Hands out the endpoint's and connections' events: new and removed
  // connections, accepted ones, stream openings, closes; wakes the waiters
  // of every connection that had any.
  void dispatch_locked();
  // Marks every connection ended and wakes everyone (socket failure).
  void fail_locked();

 private:
  varn::Instant epoch_;
  Instant last_now_;
};

struct EndpointCore {
  std::shared_ptr<Shared> shared;
  JoinHandle<void> sender;
  JoinHandle<void> receiver;
};

struct ConnectionRef {
  ConnectionRef(std::shared_ptr<EndpointCore> c, std::shared_ptr<ConnectionSlot> s)
      : core(std::move(c)), shared(core->shared), slot(std::move(s)) {}
  ~ConnectionRef();

  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<ConnectionSlot> slot;

  // Under the lock: the connection, or null once the endpoint dropped it.
  Connection* connection_locked() { return shared->endpoint.connection(slot->handle); }
  DriverError closed_error_locked();
};

NetAddress to_net(const SocketAddr& addr);
SocketAddr to_socket_addr(const NetAddress& addr);

// Waits on `slot` until `attempt` (called under the lock) yields a value.
// `attempt` returns std::optional<R>.
template <class R, class F>
boost::asio::awaitable<R> wait_on(ConnectionRef& ref, F attempt) {
  // The common case succeeds at once; a wait borrows a cached waiter, so
  // neither allocates once warmed up.
  {
    std::lock_guard lock(ref.shared->mutex);
    if (std::optional<R> out = attempt()) co_return std::move(*out);
  }
  varn::detail::CachedWaiter waiter;
  for (;;) {
    varn::detail::WaitRegistration registration;
    {
      std::lock_guard lock(ref.shared->mutex);
      if (std::optional<R> out = attempt()) co_return std::move(*out);
      registration = varn::detail::register_waiter(ref.slot, ref.shared->mutex, ref.slot->waiters, waiter.get());
    }
    co_await waiter->wait();
  }
}

}  // namespace varn::quic::driver
