/*
 * Keeps the process-wide sink list and the per-thread span stacks, and builds events from them.
 * add_sink and SinkRegistration::reset change the list under the registry's exclusive lock and
 * recompute g_max_level, which enabled_any compares against before any other work. enabled and
 * emit read the list under a shared lock, so many threads can emit at once. Spans push shared
 * State onto the calling thread's stack, and emit copies that stack into each event, outermost
 * first.
 */
#include "runtime/trace.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace varn::trace {

namespace detail {
std::atomic<int> g_max_level{0};

std::string render_double(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", value);
  return buf;
}

// Tries hours down to microseconds and takes the first unit with no remainder: 90'000'000'000 ns
// is not a whole number of hours or minutes but is 90 seconds, so it gives "90s"; 1'500 ns leaves
// 500 over a microsecond and falls through to "1500ns".
std::string render_nanoseconds(std::int64_t ns) {
  struct Unit {
    std::int64_t per;
    const char* suffix;
  };
  // The largest unit that divides the value exactly, so no precision is lost.
  static constexpr Unit kUnits[] = {{3'600'000'000'000, "h"}, {60'000'000'000, "min"},
                                    {1'000'000'000, "s"},     {1'000'000, "ms"},
                                    {1'000, "us"}};
  // Zero divides by every unit and would print "0h", so it goes straight to the nanosecond form.
  if (ns != 0) {
    for (const Unit& unit : kUnits) {
      if (ns % unit.per == 0) return std::to_string(ns / unit.per) + unit.suffix;
    }
  }
  return std::to_string(ns) + "ns";
}
}  // namespace detail

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// When names repeat, the first field in emission order is returned.
const std::string* Event::field(std::string_view field_name) const {
  for (const Field& f : fields) {
    if (f.name == field_name) return &f.value;
  }
  return nullptr;
}

namespace {

struct Registry {
  std::shared_mutex mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Sink>>> sinks;
  // Starts at 1 because a SinkRegistration with id 0 is the empty one that reset skips.
  std::uint64_t next_id = 1;

  // Caller holds the mutex exclusively.
  void update_max_level() {
    int max = 0;
    for (const auto& entry : sinks) max = std::max(max, static_cast<int>(entry.second->max_level()));
    detail::g_max_level.store(max, std::memory_order_relaxed);
  }
};

Registry& registry() {
  // Never destroyed: events may be emitted from static destructors and
  // detached threads during process exit.
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

SinkRegistration add_sink(std::shared_ptr<Sink> sink) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mutex);
  const std::uint64_t id = reg.next_id++;
  reg.sinks.emplace_back(id, std::move(sink));
  reg.update_max_level();
  return SinkRegistration(id);
}

SinkRegistration::SinkRegistration(SinkRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

// reset runs first so the sink this registration already held is removed rather than left
// installed with no owner.
SinkRegistration& SinkRegistration::operator=(SinkRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SinkRegistration::~SinkRegistration() { reset(); }

void SinkRegistration::reset() {
  if (id_ == 0) return;
  // Moving the pointer out and letting it die after the lock is released means the sink's
  // destructor never runs while this thread holds the registry mutex.
  std::shared_ptr<Sink> removed;  // destroyed outside the lock
  {
    Registry& reg = registry();
    std::unique_lock lock(reg.mutex);
    auto it = std::find_if(reg.sinks.begin(), reg.sinks.end(),
                           [this](const auto& entry) { return entry.first == id_; });
    if (it != reg.sinks.end()) {
      removed = std::move(it->second);
      reg.sinks.erase(it);
    }
    reg.update_max_level();
  }
  id_ = 0;
}

bool enabled(Level level, std::string_view target) {
  if (!enabled_any(level)) return false;
  Registry& reg = registry();
  std::shared_lock lock(reg.mutex);
  for (const auto& entry : reg.sinks) {
    if (entry.second->enabled(level, target)) return true;
  }
  return false;
}

// --- spans ---------------------------------------------------------------

struct Span::State {
  std::shared_ptr<const SpanData> data;
  std::atomic<bool> closed{false};
};

namespace {

// Holds shared ownership, so a State stays valid on this stack even after its Span was destroyed
// on another thread.
thread_local std::vector<std::shared_ptr<Span::State>> t_span_stack;

// Drops spans that were closed on another thread.
void prune_span_stack() {
  std::erase_if(t_span_stack, [](const auto& state) {
    return state->closed.load(std::memory_order_acquire);
  });
}

}  // namespace

Span::Span(Level level, std::string_view name, std::initializer_list<Field> fields) {
  if (!enabled_any(level)) return;
  auto data = std::make_shared<SpanData>();
  data->name = std::string(name);
  data->fields.assign(fields.begin(), fields.end());
  state_ = std::make_shared<State>();
  state_->data = std::move(data);
  prune_span_stack();
  t_span_stack.push_back(state_);
}

Span::~Span() {
  if (!state_) return;
  // Set before the search, so if the span sits on another thread's stack, that thread drops it at
  // its next prune.
  state_->closed.store(true, std::memory_order_release);
  // Usually the top of the stack; interleaved coroutines may leave it lower.
  for (auto it = t_span_stack.rbegin(); it != t_span_stack.rend(); ++it) {
    if (*it == state_) {
      // std::next(it).base() is the forward iterator to the same element the reverse iterator
      // points at.
      t_span_stack.erase(std::next(it).base());
      break;
    }
  }
}

std::vector<std::shared_ptr<const SpanData>> current_spans() {
  prune_span_stack();
  std::vector<std::shared_ptr<const SpanData>> out;
  out.reserve(t_span_stack.size());
  for (const auto& state : t_span_stack) out.push_back(state->data);
  return out;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (!enabled_any(level)) return;
  Event event;
  event.level = level;
  event.target = std::string(target);
  event.message = std::string(message);
  event.fields.assign(fields.begin(), fields.end());
  event.spans = current_spans();
  event.time = std::chrono::system_clock::now();

  Registry& reg = registry();
  // Each sink is asked again because the macro only learned that some sink wants the event. The
  // shared lock is held through record, so a sink that adds or removes a sink from record would
  // block on a lock its own thread holds.
  std::shared_lock lock(reg.mutex);
  for (const auto& entry : reg.sinks) {
    if (entry.second->enabled(level, target)) entry.second->record(event);
  }
}

}  // namespace varn::trace
