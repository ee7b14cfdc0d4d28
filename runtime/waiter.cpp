#include "runtime/waiter.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace varn::detail {

namespace asio = boost::asio;

class Waiter::Completion {
 public:
  virtual ~Completion() = default;
  // Posts the handler and destroys this object, which lives in its waiter's
  // storage: that storage is free again before the handler can run.
  virtual void complete(bool aborted) = 0;
};

namespace {

template <class Handler>
void post_completion(Handler handler, bool aborted) {
  auto ex = asio::get_associated_executor(handler);
  asio::post(ex, [handler = std::move(handler), aborted]() mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(aborted ? boost::system::error_code(asio::error::operation_aborted)
                               : boost::system::error_code());
  });
}

template <class Handler>
class CompletionFor final : public Waiter::Completion {
 public:
  explicit CompletionFor(Handler handler) : handler_(std::move(handler)) {}

  void complete(bool aborted) override {
    Handler handler = std::move(handler_);
    this->~CompletionFor();
    post_completion(std::move(handler), aborted);
  }

 private:
  Handler handler_;
};

// Waiters kept per thread for CachedWaiter; a few are enough, since a task
// holds one only while it waits.
constexpr std::size_t kCachedWaiters = 16;
thread_local std::vector<std::shared_ptr<Waiter>> t_cached_waiters;

class CancelHandler {
 public:
  explicit CancelHandler(std::weak_ptr<Waiter> waiter) : waiter_(std::move(waiter)) {}
  void operator()(asio::cancellation_type_t /*type*/);

 private:
  std::weak_ptr<Waiter> waiter_;
};

}  // namespace

Waiter::Waiter() = default;

Waiter::~Waiter() {
  if (completion_ != nullptr) completion_->~Completion();
}

void Waiter::arm() {
  std::lock_guard lock(mutex_);
  if (state_ == State::Idle || state_ == State::Woken) state_ = State::Armed;
}

bool Waiter::wake() {
  Completion* completion = nullptr;
  {
    std::lock_guard lock(mutex_);
    switch (state_) {
      case State::Armed:
        state_ = State::Woken;
        return true;
      case State::Waiting:
        state_ = State::Idle;
        completion = std::exchange(completion_, nullptr);
        break;
      case State::Idle:
      case State::Woken:
        return false;
    }
  }
  completion->complete(false);
  return true;
}

bool Waiter::disarm() {
  std::lock_guard lock(mutex_);
  const bool unconsumed = state_ == State::Woken;
  if (state_ != State::Waiting) state_ = State::Idle;
  return unconsumed;
}

void Waiter::cancel() {
  Completion* completion = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Waiting) return;
    state_ = State::Idle;
    completion = std::exchange(completion_, nullptr);
  }
  completion->complete(true);
}

template <class Handler>
void Waiter::start(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mutex_);
  if (state_ != State::Armed) {
    // Woken already (or never armed: a spurious wake the caller re-checks).
    state_ = State::Idle;
    lock.unlock();
    post_completion(std::move(handler), false);
    return;
  }
  // Runs on the coroutine's strand, as does any emission of its signal.
  if (slot.is_connected()) slot.template emplace<CancelHandler>(weak_from_this());
  state_ = State::Waiting;
  static_assert(sizeof(CompletionFor<Handler>) <= kCompletionSize &&
                    alignof(CompletionFor<Handler>) <= alignof(std::max_align_t),
                "the waiter's completion storage is too small");
  completion_ = new (completion_storage_) CompletionFor<Handler>(std::move(handler));
}

void CancelHandler::operator()(asio::cancellation_type_t /*type*/) {
  if (auto waiter = waiter_.lock()) waiter->cancel();
}

asio::awaitable<void> Waiter::wait() {
  // `self` keeps the waiter alive across the suspension. The initiation
  // captures only a raw pointer: g++ 12 destroys the initiation object of
  // a use_awaitable operation one time too many.
  const auto self = shared_from_this();
  Waiter* const waiter = self.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [waiter](auto handler) { waiter->start(std::move(handler)); }, asio::use_awaitable);
  // A wake that raced an abort of this coroutine must not let it carry on:
  // hand the wake back (the registration passes it on) and unwind.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Idle) state_ = State::Woken;
    }
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void WaitList::remove(const Waiter* waiter) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [waiter](const auto& w) { return w.get() == waiter; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::wake_all() {
  // A wake only posts the waiting coroutine's resumption, so nothing touches
  // the list (guarded by the owner's mutex, held here) while this runs.
  for (const auto& waiter : waiters_) waiter->wake();
  waiters_.clear();
}

CachedWaiter::CachedWaiter() {
  if (t_cached_waiters.empty()) {
    waiter_ = std::make_shared<Waiter>();
  } else {
    waiter_ = std::move(t_cached_waiters.back());
    t_cached_waiters.pop_back();
  }
}

CachedWaiter::~CachedWaiter() {
  // Still held elsewhere (a wait list that has not let go yet): the waiter
  // may yet be woken, so it is not lent again.
  if (waiter_.use_count() != 1 || t_cached_waiters.size() >= kCachedWaiters) return;
  {
    // A coroutine destroyed while suspended in wait() (its runtime shutting
    // down) leaves its completion here: such a waiter is not reused.
    std::lock_guard lock(waiter_->mutex_);
    if (waiter_->state_ == Waiter::State::Waiting) return;
    waiter_->state_ = Waiter::State::Idle;
  }
  if (t_cached_waiters.capacity() == 0) t_cached_waiters.reserve(kCachedWaiters);
  t_cached_waiters.push_back(std::move(waiter_));
}

bool WaitList::wake_one() {
  while (!waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    if (waiter->wake()) return true;
  }
  return false;
}

WaitRegistration::WaitRegistration(WaitRegistration&& other) noexcept
    : owner_(std::move(other.owner_)),
      mutex_(std::exchange(other.mutex_, nullptr)),
      list_(std::exchange(other.list_, nullptr)),
      waiter_(std::exchange(other.waiter_, nullptr)) {}

WaitRegistration& WaitRegistration::operator=(WaitRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::move(other.owner_);
    mutex_ = std::exchange(other.mutex_, nullptr);
    list_ = std::exchange(other.list_, nullptr);
    waiter_ = std::exchange(other.waiter_, nullptr);
  }
  return *this;
}

void WaitRegistration::reset() {
  if (list_ != nullptr) {
    std::lock_guard lock(*mutex_);
    list_->remove(waiter_);
    if (waiter_->disarm()) list_->wake_one();
  }
  list_ = nullptr;
  mutex_ = nullptr;
  waiter_ = nullptr;
  owner_.reset();
}

}  // namespace varn::detail
