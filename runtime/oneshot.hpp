// One-shot channels: a single value from one sender to one receiver, the
// way replies travel back to whoever asked an actor.
//
// `oneshot::channel<T>()` makes a move-only `Sender` and `Receiver`.
//   - `send` delivers the value and spends the sender; it fails with
//     `Closed` (dropping the value) when the receiver is gone or the sender
//     was already spent.
//   - `recv` waits for the value; it fails with `Closed` when the sender was
//     destroyed without sending, or the value was already received.
//   - `try_recv` fails with `Empty` while the sender may still send.
// Thread-safe; `recv` must run inside a task. For a reply that carries no
// data use an empty struct for T.
//
// In a select, `on::reply(receiver)` is ready when `recv` would complete.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel_error.hpp"
#include "runtime/result.hpp"
#include "runtime/waiter.hpp"

namespace varn::oneshot {

namespace detail {

template <class T>
struct Core {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  varn::detail::WaitList waiters;

  bool ready_locked() const { return value.has_value() || !sender_alive; }

  // Nullopt while the value may still come.
  std::optional<Result<T, ChannelError>> poll_locked() {
    if (value) {
      Result<T, ChannelError> out(std::move(*value));
      value.reset();
      return out;
    }
    if (!sender_alive) return Result<T, ChannelError>(fail(ChannelError(ChannelErrorKind::Closed)));
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class ReplyBranch;

template <class T>
class Sender {
 public:
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { release(); }

  Result<void, ChannelError> send(T value) {
    if (!core_) return fail(ChannelError(ChannelErrorKind::Closed));
    auto core = std::move(core_);
    std::lock_guard lock(core->mutex);
    core->sender_alive = false;
    if (!core->receiver_alive) return fail(ChannelError(ChannelErrorKind::Closed));
    core->value.emplace(std::move(value));
    core->waiters.wake_all();
    return {};
  }

  // The receiver is gone (or this sender is spent): a reply would be dropped.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->sender_alive = false;
      core_->waiters.wake_all();
    }
    core_.reset();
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

  boost::asio::awaitable<Result<T, ChannelError>> recv() { return recv_on(core_); }

  Result<T, ChannelError> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (auto polled = core_->poll_locked()) return std::move(*polled);
    return fail(ChannelError(ChannelErrorKind::Empty));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  friend class ReplyBranch<T>;

  explicit Receiver(std::shared_ptr<detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    std::optional<T> unread;  // destroyed outside the lock
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      unread.swap(core_->value);
    }
    core_.reset();
  }

  static boost::asio::awaitable<Result<T, ChannelError>> recv_on(
      std::shared_ptr<detail::Core<T>> core) {
    varn::detail::CachedWaiter waiter;
    for (;;) {
      varn::detail::WaitRegistration registration;
      {
        std::lock_guard lock(core->mutex);
        if (auto polled = core->poll_locked()) co_return std::move(*polled);
        registration = varn::detail::register_waiter(core, core->mutex, core->waiters, waiter.get());
      }
      co_await waiter->wait();
    }
  }

  std::shared_ptr<detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto core = std::make_shared<detail::Core<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

// The select branch of `on::reply`.
template <class T>
class ReplyBranch {
 public:
  using Output = Result<T, ChannelError>;
  explicit ReplyBranch(Receiver<T>& receiver) : core_(receiver.core_) {}

  std::optional<Output> poll() {
    std::lock_guard lock(core_->mutex);
    return core_->poll_locked();
  }
  template <class Executor>
  varn::detail::WaitRegistration arm(const std::shared_ptr<varn::detail::Waiter>& waiter,
                                     const Executor&) {
    std::lock_guard lock(core_->mutex);
    return varn::detail::arm_branch(core_, core_->mutex, core_->waiters, waiter,
                                    core_->ready_locked());
  }

 private:
  std::shared_ptr<detail::Core<T>> core_;
};

}  // namespace varn::oneshot

namespace varn::on {

template <class T>
oneshot::ReplyBranch<T> reply(oneshot::Receiver<T>& receiver) {
  return oneshot::ReplyBranch<T>(receiver);
}

}  // namespace varn::on
