// Running resolver tests: a resolver built inside a task on a fresh runtime,
// and lookup results as comparable text.
#pragma once

#include <functional>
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
