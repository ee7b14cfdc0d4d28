// Error records: the one way failures travel between layers.
//
// An error type is an enumeration of kinds wrapped in a record type derived
// from `ErrorRecord<Derived, Kind>`. A record knows its kind, the source
// location where it was raised, and optionally the error that caused it.
// Kinds may carry fields: they are ordinary members of the derived type.
//
// Display text: the record's own message when its kind has one, otherwise
// "Type::Kind". The alternate text joins the messages of the whole cause chain
// with ": ". The report text is the display text followed by the causes, one a
// line, under "Caused by:" and indented by four blanks.
//
// A derived record provides:
//   static constexpr std::string_view kTypeName;           // "KeyParseError"
//   static std::string_view kind_name(Kind);               // "InvalidLength"
//   std::optional<std::string> message() const;            // nullopt: no message
// `message()` may be left out, in which case no kind has a message.
//
// Records are cheap to copy: a cause is held behind a shared reference. A
// cause of any record type is kept as `AnyError`, which is also how text-only
// errors from outside the project (system error codes, library messages) join
// a chain.
#pragma once

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace varn {

class AnyError;

namespace detail {

// The type-erased form of one error record.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string display() const = 0;
  virtual std::string_view type_name() const = 0;
  virtual std::string_view kind_name() const = 0;
  virtual const AnyError* cause() const = 0;
  virtual std::source_location location() const = 0;
  virtual const void* target(const std::type_info& type) const = 0;
};

}  // namespace detail

// Any error record, type-erased and shared. Always holds an error.
class AnyError {
 public:
  // Wraps a record of an `ErrorRecord` type.
  template <class E>
    requires requires(const E& e) { e.is_error_record(); }
  AnyError(E error);  // NOLINT(google-explicit-constructor): records convert freely into causes

  // An error known only by its text, such as a library's message.
  static AnyError from_message(std::string text,
                               std::source_location where = std::source_location::current());
  // A system error: its text is the error code's message.
  static AnyError from_error_code(std::error_code code,
                                  std::source_location where = std::source_location::current());

  std::string to_string() const { return node_->display(); }
  std::string alternate() const;
  std::string report() const;
  std::string_view type_name() const { return node_->type_name(); }
  std::string_view kind_name() const { return node_->kind_name(); }
  const AnyError* cause() const { return node_->cause(); }
  std::source_location location() const { return node_->location(); }

  // The record as its concrete type, or null when it is of another type.
  template <class E>
  const E* as() const {
    return static_cast<const E*>(node_->target(typeid(E)));
  }

 private:
  explicit AnyError(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ErrorNode> node_;
};

namespace detail {
std::string join_chain(std::string head, const AnyError* cause);
std::string report_chain(std::string head, const AnyError* cause);
}  // namespace detail

template <class Derived, class Kind>
class ErrorRecord {
 public:
  using KindType = Kind;

  explicit ErrorRecord(Kind kind, std::source_location where = std::source_location::current())
      : kind_(kind), where_(where) {}

  Kind kind() const { return kind_; }
  std::source_location location() const { return where_; }
  const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

  // Attaches the error that caused this one.
  Derived& caused_by(AnyError cause) & {
    cause_.emplace(std::move(cause));
    return self();
  }
  Derived&& caused_by(AnyError cause) && {
    cause_.emplace(std::move(cause));
    return std::move(self());
  }

  // The default: no kind has a message of its own.
  std::optional<std::string> message() const { return std::nullopt; }

  std::string to_string() const {
    if (auto text = self().message()) return *std::move(text);
    std::string out(Derived::kTypeName);
    out += "::";
    out += Derived::kind_name(kind_);
    return out;
  }
  std::string alternate() const { return detail::join_chain(to_string(), cause()); }
  std::string report() const { return detail::report_chain(to_string(), cause()); }

  void is_error_record() const {}

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
  Derived& self() { return static_cast<Derived&>(*this); }

  Kind kind_;
  std::source_location where_;
  std::optional<AnyError> cause_;
};

namespace detail {

template <class E>
class ErrorModel final : public ErrorNode {
 public:
  explicit ErrorModel(E error) : error_(std::move(error)) {}
  std::string display() const override { return error_.to_string(); }
  std::string_view type_name() const override { return E::kTypeName; }
  std::string_view kind_name() const override { return E::kind_name(error_.kind()); }
  const AnyError* cause() const override { return error_.cause(); }
  std::source_location location() const override { return error_.location(); }
  const void* target(const std::type_info& type) const override {
    return type == typeid(E) ? &error_ : nullptr;
  }

 private:
  E error_;
};

}  // namespace detail

template <class E>
  requires requires(const E& e) { e.is_error_record(); }
AnyError::AnyError(E error)
    : node_(std::make_shared<detail::ErrorModel<E>>(std::move(error))) {}

}  // namespace varn
