#include "varn-base/src/json/input.hpp"

namespace varn::json {

Error Visitor::invalid_type(const Unexpected& found) const {
  return json::invalid_type(found, expecting());
}

Result<void, Error> Visitor::visit_bool(bool value) {
  return invalid_type(Unexpected::of_bool(value));
}
Result<void, Error> Visitor::visit_u64(std::uint64_t value) {
  return invalid_type(Unexpected::of_unsigned(value));
}
Result<void, Error> Visitor::visit_i64(std::int64_t value) {
  return invalid_type(Unexpected::of_signed(value));
}
Result<void, Error> Visitor::visit_f64(double value) {
  return invalid_type(Unexpected::of_float(value));
}
Result<void, Error> Visitor::visit_str(std::string_view value) {
  return invalid_type(Unexpected::of_str(value));
}
Result<void, Error> Visitor::visit_unit() { return invalid_type(Unexpected::null()); }
Result<void, Error> Visitor::visit_none() {
  return invalid_type(Unexpected::other("Option value"));
}
Result<void, Error> Visitor::visit_some(Input&) {
  return invalid_type(Unexpected::other("Option value"));
}
Result<void, Error> Visitor::visit_seq(SeqAccess&) { return invalid_type(Unexpected::seq()); }
Result<void, Error> Visitor::visit_map(MapAccess&) { return invalid_type(Unexpected::map()); }
Result<void, Error> Visitor::visit_enum(EnumAccess&) {
  return invalid_type(Unexpected::other("enum"));
}

}  // namespace varn::json
