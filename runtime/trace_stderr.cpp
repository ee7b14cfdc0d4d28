/*
 * Formats each event as one text line and writes it to stderr, filtered by a Filter parsed from
 * VARN_LOG. init_from_env owns the single registration that keeps the sink installed and replaces
 * it on each call.
 */
#include "runtime/trace_stderr.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace varn::trace {

Level StderrSink::max_level() const {
  // Only installed with a filter that enables something.
  return filter_.max_level().value_or(Level::Error);
}

bool StderrSink::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void StderrSink::record(const Event& event) {
  // The line is built before the lock, so only the write is serialised; the lock keeps lines from
  // concurrent threads from interleaving.
  std::string line = format_event(event);
  line.push_back('\n');
  std::lock_guard lock(write_mutex_);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

void append_fields(std::string& out, const std::vector<Field>& fields, char separator) {
  bool first = true;
  for (const Field& field : fields) {
    if (!first) out.push_back(separator);
    first = false;
    out += field.name;
    out.push_back('=');
    out += field.value;
  }
}

std::string format_time(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = time.time_since_epoch();
  const std::time_t seconds = static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since_epoch).count());
  const auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(millis));
  return buf;
}

}  // namespace

std::string format_event(const Event& event) {
  std::string out = format_time(event.time);
  const std::string_view level = level_name(event.level);
  // Right-aligns the level in six columns: "INFO" gets two spaces, "ERROR" one.
  out.append(6 - level.size(), ' ');
  out += level;
  out.push_back(' ');
  for (std::size_t i = 0; i < event.spans.size(); ++i) {
    out += event.spans[i]->name;
    if (!event.spans[i]->fields.empty()) {
      out.push_back('{');
      append_fields(out, event.spans[i]->fields, ' ');
      out.push_back('}');
    }
    // Spans are joined by ":" and the last is followed by ": ", as in "outer{a=1}:inner: ".
    out += i + 1 == event.spans.size() ? ": " : ":";
  }
  out += event.target;
  out += ": ";
  out += event.message;
  if (!event.fields.empty()) {
    out.push_back(' ');
    append_fields(out, event.fields, ' ');
  }
  return out;
}

Result<bool, FilterError> init_from_env() {
  static std::mutex mutex;
  static SinkRegistration* installed = new SinkRegistration();  // lives for the process

  const char* spec = std::getenv("VARN_LOG");
  // An unset variable parses as the empty spec, whose filter enables nothing, so the branch below
  // removes any installed sink.
  VARN_TRY(filter, Filter::parse(spec == nullptr ? "" : spec));
  std::lock_guard lock(mutex);
  if (!filter.max_level()) {
    installed->reset();
    return false;
  }
  *installed = add_sink(std::make_shared<StderrSink>(std::move(filter)));
  return true;
}

}  // namespace varn::trace
