// Observable values: one holder publishes, any number of watchers follow.
//
// `watch::channel<T>(initial)` makes the holder's `Sender` (move-only) and a
// first `Receiver`; more receivers come from `Sender::subscribe()` or by
// copying a receiver (a copy starts with the same notion of what it has
// seen). Every publication bumps a version. Invariants:
//
//   - each receiver notices every publication made after what it last saw:
//     `changed()` completes once per unseen version, though several quick
//     publications may be seen as one change (readers get the latest value);
//   - a receiver learns that the holder is gone (`changed()` fails with
//     `Closed`) only after it has seen the last publication;
//   - `value()` is a copy of the current value, taken under the lock.
//
// Publishing never fails or waits, with or without receivers. Thread-safe;
// `changed()` and `wait_for()` must run inside a task, and the receiver must
// live until they complete.
//
// In a select, `on::changed(receiver)` is ready when `changed()` would
// complete, and yields what it would.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel_error.hpp"
#include "runtime/result.hpp"
#include "runtime/waiter.hpp"

namespace varn::watch {

namespace detail {

template <class T>
struct Core {
  explicit Core(T initial) : value(std::move(initial)) {}

  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  varn::detail::WaitList waiters;

  void publish_locked() {
    ++version;
    waiters.wake_all();
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
class ChangedBranch;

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

  // Publishes a new value.
  void send(T value) const {
    std::lock_guard lock(core_->mutex);
    using std::swap;
    swap(core_->value, value);  // the old value dies with `value`, after the lock
    core_->publish_locked();
  }

  // Changes the value in place with `modify(T&)` under the lock, and
  // publishes the change.
  template <class F>
  void modify(F&& modify) const {
    std::lock_guard lock(core_->mutex);
    std::forward<F>(modify)(core_->value);
    core_->publish_locked();
  }

  // Like `modify`, but publishes only when `modify(T&)` returns true.
  template <class F>
  bool modify_if(F&& modify) const {
    std::lock_guard lock(core_->mutex);
    if (!std::forward<F>(modify)(core_->value)) return false;
    core_->publish_locked();
    return true;
  }

  T value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);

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
  T value() const {
    std::lock_guard lock(core_->mutex);
    return core_->value;
  }

  // A publication this receiver has not seen yet.
  bool has_changed() const {
    std::lock_guard lock(core_->mutex);
    return core_->version != seen_;
  }

  void mark_seen() {
    std::lock_guard lock(core_->mutex);
    seen_ = core_->version;
  }

  bool is_closed() const {
    std::lock_guard lock(core_->mutex);
    return !core_->sender_alive;
  }

  // Waits for an unseen publication and marks it seen; fails with `Closed`
  // when the holder is gone and everything published was seen.
  boost::asio::awaitable<Result<void, ChannelError>> changed() {
    auto core = core_;
    varn::detail::CachedWaiter waiter;
    for (;;) {
      varn::detail::WaitRegistration registration;
      {
        std::lock_guard lock(core->mutex);
        if (auto polled = poll_changed_locked()) co_return std::move(*polled);
        registration = varn::detail::register_waiter(core, core->mutex, core->waiters, waiter.get());
      }
      co_await waiter->wait();
    }
  }

  // Waits until `pred(const T&)` holds for the current value (checked at
  // once, then on every publication) and returns that value, marked seen.
  // Fails with `Closed` when the holder is gone and the last value does not
  // satisfy it.
  template <class Pred>
  boost::asio::awaitable<Result<T, ChannelError>> wait_for(Pred pred) {
    auto core = core_;
    varn::detail::CachedWaiter waiter;
    for (;;) {
      varn::detail::WaitRegistration registration;
      {
        std::lock_guard lock(core->mutex);
        seen_ = core->version;
        if (pred(std::as_const(core->value))) co_return core->value;
        if (!core->sender_alive) co_return fail(ChannelError(ChannelErrorKind::Closed));
        registration = varn::detail::register_waiter(core, core->mutex, core->waiters, waiter.get());
      }
      co_await waiter->wait();
    }
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  friend class Sender<T>;
  friend class ChangedBranch<T>;

  Receiver(std::shared_ptr<detail::Core<T>> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}

  bool ready_locked() const { return core_->version != seen_ || !core_->sender_alive; }

  std::optional<Result<void, ChannelError>> poll_changed_locked() {
    if (core_->version != seen_) {
      seen_ = core_->version;
      return Result<void, ChannelError>();
    }
    if (!core_->sender_alive) return Result<void, ChannelError>(fail(ChannelError(ChannelErrorKind::Closed)));
    return std::nullopt;
  }

  std::shared_ptr<detail::Core<T>> core_;
  std::uint64_t seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(core_->mutex);
  return Receiver<T>(core_, core_->version);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto core = std::make_shared<detail::Core<T>>(std::move(initial));
  return {Sender<T>(core), Receiver<T>(core, 0)};
}

// The select branch of `on::changed`.
template <class T>
class ChangedBranch {
 public:
  using Output = Result<void, ChannelError>;
  explicit ChangedBranch(Receiver<T>& receiver) : receiver_(&receiver) {}

  std::optional<Output> poll() {
    std::lock_guard lock(receiver_->core_->mutex);
    return receiver_->poll_changed_locked();
  }
  template <class Executor>
  varn::detail::WaitRegistration arm(const std::shared_ptr<varn::detail::Waiter>& waiter,
                                     const Executor&) {
    auto& core = receiver_->core_;
    std::lock_guard lock(core->mutex);
    return varn::detail::arm_branch(core, core->mutex, core->waiters, waiter,
                                    receiver_->ready_locked());
  }

 private:
  Receiver<T>* receiver_;
};

}  // namespace varn::watch

namespace varn::on {

template <class T>
watch::ChangedBranch<T> changed(watch::Receiver<T>& receiver) {
  return watch::ChangedBranch<T>(receiver);
}

}  // namespace varn::on
