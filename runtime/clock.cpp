#include "runtime/clock.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace varn {

namespace {

using Steady = std::chrono::steady_clock;

// Readers take no lock: `paused` says which of the two other fields holds
// the time. Writers (pause, resume, advance) hold `mutex` and publish a new
// `frozen` or `offset` before flipping `paused`, with release order, so a
// reader that sees the flag also sees the field it points to. Constant-
// initialised, so that reading the clock never checks whether a static has
// been initialised.
struct Reading {
  std::mutex mutex;
  std::atomic<bool> paused{false};
  // Running: how far the clock is ahead of the steady clock.
  std::atomic<Duration::rep> offset{0};
  // Paused: the reading, since the steady clock's epoch.
  std::atomic<Duration::rep> frozen{0};
};

constinit Reading reading;

// Pending waits by deadline. Any one of several equal deadlines stands for
// any other, so a wait finds its entry again by value.
struct Waits {
  std::mutex mutex;
  std::multiset<Instant> deadlines;
};

Waits& waits() {
  // Never destroyed: timers may complete, and drop their pending waits,
  // while statics are destroyed at exit.
  static Waits* const instance = new Waits;
  return *instance;
}

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "varn::Clock: %s\n", what);
  std::abort();
}

Instant frozen_reading() {
  return Instant(Duration(reading.frozen.load(std::memory_order_acquire)));
}

}  // namespace

Instant Clock::now() noexcept {
  if (!reading.paused.load(std::memory_order_acquire)) [[likely]] {
    return Steady::now() + Duration(reading.offset.load(std::memory_order_relaxed));
  }
  return frozen_reading();
}

void Clock::pause() {
  std::lock_guard lock(reading.mutex);
  if (reading.paused.load(std::memory_order_relaxed)) misuse("paused twice");
  const Instant now = Steady::now() + Duration(reading.offset.load(std::memory_order_relaxed));
  reading.frozen.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  reading.paused.store(true, std::memory_order_release);
}

void Clock::resume() {
  std::lock_guard lock(reading.mutex);
  if (!reading.paused.load(std::memory_order_relaxed)) misuse("resumed while running");
  // Time goes on from the paused reading, or from where it would be had
  // the clock not been paused if that is later (the pause lasted longer in
  // real time than the advances): the offset never shrinks, so the clock
  // never falls behind the steady clock.
  const Duration ahead = frozen_reading() - Steady::now();
  const Duration offset(reading.offset.load(std::memory_order_relaxed));
  reading.offset.store(std::max(ahead, offset).count(), std::memory_order_relaxed);
  reading.paused.store(false, std::memory_order_release);
}

bool Clock::is_paused() noexcept { return reading.paused.load(std::memory_order_acquire); }

void Clock::advance(Duration by) {
  if (by < Duration::zero()) misuse("advanced by a negative duration");
  std::lock_guard lock(reading.mutex);
  if (!reading.paused.load(std::memory_order_relaxed)) misuse("advanced while running");
  reading.frozen.store(reading.frozen.load(std::memory_order_relaxed) + by.count(),
                       std::memory_order_release);
}

void Clock::advance_to(Instant at) {
  std::lock_guard lock(reading.mutex);
  if (!reading.paused.load(std::memory_order_relaxed)) misuse("advanced while running");
  const auto target = at.time_since_epoch().count();
  if (target > reading.frozen.load(std::memory_order_relaxed)) {
    reading.frozen.store(target, std::memory_order_release);
  }
}

std::size_t Clock::pending_waits() {
  Waits& w = waits();
  std::lock_guard lock(w.mutex);
  return w.deadlines.size();
}

std::optional<Instant> Clock::next_wait_deadline() {
  Waits& w = waits();
  std::lock_guard lock(w.mutex);
  if (w.deadlines.empty()) return std::nullopt;
  return *w.deadlines.begin();
}

bool Clock::has_due_wait() {
  const auto next = next_wait_deadline();
  return next && *next <= now();
}

bool Clock::advance_to_next_wait() {
  const auto next = next_wait_deadline();
  if (!next || *next <= now()) return false;
  advance_to(*next);
  return true;
}

namespace detail {

PendingWait PendingWait::note(Instant deadline) {
  PendingWait wait;
  if (!reading.paused.load(std::memory_order_acquire)) return wait;
  Waits& w = waits();
  std::lock_guard lock(w.mutex);
  w.deadlines.insert(deadline);
  wait.deadline_ = deadline;
  wait.counted_ = true;
  return wait;
}

PendingWait& PendingWait::operator=(PendingWait&& other) noexcept {
  if (this != &other) {
    reset();
    deadline_ = other.deadline_;
    counted_ = other.counted_;
    other.counted_ = false;
  }
  return *this;
}

void PendingWait::reset() noexcept {
  if (!counted_) return;
  counted_ = false;
  Waits& w = waits();
  std::lock_guard lock(w.mutex);
  const auto it = w.deadlines.find(deadline_);
  if (it != w.deadlines.end()) w.deadlines.erase(it);
}

}  // namespace detail

}  // namespace varn
