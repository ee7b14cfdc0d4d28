// Runs one coroutine to completion on a test's io_context and checks that it
// got to its end (a coroutine that stops waiting forever fails the test).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace varn::test {

inline void run_to_completion(boost::asio::io_context& io,
                              const std::function<boost::asio::awaitable<void>()>& body) {
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await body();
        done = true;
      },
      boost::asio::detached);
  io.run();
  io.restart();
  EXPECT_TRUE(done);
}

}  // namespace varn::test
