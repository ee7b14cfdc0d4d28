/*
 * Text-only errors and the cause-chain formatting used by both AnyError and ErrorRecord are
 * defined here. TextNode wraps a plain string as an ErrorNode that has no cause and no concrete
 * record type, so as<E>() on it yields null for every E. join_chain and report_chain follow cause
 * pointers until they reach null.
 */
#include "runtime/error.hpp"

namespace varn {
namespace {

// An error known only by its text.
class TextNode final : public detail::ErrorNode {
 public:
  TextNode(std::string text, std::string_view kind, std::source_location where)
      : text_(std::move(text)), kind_(kind), where_(where) {}
  std::string display() const override { return text_; }
  std::string_view type_name() const override { return "Error"; }
  std::string_view kind_name() const override { return kind_; }
  const AnyError* cause() const override { return nullptr; }
  std::source_location location() const override { return where_; }
  const void* target(const std::type_info&) const override { return nullptr; }

 private:
  std::string text_;
  std::string_view kind_;
  std::source_location where_;
};

}  // namespace

AnyError AnyError::from_message(std::string text, std::source_location where) {
  // The kind name "Message" here and "System" below tell the two origins apart; the type name is
  // "Error" for both.
  return AnyError(std::make_shared<TextNode>(std::move(text), "Message", where));
}

AnyError AnyError::from_error_code(std::error_code code, std::source_location where) {
  return AnyError(std::make_shared<TextNode>(code.message(), "System", where));
}

std::string AnyError::alternate() const { return detail::join_chain(to_string(), cause()); }
std::string AnyError::report() const { return detail::report_chain(to_string(), cause()); }

namespace detail {

std::string join_chain(std::string head, const AnyError* cause) {
  // For head "A" with causes "B" then "C", this yields "A: B: C".
  for (; cause != nullptr; cause = cause->cause()) {
    head += ": ";
    head += cause->to_string();
  }
  return head;
}

std::string report_chain(std::string head, const AnyError* cause) {
  // Without a cause, the report is only the display text, with no "Caused by:" header.
  if (cause == nullptr) return head;
  // For the same chain this yields "A\n\nCaused by:\n    B\n    C".
  head += "\n\nCaused by:";
  for (; cause != nullptr; cause = cause->cause()) {
    head += "\n    ";
    head += cause->to_string();
  }
  return head;
}

}  // namespace detail
}  // namespace varn
