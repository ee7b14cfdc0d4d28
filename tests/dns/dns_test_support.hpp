// Running resolver tests: a resolver built inside a task on a fresh runtime,
// on the running clock or a paused one, and lookup results as comparable
// text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "tests/runtime/async_test_support.hpp"
#include "varn-dns/src/dns_resolver.hpp"

namespace varn::dns_test {

template <class T>
boost::asio::awaitable<T> resolver_task(DnsResolver::Builder builder,
                                        std::function<boost::asio::awaitable<T>(DnsResolver)> body) {
  auto resolver = builder.build(co_await boost::asio::this_coro::executor);
  co_return co_await body(resolver);
}

// Builds a resolver from `builder` and runs `body` with it to completion.
template <class T>
T with_resolver(const DnsResolver::Builder& builder,
                std::function<boost::asio::awaitable<T>(DnsResolver)> body) {
  return testing::run_async(resolver_task<T>(builder, std::move(body)));
}

// `with_resolver` on a runtime that advances the paused clock whenever every
// task waits: for lookups that only a timer can end, their servers never
// answering.
template <class T>
T with_paused_resolver(const DnsResolver::Builder& builder,
                       std::function<boost::asio::awaitable<T>(DnsResolver)> body) {
  return testing::run_paused(resolver_task<T>(builder, std::move(body)));
}

// A lookup against servers that do answer, on the paused clock, which the
// test moves by hand (`clock`) at the points where it knows that only timers
// are left to wait for: answers in flight on real sockets must not be
// overtaken by the clock. The lookup runs on a runtime of its own from the
// moment this is made.
template <class T>
class PausedLookup {
 public:
  PausedLookup(const DnsResolver::Builder& builder,
               std::function<boost::asio::awaitable<T>(DnsResolver)> body)
      : runtime_(make_runtime()), lookup_(runtime_.spawn(resolver_task<T>(builder, std::move(body)))) {}

  // Paused before the runtime is made, so that all its timers are on the
  // paused clock.
  testing::PausedClock clock;

  bool finished() const { return lookup_.is_finished(); }

  // What the lookup yielded once it has ended (without the clock moving);
  // nullopt, failing the test, when it has not within `testing::kHangLimit`.
  std::optional<T> finish() {
    if (!testing::eventually([this] { return lookup_.is_finished(); })) {
      ADD_FAILURE() << "the lookup did not end with the clock standing still";
      return std::nullopt;
    }
    auto joined = runtime_.block_on(lookup_.join());
    if (!joined) {
      ADD_FAILURE() << joined.error().to_string();
      return std::nullopt;
    }
    return std::move(*joined);
  }

 private:
  static Runtime make_runtime() {
    auto runtime = Runtime::build(2);
    if (!runtime) {
      ADD_FAILURE() << runtime.error().to_string();
      std::abort();
    }
    return std::move(*runtime);
  }

  Runtime runtime_;
  JoinHandle<T> lookup_;
};

// "192.0.2.1 2001:db8::1", or "error: " and the error with its causes.
template <class E>
std::string describe(const Result<std::vector<IpAddr>, E>& result) {
  if (!result) return "error: " + result.error().alternate();
  std::string text;
  for (const auto& addr : *result) text += (text.empty() ? "" : " ") + addr.to_string();
  return text;
}

template <class E>
std::string describe(const Result<IpAddr, E>& result) {
  if (!result) return "error: " + result.error().alternate();
  return result->to_string();
}

}  // namespace varn::dns_test
