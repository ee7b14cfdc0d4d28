// Helpers for the runtime's own tests: run a coroutine to completion on a
// fresh runtime, and bound waits so a broken primitive fails a test instead
// of hanging it. (gtest's ASSERT_* cannot be used inside coroutines; tests
// use EXPECT_* there and assert on what the coroutine returns.)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace varn::testing {

// Long enough never to trip on a loaded machine; only a hang reaches it.
inline constexpr Duration kHangLimit = std::chrono::seconds(20);

template <class T>
T run_async(boost::asio::awaitable<T> main, std::size_t workers = 2) {
  auto runtime = Runtime::build(workers);
  if (!runtime) {
    ADD_FAILURE() << runtime.error().to_string();
    std::abort();
  }
  return runtime->block_on(std::move(main));
}

// The value of `op`, failing the test (and yielding nullopt) if it hangs.
template <class T>
boost::asio::awaitable<std::optional<T>> bounded(boost::asio::awaitable<T> op) {
  auto result = co_await timeout(kHangLimit, std::move(op));
  if (!result) {
    ADD_FAILURE() << "operation hung";
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

// Whether `op` completed, failing the test if it hangs.
inline boost::asio::awaitable<bool> bounded(boost::asio::awaitable<void> op) {
  auto result = co_await timeout(kHangLimit, std::move(op));
  if (!result) ADD_FAILURE() << "operation hung";
  co_return result.has_value();
}

}  // namespace varn::testing
