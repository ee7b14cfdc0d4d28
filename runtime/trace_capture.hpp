// The capture sink: keeps every event it receives so a test can assert what
// was emitted.
//
// `ScopedCapture` installs a capture sink for its lifetime. Matching takes a
// target, a message and fields: an empty target or message matches any, and
// every listed field must be present with the same text. Events from every
// thread are captured, including the runtime's workers, so a test that runs
// concurrently with other emitting code should match on fields that identify
// its own events.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "runtime/trace.hpp"

namespace varn::trace {

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Level max = Level::Trace) : max_(max) {}

  Level max_level() const override { return max_; }
  bool enabled(Level level, std::string_view target) const override;
  void record(const Event& event) override;

  std::vector<Event> events() const;
  std::vector<Event> matching(std::string_view target, std::string_view message = {},
                              std::initializer_list<Field> fields = {}) const;
  std::size_t count(std::string_view target, std::string_view message = {},
                    std::initializer_list<Field> fields = {}) const;
  // Exactly one matching event was captured.
  bool once(std::string_view target, std::string_view message = {},
            std::initializer_list<Field> fields = {}) const {
    return count(target, message, fields) == 1;
  }
  void clear();

 private:
  Level max_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a capture sink until destroyed.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level max = Level::Trace)
      : sink_(std::make_shared<CaptureSink>(max)), registration_(add_sink(sink_)) {}

  CaptureSink& sink() { return *sink_; }
  CaptureSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  SinkRegistration registration_;
};

}  // namespace varn::trace
