/*
 * Tests Runtime: building with a given or default worker count, block_on (through
 * testing::run_async) running the main task on a worker thread and returning its value, spawn from
 * inside and outside the runtime, rethrowing what escapes the main task, and aborting tasks still
 * running at shutdown. Unwound notices an abort because its destructor runs when the coroutine
 * frame holding it is destroyed.
 */
#include "runtime/runtime.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/cancellation.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, BuildsTheRequestedWorkers) {
  auto three = Runtime::build(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->worker_count(), 3u);

  auto default_count = Runtime::build();
  ASSERT_TRUE(default_count);
  // hardware_concurrency may return 0, so the expected default is clamped to at least one worker.
  EXPECT_EQ(default_count->worker_count(),
            std::max<std::size_t>(1, std::thread::hardware_concurrency()));
}

TEST(RuntimeTest, BlockOnRunsTheMainTaskOnAWorkerAndReturnsItsValue) {
  const auto main_thread = std::this_thread::get_id();
  auto ran_on = testing::run_async([]() -> asio::awaitable<std::thread::id> {
    co_await sleep(std::chrono::milliseconds(1));
    co_return std::this_thread::get_id();
  }());
  // The main task must not run on the thread that called run_async.
  EXPECT_NE(ran_on, main_thread);

  bool ran = false;
  testing::run_async([](bool* flag) -> asio::awaitable<void> {
    *flag = true;
    co_return;
  }(&ran));
  EXPECT_TRUE(ran);
}

TEST(RuntimeTest, SpawnInsideTheRuntimeUsesItsWorkers) {
  auto sum = testing::run_async([]() -> asio::awaitable<int> {
    auto a = spawn([]() -> asio::awaitable<int> { co_return 20; }());
    auto b = spawn([]() -> asio::awaitable<int> { co_return 22; }());
    auto ra = co_await a.join();
    auto rb = co_await b.join();
    co_return *ra + *rb;
  }());
  EXPECT_EQ(sum, 42);
}

// Sets a flag when its frame is destroyed.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

// The detached child waits on a token that nobody cancels, so it can end only when the runtime
// destroys its frame. The parent's 10 ms sleep gives the child time to start and build its guard.
TEST(RuntimeTest, ShutdownAbortsTasksStillRunning) {
  std::atomic<bool> unwound{false};
  testing::run_async([](std::atomic<bool>* flag) -> asio::awaitable<void> {
    spawn([](std::atomic<bool>* flag) -> asio::awaitable<void> {
      Unwound guard{flag};
      co_await CancellationToken().cancelled();  // never cancelled
    }(flag)).detach();
    co_await sleep(std::chrono::milliseconds(10));
  }(&unwound));
  // Once run_async has returned, the runtime it used has shut down, and the child's frame must
  // already be gone.
  EXPECT_TRUE(unwound.load());
}

TEST(RuntimeTest, BlockOnRethrowsWhatEscapesTheMainTask) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime);
  EXPECT_THROW(runtime->block_on([]() -> asio::awaitable<int> {
    co_await sleep(std::chrono::milliseconds(1));
    // The exception escapes the coroutine, and block_on is expected to rethrow it as the same
    // type.
    throw std::runtime_error("bug");
  }()),
               std::runtime_error);
}

TEST(RuntimeTest, RuntimeSpawnFromOutsideAndShutdownOnDestruction) {
  std::atomic<bool> unwound{false};
  {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime);
    // The task is spawned from outside any task and detached. Its hour-long sleep would still be
    // pending when the runtime is destroyed at the closing brace, and that destruction must unwind
    // it.
    runtime->spawn([](std::atomic<bool>* flag) -> asio::awaitable<void> {
      Unwound guard{flag};
      co_await sleep(std::chrono::hours(1));
    }(&unwound)).detach();
  }
  EXPECT_TRUE(unwound.load());
}

}  // namespace
}  // namespace varn
