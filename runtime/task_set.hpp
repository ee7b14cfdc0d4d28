// A set of tasks with one result type, aborted together.
//
// `spawn` adds a task; `join_next()` yields the results in the order the
// tasks finish, and nullopt once the set is empty; `join_all()` collects every
// result in that order. Destroying the set (or `abort_all()`) aborts every
// task still in it; their results then report `JoinError` `Aborted` to
// whoever joins them. Thread-safe for spawning, but joins are meant for one
// owner. Must run inside a task when joining.
//
// In a select, `on::join_next(set)` is ready when some task in the set has
// finished (never while the set is empty) and yields its result.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/task.hpp"

namespace varn {

namespace detail {

struct TaskSetCore {
  std::mutex mutex;
  std::vector<std::shared_ptr<TaskCore>> running;
  std::deque<std::shared_ptr<TaskCore>> finished;
  WaitList waiters;

  void add(std::shared_ptr<TaskCore> task);
  void task_finished(const std::shared_ptr<TaskCore>& task);
  void abort_all();
  std::size_t size();
};

}  // namespace detail

template <class T>
class JoinNextBranch;

template <class T>
class TaskSet {
 public:
  TaskSet() : core_(std::make_shared<detail::TaskSetCore>()) {}
  TaskSet(TaskSet&& other) noexcept = default;
  TaskSet& operator=(TaskSet&& other) noexcept {
    if (this != &other) {
      abort_all();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
    // Registered before it starts, so its end is always seen.
    auto state = std::make_shared<detail::TaskState<T>>(detail::make_task_strand(executor));
    state->attach_to_set(core_);
    core_->add(state);
    detail::TaskCore::launch(state, detail::run_task(state, std::move(body)));
  }
  void spawn(boost::asio::awaitable<T> body) {
    spawn(detail::current_executor(), std::move(body));
  }

  boost::asio::awaitable<std::optional<Result<T, JoinError>>> join_next() {
    return join_next_on(core_);
  }

  std::optional<Result<T, JoinError>> try_join_next() {
    std::lock_guard lock(core_->mutex);
    return take_finished_locked(*core_);
  }

  boost::asio::awaitable<std::vector<Result<T, JoinError>>> join_all() {
    auto core = core_;
    std::vector<Result<T, JoinError>> results;
    while (auto next = co_await join_next_on(core)) results.push_back(std::move(*next));
    co_return results;
  }

  void abort_all() {
    if (core_) core_->abort_all();
  }

  // Tasks not yet joined, running or finished.
  std::size_t size() const { return core_->size(); }
  bool empty() const { return size() == 0; }

 private:
  friend class JoinNextBranch<T>;

  static std::optional<Result<T, JoinError>> take_finished_locked(detail::TaskSetCore& core) {
    if (core.finished.empty()) return std::nullopt;
    auto task = std::static_pointer_cast<detail::TaskState<T>>(std::move(core.finished.front()));
    core.finished.pop_front();
    return task->take_result();
  }

  static boost::asio::awaitable<std::optional<Result<T, JoinError>>> join_next_on(
      std::shared_ptr<detail::TaskSetCore> core) {
    detail::CachedWaiter waiter;
    for (;;) {
      detail::WaitRegistration registration;
      {
        std::lock_guard lock(core->mutex);
        if (auto result = take_finished_locked(*core)) co_return result;
        if (core->running.empty()) co_return std::nullopt;
        registration = detail::register_waiter(core, core->mutex, core->waiters, waiter.get());
      }
      co_await waiter->wait();
    }
  }

  std::shared_ptr<detail::TaskSetCore> core_;
};

// The select branch of `on::join_next`.
template <class T>
class JoinNextBranch {
 public:
  using Output = Result<T, JoinError>;
  explicit JoinNextBranch(TaskSet<T>& set) : core_(set.core_) {}

  std::optional<Output> poll() {
    std::lock_guard lock(core_->mutex);
    return TaskSet<T>::take_finished_locked(*core_);
  }
  template <class Executor>
  detail::WaitRegistration arm(const std::shared_ptr<detail::Waiter>& waiter, const Executor&) {
    std::lock_guard lock(core_->mutex);
    return detail::arm_branch(core_, core_->mutex, core_->waiters, waiter,
                              !core_->finished.empty());
  }

 private:
  std::shared_ptr<detail::TaskSetCore> core_;
};

namespace on {

template <class T>
JoinNextBranch<T> join_next(TaskSet<T>& set) {
  return JoinNextBranch<T>(set);
}

}  // namespace on

}  // namespace varn
