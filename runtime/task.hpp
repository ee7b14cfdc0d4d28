// Tasks: coroutines running on the runtime's workers, with handles to await
// their results or abort them.
//
// `spawn(body)` (on a runtime worker) or `spawn(executor, body)` starts `body`
// and returns a `JoinHandle<T>`. Invariants:
//
//   - every task runs on its own strand, so a task is never resumed on two
//     threads at once, and its cancellation is delivered on that strand;
//   - `abort()` cancels the task at its next suspension point: the pending
//     operation ends with `operation_aborted`, which unwinds the coroutine
//     (further awaits throw the same), and `join()` then yields
//     `JoinError` `Aborted`. A task that already finished keeps its result;
//   - destroying a handle aborts its task, unless `detach()` let it go or
//     `join()` already took its result;
//   - an exception escaping the task's coroutine is a bug: `join()` yields
//     `JoinError` `Panicked` with the exception's text, and the panic is
//     logged at error level under target "varn::runtime".
//
// Task code must not catch and swallow `operation_aborted` (no catch (...)),
// or an abort will not stop it. Handles must not outlive their runtime.
//
// In a select, `on::joined(handle)` is ready when the task has finished and
// yields what `join()` would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "runtime/waiter.hpp"

namespace varn {

enum class JoinErrorKind { Aborted, Panicked };

class JoinError : public ErrorRecord<JoinError, JoinErrorKind> {
 public:
  using Kind = JoinErrorKind;
  static constexpr std::string_view kTypeName = "JoinError";
  static std::string_view kind_name(Kind kind);

  explicit JoinError(Kind kind, std::string detail = {},
                     std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), detail_(std::move(detail)) {}

  // For `Panicked`: the text of the exception.
  const std::string& detail() const { return detail_; }
  std::optional<std::string> message() const;

 private:
  std::string detail_;
};

namespace detail {

class TaskRegistry;
struct TaskSetCore;

enum class TaskOutcome { Running, Completed, Aborted, Panicked };

// The state shared by a task's coroutine, its handle and its set.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(boost::asio::any_io_executor strand);
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;
  virtual ~TaskCore();

  // Starts `body` on the task's strand. `body` must catch everything and end
  // by calling `finish`.
  static void launch(const std::shared_ptr<TaskCore>& task, boost::asio::awaitable<void> body);

  // Thread-safe; does nothing once the task has finished.
  void abort();
  bool is_finished() const;
  // Called once by the body when the task's coroutine has ended.
  void finish(std::exception_ptr error);
  // Blocks the calling (non-worker) thread until the task has finished.
  void wait_blocking();
  // After finishing: the error a join reports, or nullopt for a completed task.
  std::optional<JoinError> join_error() const;
  // After finishing: what the coroutine threw, if anything.
  std::exception_ptr exception() const;

  std::mutex& mutex() { return mutex_; }
  WaitList& joiners() { return joiners_; }
  bool finished_locked() const { return outcome_ != TaskOutcome::Running; }
  void attach_to_set(std::weak_ptr<TaskSetCore> set) { set_ = std::move(set); }

 private:
  boost::asio::any_io_executor strand_;
  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  TaskOutcome outcome_ = TaskOutcome::Running;
  bool abort_requested_ = false;
  std::exception_ptr exception_;
  std::string panic_text_;
  WaitList joiners_;
  std::weak_ptr<TaskSetCore> set_;
  TaskRegistry* registry_ = nullptr;
  // Emitted only on `strand_` and only while the task runs.
  boost::asio::cancellation_signal signal_;
};

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;

  // Set by the body before `finish`; read only after it.
  std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;

  // After finishing, once.
  Result<T, JoinError> take_result() {
    if (auto error = join_error()) return fail(std::move(*error));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*value);
    }
  }
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state,
                                      boost::asio::awaitable<T> body) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      state->value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->finish(std::move(error));
}

// A new strand on the execution context of `executor`.
boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& executor);
// The executor of the runtime whose worker is calling; aborts elsewhere.
const boost::asio::any_io_executor& current_executor();
void set_current_executor(const boost::asio::any_io_executor* executor);

// Used by the runtime at shutdown.
void abort_all_tasks(const boost::asio::any_io_executor& executor);
// Waits until every task on the executor's context has ended; false on timeout.
bool wait_for_no_tasks(const boost::asio::any_io_executor& executor,
                       std::chrono::milliseconds limit);

[[noreturn]] void fatal(const char* what);

template <class T>
std::shared_ptr<TaskState<T>> start_task(const boost::asio::any_io_executor& executor,
                                         boost::asio::awaitable<T> body,
                                         std::weak_ptr<TaskSetCore> set = {}) {
  auto state = std::make_shared<TaskState<T>>(make_task_strand(executor));
  state->attach_to_set(std::move(set));
  TaskCore::launch(state, run_task(state, std::move(body)));
  return state;
}

}  // namespace detail

template <class T>
class JoinedBranch;

template <class T>
class [[nodiscard]] JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&& other) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { abort(); }

  // False once detached, joined or moved from.
  bool valid() const { return state_ != nullptr; }
  bool is_finished() const { return state_ && state_->is_finished(); }

  void abort() const {
    if (state_) state_->abort();
  }

  // Lets the task run on unobserved.
  void detach() { state_.reset(); }

  // Waits for the task and takes its result; the handle is then empty. The
  // handle must be valid and live until this completes. Cancel-safe: if the
  // wait is cancelled the handle keeps the task.
  boost::asio::awaitable<Result<T, JoinError>> join() {
    if (!state_) detail::fatal("JoinHandle::join on an empty handle");
    auto state = state_;
    detail::CachedWaiter waiter;
    for (;;) {
      detail::WaitRegistration registration;
      {
        std::lock_guard lock(state->mutex());
        if (state->finished_locked()) break;
        registration = detail::register_waiter(state, state->mutex(), state->joiners(), waiter.get());
      }
      co_await waiter->wait();
    }
    state_.reset();
    co_return state->take_result();
  }

  // The result if the task has finished (the handle is then empty).
  std::optional<Result<T, JoinError>> try_join() {
    if (!state_ || !state_->is_finished()) return std::nullopt;
    auto state = std::move(state_);
    return state->take_result();
  }

 private:
  friend class JoinedBranch<T>;
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task on a new strand of `executor`'s context.
template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  return JoinHandle<T>(detail::start_task(executor, std::move(body)));
}

// Starts `body` as a task on the runtime of the calling worker thread.
template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
  return spawn(detail::current_executor(), std::move(body));
}

// The select branch of `on::joined`.
template <class T>
class JoinedBranch {
 public:
  using Output = Result<T, JoinError>;
  explicit JoinedBranch(JoinHandle<T>& handle) : handle_(&handle) {
    if (!handle.valid()) detail::fatal("on::joined on an empty handle");
  }

  std::optional<Output> poll() { return handle_->try_join(); }
  template <class Executor>
  detail::WaitRegistration arm(const std::shared_ptr<detail::Waiter>& waiter, const Executor&) {
    auto& state = handle_->state_;
    std::lock_guard lock(state->mutex());
    return detail::arm_branch(state, state->mutex(), state->joiners(), waiter,
                              state->finished_locked());
  }

 private:
  JoinHandle<T>* handle_;
};

namespace on {

template <class T>
JoinedBranch<T> joined(JoinHandle<T>& handle) {
  return JoinedBranch<T>(handle);
}

}  // namespace on

}  // namespace varn
