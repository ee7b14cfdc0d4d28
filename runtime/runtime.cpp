#include "runtime/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"
#include "runtime/kind_table.hpp"
#include "runtime/trace.hpp"

namespace varn {

namespace asio = boost::asio;

namespace {

constexpr auto kRuntimeKinds = kind_table<RuntimeErrorKind>({
    {RuntimeErrorKind::ThreadSpawn, "ThreadSpawn", "failed to start a runtime worker thread"},
});
static_assert(kRuntimeKinds.covers_every_kind());

}  // namespace

std::string_view RuntimeError::kind_name(Kind kind) { return kRuntimeKinds.name(kind); }

std::optional<std::string> RuntimeError::message() const { return kRuntimeKinds.message(kind()); }

struct Runtime::Impl {
  Impl(std::size_t workers, bool advance)
      : context(static_cast<int>(workers)),
        executor(context.get_executor()),
        work(asio::make_work_guard(context)),
        advances_clock(advance) {}

  asio::io_context context;
  asio::any_io_executor executor;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // The one worker advances the paused clock (`build_paused`).
  const bool advances_clock;
  std::vector<std::thread> workers;
  std::mutex shutdown_mutex;
  bool stopped = false;

  void run_worker() {
    detail::set_current_executor(&executor);
    for (;;) {
      try {
        if (advances_clock) {
          run_advancing_clock();
        } else {
          context.run();
        }
        break;
      } catch (const std::exception& e) {
        // Tasks catch their own exceptions; this is a handler outside them.
        VARN_ERROR("varn::runtime", "handler threw on a worker", {"error", e.what()});
      }
    }
    detail::set_current_executor(nullptr);
  }

  // Runs handlers until none is ready, then moves the clock to the next
  // deadline. Only with one worker does "none ready" mean that every task
  // waits. A wait that is already due has yet to fire and run its handler:
  // the worker waits for it (the reactor sees it within
  // `Clock::kPausedRecheck`) instead of moving past it. Waiting a bounded
  // time, it also notices waits armed from outside the runtime.
  void run_advancing_clock() {
    while (!context.stopped()) {
      if (context.poll() > 0) continue;
      if (context.stopped()) break;
      if (!Clock::advance_to_next_wait()) context.run_one_for(Clock::kPausedRecheck);
    }
  }

  void stop_workers() {
    work.reset();
    context.stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    if (advances_clock && Clock::is_paused()) Clock::resume();
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Runtime::Runtime(Runtime&& other) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Runtime::~Runtime() { shutdown(); }

Result<Runtime, RuntimeError> Runtime::build(std::size_t worker_threads) {
  if (worker_threads == 0) {
    worker_threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  }
  return start(std::make_unique<Impl>(worker_threads, false), worker_threads);
}

Result<Runtime, RuntimeError> Runtime::build_paused() {
  Clock::pause();
  return start(std::make_unique<Impl>(1, true), 1);
}

Result<Runtime, RuntimeError> Runtime::start(std::unique_ptr<Impl> impl, std::size_t worker_threads) {
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      impl->workers.emplace_back([raw = impl.get()] { raw->run_worker(); });
    }
  } catch (const std::system_error& e) {
    impl->stop_workers();
    return fail(RuntimeError(RuntimeErrorKind::ThreadSpawn)
                    .caused_by(AnyError::from_error_code(e.code())));
  }
  return Runtime(std::move(impl));
}

asio::any_io_executor Runtime::executor() const { return impl_->executor; }

std::size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::check_running() const {
  if (!impl_ || impl_->stopped) detail::fatal("varn::Runtime used after shutdown");
}

void Runtime::shutdown() {
  if (!impl_) return;
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->stopped) return;
  detail::abort_all_tasks(impl_->executor);
  if (!detail::wait_for_no_tasks(impl_->executor, kShutdownGrace)) {
    VARN_WARN("varn::runtime", "tasks still running at shutdown after the grace period");
  }
  impl_->stop_workers();
  impl_->stopped = true;
}

}  // namespace varn
