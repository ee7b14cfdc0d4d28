// The multi-threaded runtime: a pool of worker threads running tasks.
//
//   auto runtime = varn::Runtime::build();          // one worker per processor
//   if (!runtime) ...runtime.error()...
//   int code = runtime->block_on(main_task());       // main thread blocks
//
// Invariants:
//   - `build(n)` starts n workers (n = 0: one per processor, at least one);
//     it fails only with `RuntimeError` `ThreadSpawn`;
//   - `build_paused()`, for tests of timer-driven behaviour, starts one
//     worker and pauses the runtime clock (clock.hpp) until the shutdown.
//     Whenever the worker finds nothing to run, it advances the clock to the
//     earliest pending wait, so every task sees time pass exactly as its
//     timers say, and a test of seconds of timers runs in milliseconds. A
//     wait for real I/O counts as nothing to run: it suits code that waits
//     only on the clock, on other tasks, or on peers that never answer. The
//     clock must be running when it is built;
//   - `block_on` runs its awaitable as a task (on a worker, on its own
//     strand) while the calling thread waits, then shuts the runtime down and
//     returns the task's value. An exception escaping the main task is
//     rethrown to the caller after the shutdown: it is a bug and the caller
//     is the process boundary;
//   - shutdown aborts every task still running, waits up to
//     `kShutdownGrace` for them to unwind, then stops and joins the workers.
//     Destroying a runtime shuts it down. A shut-down runtime runs nothing.
//
// `block_on` and `shutdown` must not be called from a worker thread.
// `executor()` is for I/O objects (sockets, timers); start coroutines with
// `spawn` (task.hpp), never with a bare co_spawn on this executor, so that
// every task has its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "runtime/task.hpp"

namespace varn {

enum class RuntimeErrorKind { ThreadSpawn };

class RuntimeError : public ErrorRecord<RuntimeError, RuntimeErrorKind> {
 public:
  using Kind = RuntimeErrorKind;
  static constexpr std::string_view kTypeName = "RuntimeError";
  static std::string_view kind_name(Kind kind);

  using ErrorRecord::ErrorRecord;

  std::optional<std::string> message() const;
};

class Runtime {
 public:
  // How long shutdown waits for aborted tasks to unwind.
  static constexpr std::chrono::milliseconds kShutdownGrace{5000};

  static Result<Runtime, RuntimeError> build(std::size_t worker_threads = 0);
  static Result<Runtime, RuntimeError> build_paused();

  Runtime(Runtime&& other) noexcept;
  Runtime& operator=(Runtime&& other) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::any_io_executor executor() const;
  std::size_t worker_count() const;

  template <class T>
  JoinHandle<T> spawn(boost::asio::awaitable<T> body) {
    return varn::spawn(executor(), std::move(body));
  }

  template <class T>
  T block_on(boost::asio::awaitable<T> main);

  // Idempotent.
  void shutdown();

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  static Result<Runtime, RuntimeError> start(std::unique_ptr<Impl> impl, std::size_t worker_threads);
  void check_running() const;

  std::unique_ptr<Impl> impl_;
};

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> main) {
  check_running();
  auto state = detail::start_task(executor(), std::move(main));
  state->wait_blocking();
  shutdown();
  if (auto error = state->exception()) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

}  // namespace varn
