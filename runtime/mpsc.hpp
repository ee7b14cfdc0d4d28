// Bounded multi-producer, single-consumer channels: the inboxes of actors.
//
// `mpsc::channel<T>(capacity)` makes a `Sender` (copyable; every copy counts
// as a sender) and a `Receiver` (move-only). Invariants:
//
//   - at most `capacity` messages are buffered; `send` waits while the buffer
//     is full (backpressure), `try_send` fails at once with `Full`;
//   - messages from one sender arrive in the order it sent them;
//   - nothing buffered is ever lost: after `close()` (from either side) or
//     once the last sender is gone, the receiver still receives every
//     buffered message, and only then learns of closure (`recv` yields
//     nullopt, `try_recv` fails with `Closed`);
//   - sends fail with `Closed` after `close()` or once the receiver is gone;
//     destroying the receiver destroys what it left unread.
//
// A stopping actor hands its unread inbox to its successor by moving the
// Receiver. `try_send` takes the message by rvalue reference and moves from
// it only when it is accepted, so a caller can keep or log a refused message.
// All operations are thread-safe; `send` and `recv` must run inside a task.
// Capacity is a named constant of the caller and at least 1.
//
// In a select, `on::recv(receiver)` is ready when a message or the closure is
// there to be received, and yields what `recv` would.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel_error.hpp"
#include "runtime/result.hpp"
#include "runtime/waiter.hpp"

namespace varn::mpsc {

namespace detail {

template <class T>
struct Core {
  explicit Core(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> buffer;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  varn::detail::WaitList receivers;  // the receiver, and selects on it
  varn::detail::WaitList blocked_senders;

  bool recv_ready_locked() const { return !buffer.empty() || closed || senders == 0; }

  // Outer nullopt: nothing to receive yet. Inner nullopt: closed and drained.
  std::optional<std::optional<T>> poll_recv_locked() {
    std::optional<std::optional<T>> out;
    if (!buffer.empty()) {
      out.emplace(std::move(buffer.front()));
      buffer.pop_front();
      blocked_senders.wake_one();
    } else if (closed || senders == 0) {
      out.emplace();
    }
    return out;
  }

  void close_locked() {
    closed = true;
    receivers.wake_all();
    blocked_senders.wake_all();
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class RecvBranch;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room, then buffers `value`. Fails with `Closed` (dropping the
  // value) when the channel is closed or its receiver is gone.
  boost::asio::awaitable<Result<void, ChannelError>> send(T value) const {
    return send_on(core_, std::move(value));
  }

  // Buffers the value at once, or fails with `Full` or `Closed` leaving
  // `value` untouched.
  Result<void, ChannelError> try_send(T&& value) const {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return fail(ChannelError(ChannelErrorKind::Closed));
    if (core_->buffer.size() >= core_->capacity) return fail(ChannelError(ChannelErrorKind::Full));
    core_->buffer.push_back(std::move(value));
    core_->receivers.wake_all();
    return {};
  }

  // Closes the channel for every sender; the receiver drains what is buffered.
  void close() const {
    std::lock_guard lock(core_->mutex);
    core_->close_locked();
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return core_->closed;
  }

  std::size_t capacity() const { return core_->capacity; }

  bool same_channel(const Sender& other) const { return core_ == other.core_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      if (--core_->senders == 0) core_->receivers.wake_all();
    }
    core_.reset();
  }

  static boost::asio::awaitable<Result<void, ChannelError>> send_on(
      std::shared_ptr<detail::Core<T>> core, T value) {
    varn::detail::CachedWaiter waiter;
    for (;;) {
      varn::detail::WaitRegistration registration;
      {
        std::lock_guard lock(core->mutex);
        if (core->closed) co_return fail(ChannelError(ChannelErrorKind::Closed));
        if (core->buffer.size() < core->capacity) {
          core->buffer.push_back(std::move(value));
          core->receivers.wake_all();
          co_return Result<void, ChannelError>();
        }
        registration =
            varn::detail::register_waiter(core, core->mutex, core->blocked_senders, waiter.get());
      }
      co_await waiter->wait();
    }
  }

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next message; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() { return recv_on(core_); }

  // The next message at once, or `Empty` (senders remain) or `Closed`
  // (closed and drained).
  Result<T, ChannelError> try_recv() {
    std::lock_guard lock(core_->mutex);
    auto polled = core_->poll_recv_locked();
    if (!polled) return fail(ChannelError(ChannelErrorKind::Empty));
    if (!*polled) return fail(ChannelError(ChannelErrorKind::Closed));
    return std::move(**polled);
  }

  // Refuses further sends; what is buffered can still be received.
  void close() {
    std::lock_guard lock(core_->mutex);
    core_->close_locked();
  }

  // Messages buffered now.
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->buffer.size();
  }

  std::size_t capacity() const { return core_->capacity; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend class RecvBranch<T>;

  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    std::deque<T> unread;  // destroyed outside the lock
    {
      std::lock_guard lock(core_->mutex);
      unread.swap(core_->buffer);
      core_->close_locked();
    }
    core_.reset();
  }

  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::Core<T>> core) {
    varn::detail::CachedWaiter waiter;
    for (;;) {
      varn::detail::WaitRegistration registration;
      {
        std::lock_guard lock(core->mutex);
        if (auto polled = core->poll_recv_locked()) co_return std::move(*polled);
        registration = varn::detail::register_waiter(core, core->mutex, core->receivers, waiter.get());
      }
      co_await waiter->wait();
    }
  }

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) {
    std::fputs("varn::mpsc::channel: capacity must be at least 1\n", stderr);
    std::abort();
  }
  auto core = std::make_shared<detail::Core<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// The select branch of `on::recv`.
template <class T>
class RecvBranch {
 public:
  using Output = std::optional<T>;
  explicit RecvBranch(Receiver<T>& receiver) : core_(receiver.core_) {}

  std::optional<Output> poll() {
    std::lock_guard lock(core_->mutex);
    return core_->poll_recv_locked();
  }
  template <class Executor>
  varn::detail::WaitRegistration arm(const std::shared_ptr<varn::detail::Waiter>& waiter,
                                     const Executor&) {
    std::lock_guard lock(core_->mutex);
    return varn::detail::arm_branch(core_, core_->mutex, core_->receivers, waiter,
                                    core_->recv_ready_locked());
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

}  // namespace varn::mpsc

namespace varn::on {

template <class T>
mpsc::RecvBranch<T> recv(mpsc::Receiver<T>& receiver) {
  return mpsc::RecvBranch<T>(receiver);
}

}  // namespace varn::on
