// Structured tracing: events with a level, a target, a message and named
// fields, emitted inside nested spans, delivered to whatever sinks are
// installed.
//
// Nothing is installed by default, and then an event costs one relaxed atomic
// load: the `VARN_*` macros check the level before any field is rendered. A
// sink is installed with `add_sink` for as long as the returned registration
// lives; `trace_stderr.hpp` has the opt-in stderr sink (VARN_LOG) and
// `trace_capture.hpp` the capture sink for tests.
//
// Targets are strings such as "varn::socket"; milestone events use targets
// under "varn::_events::" (for example "varn::_events::conn::new").
//
// Field values are rendered to text when the event is emitted: integers,
// floating point numbers, bools, anything convertible to std::string_view,
// enums (as their number), std::optional (its value or "none"),
// std::chrono durations ("150ms"), and any type with a member `to_string()` or
// a `to_string(x)` found by argument-dependent lookup.
//
// Spans: a `Span` pushes itself on the calling thread's span stack and
// removes itself when destroyed, wherever that stack is at the time, so spans
// entered and left out of order by interleaved coroutines on one thread never
// corrupt the stack. A span destroyed on another thread (a coroutine resumed
// elsewhere) is dropped from its original thread's stack the next time that
// thread looks. Events record the stack they were emitted inside, outermost
// first.
//
// Everything here is thread-safe. Sinks are called concurrently from any
// thread and must not install or remove sinks from inside `record`.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace varn::trace {

// Most severe first: a sink that wants `Info` also wants `Warn` and `Error`.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

namespace detail {

template <class>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class>
inline constexpr bool kIsDuration = false;
template <class R, class P>
inline constexpr bool kIsDuration<std::chrono::duration<R, P>> = true;

std::string render_double(double value);
std::string render_nanoseconds(std::int64_t ns);

}  // namespace detail

// The text of one field value; see the header comment for what is accepted.
template <class V>
std::string to_text(const V& value) {
  if constexpr (std::is_same_v<V, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_same_v<V, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<V>) {
    return std::to_string(value);
  } else if constexpr (std::is_floating_point_v<V>) {
    return detail::render_double(static_cast<double>(value));
  } else if constexpr (std::is_enum_v<V>) {
    return std::to_string(static_cast<std::underlying_type_t<V>>(value));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (detail::kIsOptional<V>) {
    return value ? to_text(*value) : std::string("none");
  } else if constexpr (detail::kIsDuration<V>) {
    return detail::render_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(value).count());
  } else if constexpr (requires { value.to_string(); }) {
    return std::string(value.to_string());
  } else {
    static_assert(requires { to_string(value); }, "no text form for this field value");
    return std::string(to_string(value));
  }
}

// One named field with its value already rendered.
struct Field {
  template <class V>
  Field(std::string_view field_name, const V& field_value)  // NOLINT(google-explicit-constructor)
      : name(field_name), value(to_text(field_value)) {}

  std::string name;
  std::string value;

  friend bool operator==(const Field&, const Field&) = default;
};

struct SpanData {
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  // The spans the event was emitted inside, outermost first.
  std::vector<std::shared_ptr<const SpanData>> spans;
  std::chrono::system_clock::time_point time;

  // The value of the named field, or null.
  const std::string* field(std::string_view field_name) const;
};

// Receives events. `enabled` is asked before an event is built; `max_level`
// is the most verbose level the sink can want for any target (it bounds the
// cheap global check). All three may be called concurrently.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Level max_level() const = 0;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void record(const Event& event) = 0;
};

// Keeps a sink installed; removes it when destroyed.
class [[nodiscard]] SinkRegistration {
 public:
  SinkRegistration() = default;
  SinkRegistration(SinkRegistration&& other) noexcept;
  SinkRegistration& operator=(SinkRegistration&& other) noexcept;
  SinkRegistration(const SinkRegistration&) = delete;
  SinkRegistration& operator=(const SinkRegistration&) = delete;
  ~SinkRegistration();

  void reset();

 private:
  friend SinkRegistration add_sink(std::shared_ptr<Sink> sink);
  explicit SinkRegistration(std::uint64_t id) : id_(id) {}
  std::uint64_t id_ = 0;
};

SinkRegistration add_sink(std::shared_ptr<Sink> sink);

namespace detail {
// The most verbose level any installed sink wants, 0 when none is installed.
extern std::atomic<int> g_max_level;
}  // namespace detail

// The cheap check: could any sink want an event at this level?
inline bool enabled_any(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Does any sink want an event at this level and target?
bool enabled(Level level, std::string_view target);

// Builds the event and hands it to every sink that wants it. Prefer the
// macros, which skip rendering the fields when nothing listens.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

// A span on the current thread's stack for as long as it lives. A span built
// while no sink wants its level is inert and costs nothing more.
class [[nodiscard]] Span {
 public:
  Span() = default;
  Span(Level level, std::string_view name, std::initializer_list<Field> fields = {});
  Span(Span&& other) noexcept = default;
  Span& operator=(Span&&) = delete;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  bool is_active() const { return state_ != nullptr; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The live spans of the calling thread, outermost first.
std::vector<std::shared_ptr<const SpanData>> current_spans();

}  // namespace varn::trace

// VARN_INFO("varn::socket", "bound", {"port", port}, {"family", "v4"});
// The fields are rendered only when some sink wants the event.
#define VARN_EVENT(level, target, message, ...)                                   \
  do {                                                                            \
    const ::varn::trace::Level varn_event_level_ = (level);                       \
    if (::varn::trace::enabled(varn_event_level_, (target)))                      \
      ::varn::trace::emit(varn_event_level_, (target), (message), {__VA_ARGS__}); \
  } while (0)

#define VARN_ERROR(target, message, ...) \
  VARN_EVENT(::varn::trace::Level::Error, target, message, __VA_ARGS__)
#define VARN_WARN(target, message, ...) \
  VARN_EVENT(::varn::trace::Level::Warn, target, message, __VA_ARGS__)
#define VARN_INFO(target, message, ...) \
  VARN_EVENT(::varn::trace::Level::Info, target, message, __VA_ARGS__)
#define VARN_DEBUG(target, message, ...) \
  VARN_EVENT(::varn::trace::Level::Debug, target, message, __VA_ARGS__)
#define VARN_TRACE(target, message, ...) \
  VARN_EVENT(::varn::trace::Level::Trace, target, message, __VA_ARGS__)

// auto span = VARN_SPAN(Level::Debug, "remote", {"endpoint", id.fmt_short()});
// Renders the fields only when some sink wants the level.
#define VARN_SPAN(level, name, ...)                                  \
  (::varn::trace::enabled_any(level)                                 \
       ? ::varn::trace::Span((level), (name), {__VA_ARGS__}) \
       : ::varn::trace::Span())
