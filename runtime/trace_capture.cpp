/*
 * Stores copies of received events under a mutex and answers queries over them. matching, count
 * and once all filter through matches, so they agree on what counts as a match.
 */
#include "runtime/trace_capture.hpp"

#include <algorithm>

namespace varn::trace {

namespace {

bool matches(const Event& event, std::string_view target, std::string_view message,
             std::initializer_list<Field> fields) {
  // An empty target or message matches anything, and an empty field list passes all_of, so an
  // empty query accepts every event; fields the event has beyond those listed are ignored.
  if (!target.empty() && event.target != target) return false;
  if (!message.empty() && event.message != message) return false;
  return std::all_of(fields.begin(), fields.end(), [&](const Field& wanted) {
    const std::string* value = event.field(wanted.name);
    return value != nullptr && *value == wanted.value;
  });
}

}  // namespace

bool CaptureSink::enabled(Level level, std::string_view /*target*/) const {
  // Only the level is compared; every target is captured.
  return static_cast<int>(level) <= static_cast<int>(max_);
}

void CaptureSink::record(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CaptureSink::matching(std::string_view target, std::string_view message,
                                         std::initializer_list<Field> fields) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const Event& event : events_) {
    if (matches(event, target, message, fields)) out.push_back(event);
  }
  return out;
}

std::size_t CaptureSink::count(std::string_view target, std::string_view message,
                               std::initializer_list<Field> fields) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      events_.begin(), events_.end(),
      [&](const Event& event) { return matches(event, target, message, fields); }));
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace varn::trace
