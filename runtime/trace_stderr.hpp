// The opt-in stderr sink: one line per event, filtered by VARN_LOG.
//
// Nothing is printed unless a program calls `init_from_env()` and VARN_LOG is
// set to a non-empty filter (see trace_filter.hpp), for example
// `VARN_LOG=debug` or `VARN_LOG=info,varn::socket=trace`. The line format:
//
//   2026-01-02T03:04:05.678Z  INFO outer{a=1}:inner: varn::socket: bound port=4433
//
// timestamp (UTC), level, the spans with their fields, target, message, fields.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "runtime/result.hpp"
#include "runtime/trace.hpp"
#include "runtime/trace_filter.hpp"

namespace varn::trace {

class StderrSink final : public Sink {
 public:
  explicit StderrSink(Filter filter) : filter_(std::move(filter)) {}

  Level max_level() const override;
  bool enabled(Level level, std::string_view target) const override;
  void record(const Event& event) override;

 private:
  Filter filter_;
  std::mutex write_mutex_;
};

// The line the stderr sink prints for an event, without the newline.
std::string format_event(const Event& event);

// Installs the stderr sink as VARN_LOG says, replacing the one an earlier
// call installed: none when the variable is unset, empty or enables nothing.
// Returns whether a sink is now installed. A malformed VARN_LOG changes
// nothing and returns the parse error.
Result<bool, FilterError> init_from_env();

}  // namespace varn::trace
