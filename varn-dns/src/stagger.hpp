// Staggered attempts: the same lookup started several times at increasing,
// slightly randomised delays, the first success winning. A lost UDP packet or
// a slow name server then costs one delay instead of one timeout.
//
// For delays d1 … dn, `stagger` starts n + 1 attempts: one at once and one
// after each delay, every delay measured from the start and jittered by
// `jitter_delay`. The attempts run concurrently, each as its own task. The
// first success ends the whole call and aborts the other attempts; when every
// attempt has failed, the result is a `StaggeredError` holding all their
// errors in the order in which they arrived.
//
// Jitter of a delay d (milliseconds, unsigned 64-bit, saturating): 0 stays 0;
// otherwise range = d × 40 / 100 and the wait is d − range / 2 plus
// (random mod range), so it falls in about [0.8 d, 1.2 d). Delays too small
// to have a range (1 and 2 ms) are kept as they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"

namespace varn {

// The wait for an attempt scheduled `delay_ms` after the start, given one
// 64-bit random number.
std::uint64_t jitter_delay(std::uint64_t delay_ms, std::uint64_t random);

// `jitter_delay` with a fresh random number.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay);

enum class StaggeredErrorKind { NoCallsSucceeded };

std::string_view staggered_error_kind_name(StaggeredErrorKind kind);

template <class E>
class StaggeredError : public ErrorRecord<StaggeredError<E>, StaggeredErrorKind> {
 public:
  using Kind = StaggeredErrorKind;
  static constexpr std::string_view kTypeName = "StaggeredError";
  static std::string_view kind_name(Kind kind) { return staggered_error_kind_name(kind); }

  explicit StaggeredError(std::vector<E> errors,
                          std::source_location where = std::source_location::current())
      : ErrorRecord<StaggeredError<E>, StaggeredErrorKind>(Kind::NoCallsSucceeded, where),
        errors_(std::move(errors)) {}

  // Every attempt's error, in the order the attempts failed.
  const std::vector<E>& errors() const { return errors_; }

  std::optional<std::string> message() const {
    std::string text = "no calls succeeded: [";
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) text += ", ";
      text += errors_[i].to_string();
    }
    text += "]";
    return text;
  }

 private:
  std::vector<E> errors_;
};

namespace detail {

template <class T>
boost::asio::awaitable<T> after(Duration wait, boost::asio::awaitable<T> op) {
  co_await sleep(wait);
  co_return co_await std::move(op);
}

}  // namespace detail

// Runs `attempt` under the stagger rule. `attempt()` is called once per
// attempt, all at the start; each awaitable it returns must own what it
// uses (a coroutine taking its arguments by value, not a capturing lambda
// coroutine), because an aborted attempt may still be unwinding after this
// call has returned. Must run inside a task.
template <class T, class E, class Attempt>
boost::asio::awaitable<Result<T, StaggeredError<E>>> stagger(
    Attempt attempt, std::vector<std::chrono::milliseconds> delays) {
  const auto executor = co_await boost::asio::this_coro::executor;
  TaskSet<Result<T, E>> attempts;
  attempts.spawn(executor, attempt());
  for (const auto delay : delays) {
    attempts.spawn(executor, detail::after<Result<T, E>>(jittered(delay), attempt()));
  }
  std::vector<E> errors;
  while (auto joined = co_await attempts.join_next()) {
    if (!*joined) {
      // An attempt threw: a bug, passed on as this task's own panic.
      throw std::logic_error("staggered attempt did not finish: " + joined->error().to_string());
    }
    auto outcome = std::move(**joined);
    if (outcome) co_return std::move(*outcome);
    errors.push_back(std::move(outcome).error());
  }
  co_return fail(StaggeredError<E>(std::move(errors)));
}

}  // namespace varn
