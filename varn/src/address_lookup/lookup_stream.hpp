// LookupStream<T>: a stream of results that one consumer pulls, one at a time,
// until it ends.
//
// A stream is fed by a `Source`: a channel that a service's task fills (the
// usual case), a fixed list, or a combination of other streams. Pulling is
// readiness-based and never takes a result it does not hand out, so a stream
// can sit in a select next to cancellation or a timer (`on::next`) and lose
// nothing when another branch wins. Once a stream has ended it stays ended.
//
// A stream owns its source: destroying the stream destroys the channel's
// receiving side (the producer's sends then fail with `Closed`) and whatever
// the source keeps alive, such as the producing task's handle, whose
// destruction aborts the task.
//
// One consumer at a time; `next` must run inside a task and the stream must
// outlive the wait.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runtime/mpsc.hpp"
#include "runtime/waiter.hpp"

namespace varn::address_lookup {

template <class T>
class LookupStream {
 public:
  // Guards that keep a waiter registered until they are destroyed.
  using Guards = std::vector<varn::detail::WaitRegistration>;

  class Source {
   public:
    virtual ~Source() = default;
    // Outer nullopt: nothing ready yet. Inner nullopt: the stream has ended.
    virtual std::optional<std::optional<T>> poll() = 0;
    // Makes `waiter` wake when `poll` may have something (at once if it
    // already has), for as long as the guards added to `guards` live.
    virtual void arm(const std::shared_ptr<varn::detail::Waiter>& waiter, Guards& guards) = 0;
  };

  explicit LookupStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // The results a producer sends into `receiver`; the stream ends when every
  // sender is gone or the channel is closed. `keep_alive` (for example the
  // producing task's handle) is destroyed with the stream.
  static LookupStream from_channel(mpsc::Receiver<T> receiver,
                                   std::shared_ptr<void> keep_alive = {}) {
    return LookupStream(std::make_unique<ChannelSource>(std::move(receiver), std::move(keep_alive)));
  }

  // A stream that yields `items` in order and ends.
  static LookupStream of(std::vector<T> items) {
    return LookupStream(std::make_unique<ListSource>(std::move(items)));
  }

  // The next result, or nullopt once the stream has ended.
  boost::asio::awaitable<std::optional<T>> next() {
    auto waiter = std::make_shared<varn::detail::Waiter>();
    for (;;) {
      if (auto ready = source_->poll()) co_return std::move(*ready);
      waiter->arm();
      Guards guards;
      source_->arm(waiter, guards);
      co_await waiter->wait();
    }
  }

  // Without waiting: outer nullopt when nothing is ready yet.
  std::optional<std::optional<T>> try_next() { return source_->poll(); }

  Source& source() { return *source_; }

 private:
  class ChannelSource final : public Source {
   public:
    ChannelSource(mpsc::Receiver<T> receiver, std::shared_ptr<void> keep_alive)
        : receiver_(std::move(receiver)), branch_(receiver_), keep_alive_(std::move(keep_alive)) {}

    std::optional<std::optional<T>> poll() override { return branch_.poll(); }
    void arm(const std::shared_ptr<varn::detail::Waiter>& waiter, Guards& guards) override {
      guards.push_back(branch_.arm(waiter, boost::asio::any_io_executor()));
    }

   private:
    mpsc::Receiver<T> receiver_;
    mpsc::RecvBranch<T> branch_;
    std::shared_ptr<void> keep_alive_;
  };

  class ListSource final : public Source {
   public:
    explicit ListSource(std::vector<T> items)
        : items_(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end())) {}

    std::optional<std::optional<T>> poll() override {
      std::optional<std::optional<T>> out;
      out.emplace();
      if (!items_.empty()) {
        out->emplace(std::move(items_.front()));
        items_.pop_front();
      }
      return out;
    }
    void arm(const std::shared_ptr<varn::detail::Waiter>& waiter, Guards&) override { waiter->wake(); }

   private:
    std::deque<T> items_;
  };

  std::unique_ptr<Source> source_;
};

// The select branch of `on::next`.
template <class T>
class NextBranch {
 public:
  using Output = std::optional<T>;
  explicit NextBranch(LookupStream<T>& stream) : stream_(&stream) {}

  std::optional<Output> poll() { return stream_->source().poll(); }
  template <class Executor>
  typename LookupStream<T>::Guards arm(const std::shared_ptr<varn::detail::Waiter>& waiter,
                                       const Executor&) {
    typename LookupStream<T>::Guards guards;
    stream_->source().arm(waiter, guards);
    return guards;
  }

 private:
  LookupStream<T>* stream_;
};

}  // namespace varn::address_lookup

namespace varn::on {

// Ready when the stream has a result or has ended; yields what `next` would.
template <class T>
address_lookup::NextBranch<T> next(address_lookup::LookupStream<T>& stream) {
  return address_lookup::NextBranch<T>(stream);
}

}  // namespace varn::on
