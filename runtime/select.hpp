// Waiting on the first of several operations.
//
//   auto event = co_await select_biased(on::cancelled(token_),
//                                       on::recv(inbox_),
//                                       on::tick(heartbeat_));
//   switch (event.index()) { case 0: ...; case 1: ...; case 2: ...; }
//
// The result is a `std::variant` of the branches' outputs, in branch order.
// `select_biased` checks the branches in the order given, so when several
// are ready the first wins (put cancellation first so that it is never
// starved). `select_random` starts the check at a random branch on each
// call and goes round from there, so no ready branch is starved.
//
// Branches are readiness-based: a branch takes its value (a message, a tick)
// only when it is the one chosen, so the branches that lose give up nothing
// and lose nothing; an unchosen message stays in its channel. Waiting for
// the others simply ends. Branches that stay ready (a closed inbox yields
// nullopt every time) must be handled, or the loop spins.
//
// Branches: on::recv (mpsc.hpp), on::reply (oneshot.hpp), on::changed
// (watch.hpp), on::cancelled (cancellation.hpp), on::deadline, on::sleep,
// on::tick (time.hpp), on::joined (task.hpp), on::join_next (task_set.hpp).
// To race an arbitrary awaitable, spawn it and select on `on::joined` of its
// handle. Must run inside a task.
//
// A branch is a type with
//   using Output = ...;
//   std::optional<Output> poll();    // takes the output when ready
//   Guard arm(const std::shared_ptr<detail::Waiter>&, const any_io_executor&);
// where `arm` wakes the waiter when the branch becomes ready (at once if it
// already is) until the returned guard is destroyed.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/waiter.hpp"

namespace varn {

template <class B>
concept SelectBranch = requires(B& branch, const std::shared_ptr<detail::Waiter>& waiter,
                                const boost::asio::any_io_executor& executor) {
  typename B::Output;
  { branch.poll() } -> std::same_as<std::optional<typename B::Output>>;
  branch.arm(waiter, executor);
};

namespace detail {

// A start index in [0, n), uniformly random per call.
std::size_t random_start(std::size_t n);

template <std::size_t I, class Tuple, class Out>
bool poll_branch(Tuple& branches, std::optional<Out>& out) {
  if (auto ready = std::get<I>(branches).poll()) {
    out.emplace(std::in_place_index<I>, std::move(*ready));
    return true;
  }
  return false;
}

template <class Tuple, class Out, std::size_t... I>
bool poll_branch_at(std::size_t index, Tuple& branches, std::optional<Out>& out,
                    std::index_sequence<I...>) {
  bool taken = false;
  ((I == index ? void(taken = poll_branch<I>(branches, out)) : void()), ...);
  return taken;
}

template <class... B>
boost::asio::awaitable<std::variant<typename B::Output...>> select_from(std::size_t start,
                                                                       B... branches) {
  using Out = std::variant<typename B::Output...>;
  constexpr std::size_t kCount = sizeof...(B);
  std::tuple<B...> all(std::move(branches)...);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  for (;;) {
    std::optional<Out> out;
    for (std::size_t k = 0; k < kCount; ++k) {
      if (poll_branch_at((start + k) % kCount, all, out, std::index_sequence_for<B...>{})) {
        co_return std::move(*out);
      }
    }
    waiter->arm();
    auto guards = std::apply(
        [&](auto&... branch) { return std::tuple{branch.arm(waiter, executor)...}; }, all);
    co_await waiter->wait();
  }
}

}  // namespace detail

template <SelectBranch... B>
  requires(sizeof...(B) > 0)
boost::asio::awaitable<std::variant<typename B::Output...>> select_biased(B... branches) {
  return detail::select_from(0, std::move(branches)...);
}

template <SelectBranch... B>
  requires(sizeof...(B) > 0)
boost::asio::awaitable<std::variant<typename B::Output...>> select_random(B... branches) {
  return detail::select_from(detail::random_start(sizeof...(B)), std::move(branches)...);
}

}  // namespace varn
