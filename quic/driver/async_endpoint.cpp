/*
 * Runs a core QUIC endpoint on an executor with two coroutines that share one Shared state guarded
 * by one mutex. The receiver reads batches of datagrams from the socket and feeds them to the
 * endpoint. The sender fires timers, drains outgoing packets into batches, sends them and calls
 * dispatch_locked, which turns endpoint and connection events into slot records, the accept queue
 * and waiter wakes. API calls change the core under the mutex and kick the sender so its next
 * round picks up their effects. A socket receive failure marks everything failed and wakes every
 * waiter, and the sender stops on its next round.
 */
#include "quic/driver/async_endpoint.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "quic/driver/driver_shared.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"

namespace varn::quic {

namespace asio = boost::asio;

namespace driver {

// Converts the socket layer's address to the core's. An IPv4 address carries its four octets;
// anything else passes through as raw IPv6 bytes.
NetAddress to_net(const SocketAddr& addr) {
  if (addr.is_v4()) return NetAddress::v4(addr.ip().v4_octets(), addr.port());
  return NetAddress::v6(addr.ip().raw(), addr.port());
}

SocketAddr to_socket_addr(const NetAddress& addr) {
  if (addr.is_v4()) {
    const auto& ip = addr.ip();
    return SocketAddr(IpAddr::v4({ip[0], ip[1], ip[2], ip[3]}), addr.port());
  }
  return SocketAddr(IpAddr::v6(addr.ip()), addr.port());
}

Shared::Shared(Endpoint ep, std::unique_ptr<io::DatagramSocket> s)
    : endpoint(std::move(ep)), socket(std::move(s)), epoch_(varn::Clock::now()) {
  // If the socket cannot report its address, local stays default-constructed, and that is what the
  // core sees as its local path address.
  if (auto addr = socket->local_addr()) local = *addr;
  local_net = to_net(local);
}

// Returns the time since construction as a core Instant, clamped so it never goes backwards: a
// reading of 5 ms after an earlier 7 ms returns 7 ms again.
Instant Shared::now_locked() {
  const auto elapsed = varn::Clock::now() - epoch_;
  const Instant now = Instant::from_nanoseconds(
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  last_now_ = std::max(last_now_, now);
  return last_now_;
}

void Shared::dispatch_locked() {
  // Endpoint notices come first, so a slot exists before its connection's events are read below,
  // and a removed slot is already erased before that loop.
  while (auto notice = endpoint.poll_event()) {
    if (auto* in = std::get_if<endpoint_notice::IncomingConnection>(&*notice)) {
      // A connection arriving after close is closed at once with the refused code, yet its slot is
      // still made so the later removal notice finds it.
      if (closed) {
        if (auto* c = endpoint.connection(in->handle)) c->close(now_locked(), kRefusedCode, "endpoint closed");
      }
      slots.emplace(in->handle, std::make_shared<ConnectionSlot>(in->handle, true));
    } else if (auto* removed = std::get_if<endpoint_notice::ConnectionRemoved>(&*notice)) {
      auto it = slots.find(removed->handle);
      if (it != slots.end()) {
        auto& slot = *it->second;
        slot.gone = true;
        if (!slot.reason) slot.reason = removed->reason;
        slot.waiters.wake_all();
        // Erasing drops the map's reference; handles that still hold the slot see gone and the
        // reason.
        slots.erase(it);
      }
      // Each removal may leave the endpoint idle, so wait_idle is woken to recheck the count.
      idle_waiters.wake_all();
    }
  }
  for (auto& entry : slots) {
    // Not a structured binding: clang 14 cannot capture one in the lambda.
    const std::uint64_t handle = entry.first;
    Connection* c = endpoint.connection(handle);
    if (c == nullptr) continue;
    ConnectionSlot& slot = *entry.second;
    bool any = false;
    // Drains every pending event of the connection before a single wake, so woken tasks see all of
    // them.
    while (auto ev = c->poll_event()) {
      any = true;
      // Bit 0x2 of a QUIC stream id marks a unidirectional stream, so ids 2 and 3 go to
      // incoming_uni while 0 and 1 go to incoming_bi.
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Connected>) {
              slot.connected = true;
              // Only server-side connections are queued for accept. When the queue already holds
              // kAcceptBacklog handles, or the endpoint is closed, the connection is closed with
              // the refused code instead.
              if (slot.incoming) {
                if (accept_queue.size() < kAcceptBacklog && !closed) {
                  accept_queue.push_back(handle);
                  accept_waiters.wake_one();
                } else {
                  VARN_WARN("varn::quic", "accept backlog full: refusing a connection");
                  c->close(now_locked(), kRefusedCode, "accept backlog full");
                }
              }
            } else if constexpr (std::is_same_v<E, event::StreamOpened>) {
              ((e.stream_id & 0x2) != 0 ? slot.incoming_uni : slot.incoming_bi).push_back(e.stream_id);
            } else if constexpr (std::is_same_v<E, event::StreamReset>) {
              // Codes are kept per stream id so a later refused read or write can report the
              // peer's code.
              slot.reset_codes[e.stream_id] = e.error_code;
            } else if constexpr (std::is_same_v<E, event::StreamStopped>) {
              slot.stopped_codes[e.stream_id] = e.error_code;
            } else if constexpr (std::is_same_v<E, event::StreamFinished>) {
              slot.finished.insert(e.stream_id);
            } else if constexpr (std::is_same_v<E, event::ConnectionClosed>) {
              // The first reason wins; the removal notice does not replace it either.
              if (!slot.reason) slot.reason = e.reason;
            } else if constexpr (std::is_same_v<E, event::NewToken>) {
              slot.token = std::move(e.token);
            }
          },
          *ev);
    }
    if (any) slot.waiters.wake_all();
  }
}

// Marks the endpoint failed and closed and every slot gone, then wakes all waiters so each blocked
// task sees the end; the slots stay in the map.
void Shared::fail_locked() {
  failed = true;
  closed = true;
  for (auto& [handle, slot] : slots) {
    slot->gone = true;
    slot->waiters.wake_all();
  }
  accept_waiters.wake_all();
  idle_waiters.wake_all();
}

namespace {

// Splits a core transmit into socket transmits of at most `max_segments`
// datagrams each.
void append_transmits(std::vector<io::Transmit>& out, const Transmit& t, std::span<const std::uint8_t> bytes,
                      std::size_t max_segments) {
  io::Transmit base;
  base.destination = to_socket_addr(t.path.remote);
  const SocketAddr source = to_socket_addr(t.path.local);
  // The source is set only for a specific local IP; an unspecified one leaves base.source unset.
  if (!source.ip().is_unspecified()) base.source = source.ip();
  base.ecn = t.ecn;
  // A zero segment size or a single segment goes out as one plain datagram.
  if (t.segment_size == 0 || t.size <= t.segment_size) {
    base.contents = bytes.first(t.size);
    out.push_back(base);
    return;
  }
  // Example: 3600 bytes in 1200-byte segments with max_segments 2 gives a chunk of 2400. That
  // makes one part of two segments, then one 1200-byte part whose segment_size is 0 because it
  // holds a single datagram. A max_segments of 0 counts as 1.
  const std::size_t chunk = t.segment_size * std::max<std::size_t>(max_segments, 1);
  for (std::size_t offset = 0; offset < t.size; offset += chunk) {
    io::Transmit part = base;
    part.contents = bytes.subspan(offset, std::min(chunk, t.size - offset));
    part.segment_size = part.contents.size() > t.segment_size ? t.segment_size : 0;
    out.push_back(part);
  }
}

asio::awaitable<void> send_batch(Shared& s, std::vector<io::Transmit>& batch) {
  std::size_t next = 0;
  while (next < batch.size()) {
    std::span<const io::Transmit> rest(batch.data() + next, batch.size() - next);
    // The socket may send only a prefix of the batch; next advances by the count it reports.
    auto sent = co_await s.socket->send(rest);
    if (sent) {
      next += *sent;
    } else {
      // The kernel refused this one datagram (an unreachable route, a
      // message too large): QUIC treats it as lost and goes on.
      VARN_DEBUG("varn::quic", "send failed", {"error", sent.error().to_string()});
      ++next;
    }
  }
  // The batch's contents point into the sender's buffers, which the next round overwrites, so it
  // must be emptied here.
  batch.clear();
}

asio::awaitable<void> run_sender(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  // Read once; it bounds how many segments one socket transmit may carry.
  const std::size_t max_segments = s.socket->max_transmit_segments();
  // One block, left unwritten: its pages cost nothing until a datagram that
  // large is built in them, and a short-lived endpoint starts quickly.
  auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kSendBatch * io::kMaxCoalescedBytes);
  // Each poll_transmit fills its own buffer, and the batch points into those buffers until
  // send_batch clears it, so one round builds at most kSendBatch transmits.
  std::vector<std::span<std::uint8_t>> buffers;
  for (std::size_t i = 0; i < kSendBatch; ++i) buffers.emplace_back(block.get() + i * io::kMaxCoalescedBytes, io::kMaxCoalescedBytes);
  std::vector<io::Transmit> batch;
  batch.reserve(kSendBatch * 4);
  auto executor = co_await asio::this_coro::executor;
  varn::detail::WakeTimer timer(executor);
  auto waiter = std::make_shared<varn::detail::Waiter>();

  for (;;) {
    Instant next;
    std::size_t filled = 0;
    {
      std::lock_guard lock(s.mutex);
      // Setting sender_stopped and waking the round waiters lets wait_for_sender_round return
      // instead of waiting for a round that will never come.
      if (s.failed) {
        s.sender_stopped = true;
        s.round_waiters.wake_all();
        co_return;
      }
      const Instant now = s.now_locked();
      // kicked is cleared before polling, so a kick made after this round releases the lock is
      // still set when the idle check below runs.
      s.kicked = false;
      // Due timers fire before packets are built, so whatever they queue is sent in this round.
      if (s.endpoint.next_timeout() <= now) s.endpoint.on_timeout(now);
      while (filled < kSendBatch) {
        auto& buffer = buffers[filled];
        auto t = s.endpoint.poll_transmit(now, MutableByteSpan(buffer.data(), buffer.size()));
        if (!t) break;
        append_transmits(batch, *t, std::span<const std::uint8_t>(buffer.data(), t->size), max_segments);
        ++filled;
      }
      // Dispatch runs every round, so events from received datagrams and API calls reach the slots
      // and their waiters.
      s.dispatch_locked();
      next = s.endpoint.next_timeout();
      ++s.sender_rounds;
      s.round_waiters.wake_all();
    }
    // After a send the loop goes on without sleeping, since more packets than kSendBatch may be
    // pending.
    if (!batch.empty()) {
      co_await send_batch(s, batch);
      continue;
    }

    varn::detail::WaitRegistration registration;
    {
      std::lock_guard lock(s.mutex);
      // A kick that came while sending means new work, so the loop runs again rather than
      // sleeping.
      if (s.kicked) continue;
      registration = varn::detail::register_waiter(shared, s.mutex, s.sender, waiter);
    }
    // With no timeout pending the task sleeps until a kick; otherwise the timer wakes the same
    // waiter at the next deadline.
    if (!next.is_infinite()) timer.arm(s.to_clock(next), waiter);
    co_await waiter->wait();
    timer.cancel();
  }
}

// Kicks the sender and waits until it has gathered transmits once more.
// Called with `lock` held on s.mutex; holds it again on return.
asio::awaitable<void> wait_for_sender_round(const std::shared_ptr<Shared>& shared,
                                            std::unique_lock<std::mutex>& lock,
                                            const std::shared_ptr<varn::detail::Waiter>& waiter) {
  Shared& s = *shared;
  // Any change of sender_rounds means a round finished since this call: with the count at 41 when
  // recorded, the sender's increment to 42 ends the wait.
  const std::uint64_t round = s.sender_rounds;
  s.kick_locked();
  for (;;) {
    if (s.sender_rounds != round || s.sender_stopped || s.failed) co_return;
    varn::detail::WaitRegistration registration =
        varn::detail::register_waiter(shared, s.mutex, s.round_waiters, waiter);
    // The mutex is released while waiting so the sender can take it and run its round.
    lock.unlock();
    co_await waiter->wait();
    // The registration is dropped before the mutex is locked again.
    registration.reset();
    lock.lock();
  }
}

asio::awaitable<void> run_receiver(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  auto waiter = std::make_shared<varn::detail::Waiter>();
  // As the sender's: one unwritten block.
  auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(kRecvBatch * io::kMaxCoalescedBytes);
  std::vector<std::span<std::uint8_t>> buffers;
  for (std::size_t i = 0; i < kRecvBatch; ++i) {
    buffers.emplace_back(storage.get() + i * io::kMaxCoalescedBytes, io::kMaxCoalescedBytes);
  }
  std::vector<io::RecvMeta> metas(kRecvBatch);
  const std::span<const std::span<std::uint8_t>> buffer_view(buffers.data(), buffers.size());
  const std::span<io::RecvMeta> meta_view(metas.data(), metas.size());

  for (;;) {
    // Receives outside the lock; each meta describes what landed in the buffer with the same
    // index.
    auto received = co_await s.socket->recv(buffer_view, meta_view);
    std::unique_lock lock(s.mutex);
    // A receive error is final: the endpoint fails and every task blocked on it is woken.
    if (!received) {
      VARN_ERROR("varn::quic", "socket receive failed; the endpoint stops",
                 {"error", received.error().to_string()});
      s.fail_locked();
      co_return;
    }
    const Instant now = s.now_locked();
    for (std::size_t i = 0; i < *received; ++i) {
      const io::RecvMeta& meta = metas[i];
      // Every datagram is tied to the socket's single local address and the address it came from.
      const PathAddress path{s.local_net, to_net(meta.source)};
      // A coalesced receive is split at stride: a len of 2500 with stride 1200 yields 1200, 1200
      // and 100 bytes, and a stride of 0 means one datagram of len bytes.
      const std::size_t stride = meta.stride == 0 ? meta.len : meta.stride;
      for (std::size_t offset = 0; offset < meta.len; offset += stride) {
        const std::size_t size = std::min(stride, meta.len - offset);
        s.endpoint.handle_datagram(now, path, meta.ecn, MutableByteSpan(buffers[i].data() + offset, size));
      }
    }
    // What the batch made due at once (the connections acknowledge every
    // second ack-eliciting packet at once) goes out before the next batch is
    // read: otherwise this loop, never short of datagrams in a bulk
    // transfer, keeps the sender from the lock and one acknowledgment
    // covers hundreds of packets.
    if (s.endpoint.next_timeout() <= s.now_locked()) {
      co_await wait_for_sender_round(shared, lock, waiter);
    } else {
      // Otherwise the receiver only kicks the sender and goes on reading.
      s.kick_locked();
    }
  }
}

}  // namespace

// Runs when the last handle sharing this ref goes away: an open connection is closed with code 0
// and an empty reason, and the kick gets the close sent.
ConnectionRef::~ConnectionRef() {
  std::lock_guard lock(shared->mutex);
  if (Connection* c = connection_locked(); c != nullptr && !c->is_closed()) {
    c->close(shared->now_locked(), 0, "");
    shared->kick_locked();
  }
}

DriverError ConnectionRef::closed_error_locked() {
  // A failed endpoint with no recorded reason reports EndpointClosed; otherwise the reason is
  // fetched from the core once and cached in the slot.
  if (shared->failed && !slot->reason) return DriverError(DriverErrorKind::EndpointClosed);
  if (!slot->reason) {
    if (Connection* c = connection_locked()) slot->reason = c->close_reason();
  }
  return DriverError::closed(slot->reason);
}

}  // namespace driver

using driver::ConnectionRef;
using driver::ConnectionSlot;
using driver::Shared;

AsyncEndpoint AsyncEndpoint::start(const asio::any_io_executor& executor, AsyncEndpointConfig config) {
  // Both tasks get their own copy of the shared-state pointer, and the core keeps the spawned
  // tasks.
  auto shared = std::make_shared<Shared>(Endpoint(std::move(config.endpoint)), std::move(config.socket));
  auto core = std::make_shared<driver::EndpointCore>();
  core->shared = shared;
  core->sender = spawn(executor, driver::run_sender(shared));
  core->receiver = spawn(executor, driver::run_receiver(shared));
  return AsyncEndpoint(std::move(core));
}

Result<PendingConnection, DriverError> AsyncEndpoint::start_connect(ClientParams params) {
  Shared& s = *core_->shared;
  std::shared_ptr<ConnectionSlot> slot;
  {
    std::lock_guard lock(s.mutex);
    // Checked under the same mutex that close() takes, so no connection starts once the endpoint
    // is closed.
    if (s.closed) return fail(DriverError(DriverErrorKind::EndpointClosed));
    ConnectParams p{.tls = std::move(params.tls),
                    .server_name = std::move(params.server_name),
                    .path = PathAddress{s.local_net, driver::to_net(params.remote)},
                    .transport = std::move(params.transport),
                    .token = std::move(params.token),
                    .entropy = nullptr,
                    .connection_ids = nullptr,
                    .handle = 0};
    auto handle = s.endpoint.connect(s.now_locked(), std::move(p));
    if (!handle) return fail(DriverError(DriverErrorKind::InvalidConfig).caused_by(AnyError(handle.error())));
    // The slot is registered before the lock is released, so dispatch finds it for the
    // connection's first events; the kick gets the first handshake packet out.
    slot = std::make_shared<ConnectionSlot>(*handle, false);
    s.slots.emplace(*handle, slot);
    s.kick_locked();
  }
  return PendingConnection(std::make_shared<ConnectionRef>(core_, slot));
}

// Consumes the pending connection. It succeeds once dispatch marks the slot connected and fails
// with the close error if the slot ends or the endpoint fails first.
asio::awaitable<Result<AsyncConnection, DriverError>> PendingConnection::wait() && {
  auto ref = std::move(ref_);
  Shared& s = *ref->shared;
  auto& slot = ref->slot;
  auto ready = co_await driver::wait_on<bool>(*ref, [&]() -> std::optional<bool> {
    if (slot->connected) return true;
    if (slot->ended() || s.failed) return false;
    return std::nullopt;
  });
  if (!ready) {
    // The lock is taken again because closed_error_locked reads the slot and the core under the
    // mutex.
    std::lock_guard lock(s.mutex);
    co_return fail(ref->closed_error_locked());
  }
  co_return AsyncConnection(std::move(ref));
}

asio::awaitable<Result<AsyncConnection, DriverError>> AsyncEndpoint::connect(ClientParams params) {
  auto pending = start_connect(std::move(params));
  if (!pending) co_return fail(std::move(pending).error());
  co_return co_await std::move(*pending).wait();
}

asio::awaitable<Result<AsyncConnection, DriverError>> AsyncEndpoint::accept() {
  Shared& s = *core_->shared;
  auto waiter = std::make_shared<varn::detail::Waiter>();
  for (;;) {
    varn::detail::WaitRegistration registration;
    {
      std::lock_guard lock(s.mutex);
      // Queued handles are drained before closed is checked, though close() also empties the
      // queue.
      while (!s.accept_queue.empty()) {
        const std::uint64_t handle = s.accept_queue.front();
        s.accept_queue.pop_front();
        auto it = s.slots.find(handle);
        if (it == s.slots.end()) continue;  // gone before anyone took it
        auto ref = std::make_shared<ConnectionRef>(core_, it->second);
        co_return AsyncConnection(std::move(ref));
      }
      if (s.closed) co_return fail(DriverError(DriverErrorKind::EndpointClosed));
      // Registered under the lock, so a push and wake_one made between the check and the wait is
      // not missed.
      registration = varn::detail::register_waiter(core_->shared, s.mutex, s.accept_waiters, waiter);
    }
    co_await waiter->wait();
  }
}

// Marks the endpoint closed first, so dispatch refuses connections that arrive later. It then
// closes every open connection with the given code, drops handles still waiting in the accept
// queue, and wakes accept() so it reports EndpointClosed.
void AsyncEndpoint::close(std::uint64_t error_code, std::string_view reason) {
  Shared& s = *core_->shared;
  std::lock_guard lock(s.mutex);
  s.closed = true;
  const Instant now = s.now_locked();
  for (auto& [handle, slot] : s.slots) {
    if (Connection* c = s.endpoint.connection(handle); c != nullptr && !c->is_closed()) {
      c->close(now, error_code, reason);
    }
  }
  s.accept_queue.clear();
  s.accept_waiters.wake_all();
  s.kick_locked();
}

// Returns once the core holds no connections or the endpoint has failed; each removal wakes it to
// recheck.
asio::awaitable<void> AsyncEndpoint::wait_idle() {
  Shared& s = *core_->shared;
  auto waiter = std::make_shared<varn::detail::Waiter>();
  for (;;) {
    varn::detail::WaitRegistration registration;
    {
      std::lock_guard lock(s.mutex);
      if (s.endpoint.connection_count() == 0 || s.failed) co_return;
      registration = varn::detail::register_waiter(core_->shared, s.mutex, s.idle_waiters, waiter);
    }
    co_await waiter->wait();
  }
}

// Read without the lock; local is set in the Shared constructor.
SocketAddr AsyncEndpoint::local_addr() const { return core_->shared->local; }

EndpointStats AsyncEndpoint::stats() const {
  std::lock_guard lock(core_->shared->mutex);
  return core_->shared->endpoint.stats();
}

std::size_t AsyncEndpoint::connection_count() const {
  std::lock_guard lock(core_->shared->mutex);
  return core_->shared->endpoint.connection_count();
}

}  // namespace varn::quic
