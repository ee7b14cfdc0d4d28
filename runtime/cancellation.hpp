// Cancellation tokens: a shared flag that, once set, stays set and wakes
// everyone waiting for it.
//
// Copies of a token share one state. `child()` makes a token that is
// cancelled whenever this one is (at once if it already is); cancelling a
// child leaves its parent alone. `drop_guard()` cancels the token when the
// guard is destroyed, unless `disarm()` took the token back first. Every
// operation is thread-safe and nothing here fails.
//
// In a select, `on::cancelled(token)` becomes ready once the token is
// cancelled and yields `Cancelled`.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "runtime/waiter.hpp"

namespace varn {

struct Cancelled {};

class DropGuard;

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is).
  boost::asio::awaitable<void> cancelled() const;
  CancellationToken child() const;
  DropGuard drop_guard() const;

  // For `on::cancelled`: registers a select's waiter, waking it at once when
  // already cancelled.
  detail::WaitRegistration arm_waiter(const std::shared_ptr<detail::Waiter>& waiter) const;

  struct Core;

 private:
  explicit CancellationToken(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class [[nodiscard]] DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)), armed_(true) {}
  DropGuard(DropGuard&& other) noexcept
      : token_(other.token_), armed_(std::exchange(other.armed_, false)) {}
  DropGuard& operator=(DropGuard&&) = delete;
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard() {
    if (armed_) token_.cancel();
  }

  // Keeps the token from being cancelled by this guard and returns it.
  CancellationToken disarm() {
    armed_ = false;
    return token_;
  }

 private:
  CancellationToken token_;
  bool armed_;
};

namespace on {

class CancelledBranch {
 public:
  using Output = Cancelled;
  explicit CancelledBranch(CancellationToken token) : token_(std::move(token)) {}

  std::optional<Output> poll() const {
    if (token_.is_cancelled()) return Cancelled{};
    return std::nullopt;
  }
  template <class Executor>
  detail::WaitRegistration arm(const std::shared_ptr<detail::Waiter>& waiter, const Executor&) const {
    return token_.arm_waiter(waiter);
  }

 private:
  CancellationToken token_;
};

inline CancelledBranch cancelled(const CancellationToken& token) { return CancelledBranch(token); }

}  // namespace on

}  // namespace varn
