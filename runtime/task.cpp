/*
 * Runs a task's life from start to end and tracks every live task so that runtime shutdown can
 * abort them and wait for them to end. `TaskCore::launch` records the task in the registry of its
 * execution context, then starts the body on the task's strand with a cancellation slot. `abort`
 * reaches the body only through that slot, posted to the strand. `finish` sorts the end into
 * completed, aborted or panicked, wakes joiners and blocking waiters, and tells an owning task
 * set. The completion handler then removes the task from the registry, which is what lets
 * `wait_for_no_tasks` return.
 */
#include "runtime/task.hpp"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task_set.hpp"
#include "runtime/trace.hpp"

namespace varn {

namespace asio = boost::asio;

std::string_view JoinError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Aborted: return "Aborted";
    case Kind::Panicked: return "Panicked";
  }
  // Reached only for a value outside the listed enumerators.
  return "?";
}

std::optional<std::string> JoinError::message() const {
  switch (kind()) {
    case Kind::Aborted: return "task was aborted";
    case Kind::Panicked: return "task panicked: " + detail_;
  }
  return std::nullopt;
}

namespace detail {

// Every live task of one execution context, so the runtime can abort them
// all at shutdown and wait for them to end.
class TaskRegistry : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  // Asio needs a `key_type` and a static `id` to look a service up; `inline` gives exactly one id
  // in the program.
  static inline asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& context) : service(context) {}

  // `use_service` creates the registry the first time it is asked for, then returns that same one,
  // so every executor over the same context shares it.
  static TaskRegistry& of(const asio::any_io_executor& executor) {
    return asio::use_service<TaskRegistry>(asio::query(executor, asio::execution::context));
  }

  void add(const std::shared_ptr<TaskCore>& task) {
    std::lock_guard lock(mutex_);
    // The key is the raw pointer so that `remove` can erase with only a pointer. The weak value
    // means the registry never keeps a task alive.
    tasks_.emplace(task.get(), task);
  }

  void remove(const TaskCore* task) {
    std::lock_guard lock(mutex_);
    tasks_.erase(task);
    // Wakes `wait_until_empty`.
    if (tasks_.empty()) empty_.notify_all();
  }

  void abort_all() {
    std::vector<std::shared_ptr<TaskCore>> live;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : tasks_) {
        if (auto task = entry.second.lock()) live.push_back(std::move(task));
      }
    }
    for (const auto& task : live) task->abort();
  }

  bool wait_until_empty(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Returns true at once if the map is already empty, and false if tasks remain when `limit`
    // runs out.
    return empty_.wait_for(lock, limit, [this] { return tasks_.empty(); });
  }

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::condition_variable empty_;
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> tasks_;
};

namespace {

thread_local const asio::any_io_executor* t_current_executor = nullptr;

// Tells the cancellation of an awaited operation apart from any other exception, including
// exceptions that are not `system_error`.
bool is_operation_aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

TaskCore::TaskCore(asio::any_io_executor strand) : strand_(std::move(strand)) {}

TaskCore::~TaskCore() = default;

void TaskCore::launch(const std::shared_ptr<TaskCore>& task, asio::awaitable<void> body) {
  // Set before `co_spawn`, because the completion handler reads `registry_`.
  task->registry_ = &TaskRegistry::of(task->strand_);
  task->registry_->add(task);
  asio::co_spawn(task->strand_, std::move(body),
                 asio::bind_cancellation_slot(task->signal_.slot(), [task](std::exception_ptr) {
                   // The coroutine has ended; `finish` already ran.
                   task->registry_->remove(task.get());
                 }));
}

void TaskCore::abort() {
  {
    std::lock_guard lock(mutex_);
    // Repeated calls, and calls after the end, do nothing.
    if (outcome_ != TaskOutcome::Running || abort_requested_) return;
    abort_requested_ = true;
  }
  // The signal belongs to the strand; `finish` also runs there, so the check
  // below cannot race the task's end.
  asio::post(strand_, [self = shared_from_this()] {
    // Checked again on the strand, because the task may have ended between the request and this
    // handler.
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return outcome_ != TaskOutcome::Running;
}

void TaskCore::finish(std::exception_ptr error) {
  std::shared_ptr<TaskSetCore> set;
  {
    std::lock_guard lock(mutex_);
    // With no exception the outcome is Completed. `operation_aborted` counts as Aborted only after
    // an abort was requested. Any other exception, or `operation_aborted` with no request, is
    // Panicked.
    if (!error) {
      outcome_ = TaskOutcome::Completed;
    } else if (abort_requested_ && is_operation_aborted(error)) {
      outcome_ = TaskOutcome::Aborted;
    } else {
      outcome_ = TaskOutcome::Panicked;
      panic_text_ = describe(error);
    }
    exception_ = std::move(error);
    joiners_.wake_all();
    // The set is only locked here. `task_finished` runs after the task mutex is released.
    set = set_.lock();
  }
  finished_cv_.notify_all();
  if (outcome_ == TaskOutcome::Panicked) {
    VARN_ERROR("varn::runtime", "task panicked", {"error", panic_text_});
  }
  if (set) set->task_finished(shared_from_this());
}

void TaskCore::wait_blocking() {
  std::unique_lock lock(mutex_);
  finished_cv_.wait(lock, [this] { return outcome_ != TaskOutcome::Running; });
}

std::optional<JoinError> TaskCore::join_error() const {
  std::lock_guard lock(mutex_);
  switch (outcome_) {
    case TaskOutcome::Aborted: return JoinError(JoinErrorKind::Aborted);
    case TaskOutcome::Panicked: return JoinError(JoinErrorKind::Panicked, panic_text_);
    case TaskOutcome::Running:
    case TaskOutcome::Completed: break;
  }
  return std::nullopt;
}

std::exception_ptr TaskCore::exception() const {
  std::lock_guard lock(mutex_);
  return exception_;
}

void TaskSetCore::add(std::shared_ptr<TaskCore> task) {
  std::lock_guard lock(mutex);
  running.push_back(std::move(task));
}

void TaskSetCore::task_finished(const std::shared_ptr<TaskCore>& task) {
  std::lock_guard lock(mutex);
  auto it = std::find(running.begin(), running.end(), task);
  // A task that was never added to `running`, or was already moved, is ignored.
  if (it == running.end()) return;
  finished.push_back(std::move(*it));
  running.erase(it);
  waiters.wake_all();
}

void TaskSetCore::abort_all() {
  std::vector<std::shared_ptr<TaskCore>> tasks;
  {
    std::lock_guard lock(mutex);
    tasks = running;
  }
  for (const auto& task : tasks) task->abort();
}

std::size_t TaskSetCore::size() {
  std::lock_guard lock(mutex);
  // Finished tasks count until they are taken from `finished`.
  return running.size() + finished.size();
}

asio::any_io_executor make_task_strand(const asio::any_io_executor& executor) {
  // A strand over the io_context's own executor fits in any_io_executor's
  // inline storage; one over another any_io_executor does not, and then
  // every post, prefer and require on the task's executor (each wake of a
  // waiting task) allocates a copy of it on the heap.
  if (const auto* inner = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*inner);
  }
  // Any other executor gets a strand built over the `any_io_executor` itself.
  return asio::make_strand(executor);
}

const asio::any_io_executor& current_executor() {
  if (t_current_executor == nullptr) fatal("varn::spawn called outside a runtime worker thread");
  return *t_current_executor;
}

void set_current_executor(const asio::any_io_executor* executor) { t_current_executor = executor; }

void abort_all_tasks(const asio::any_io_executor& executor) {
  TaskRegistry::of(executor).abort_all();
}

bool wait_for_no_tasks(const asio::any_io_executor& executor, std::chrono::milliseconds limit) {
  return TaskRegistry::of(executor).wait_until_empty(limit);
}

// Never returns.
void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace detail

}  // namespace varn
