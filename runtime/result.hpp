// Result<T, E>: a value or an error, never both, never neither.
//
// Fallible operations return a Result instead of throwing. The error side is
// built with `varn::fail(e)` (or implicitly from an E when T and E differ).
// Reading the value of a failed result, or the error of a successful one, is a
// programming error and aborts.
//
// `VARN_TRY(var, expr)` unwraps `expr` into a new variable `var` or returns its
// error from the enclosing function; `VARN_CO_TRY` does the same in a
// coroutine with `co_return`. `VARN_TRY_VOID(expr)` is for results without a
// value.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace varn {

template <class E>
struct Failure {
  E error;
};

// Marks a value as the error side of a Result.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::decay_t<U>, Result>) &&
             (!std::is_same_v<std::decay_t<U>, Failure<E>>)
  Result(U&& value)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, std::move(failure.error)) {}

  // An E converts to the error side when it cannot be mistaken for a value.
  template <class G>
    requires(!std::is_constructible_v<T, G &&>) && std::is_same_v<std::decay_t<G>, E>
  Result(G&& error)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, std::forward<G>(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return check_value(), std::get<0>(v_); }
  const T& value() const& { return check_value(), std::get<0>(v_); }
  T&& value() && { return check_value(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return check_error(), std::get<1>(v_); }
  const E& error() const& { return check_error(), std::get<1>(v_); }
  E&& error() && { return check_error(), std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  void check_value() const {
    if (!has_value()) std::abort();
  }
  void check_error() const {
    if (has_value()) std::abort();
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure)  // NOLINT(google-explicit-constructor)
      : error_(std::in_place, std::move(failure.error)) {}
  template <class G>
    requires std::is_same_v<std::decay_t<G>, E>
  Result(G&& error)  // NOLINT(google-explicit-constructor)
      : error_(std::in_place, std::forward<G>(error)) {}

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }

  E& error() & { return check_error(), *error_; }
  const E& error() const& { return check_error(), *error_; }
  E&& error() && { return check_error(), std::move(*error_); }

 private:
  void check_error() const {
    if (has_value()) std::abort();
  }
  std::optional<E> error_;
};

}  // namespace varn

#define VARN_RESULT_CONCAT_INNER(a, b) a##b
#define VARN_RESULT_CONCAT(a, b) VARN_RESULT_CONCAT_INNER(a, b)

#define VARN_TRY(var, expr)                                                       \
  auto VARN_RESULT_CONCAT(varn_try_, __LINE__) = (expr);                          \
  if (!VARN_RESULT_CONCAT(varn_try_, __LINE__))                                   \
    return ::varn::fail(std::move(VARN_RESULT_CONCAT(varn_try_, __LINE__)).error()); \
  auto var = std::move(VARN_RESULT_CONCAT(varn_try_, __LINE__)).value()

#define VARN_CO_TRY(var, expr)                                                       \
  auto VARN_RESULT_CONCAT(varn_try_, __LINE__) = (expr);                             \
  if (!VARN_RESULT_CONCAT(varn_try_, __LINE__))                                      \
    co_return ::varn::fail(std::move(VARN_RESULT_CONCAT(varn_try_, __LINE__)).error()); \
  auto var = std::move(VARN_RESULT_CONCAT(varn_try_, __LINE__)).value()

#define VARN_TRY_VOID(expr)                                                       \
  do {                                                                            \
    auto varn_try_void_ = (expr);                                                 \
    if (!varn_try_void_) return ::varn::fail(std::move(varn_try_void_).error());  \
  } while (0)
