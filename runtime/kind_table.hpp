// Kind tables: the name and fixed message of each kind of an error record,
// written once, one row per kind, instead of in two switches that must agree.
//
//   constexpr auto kKinds = kind_table<ChannelErrorKind>({
//       {ChannelErrorKind::Full, "Full", "channel is full"},
//       {ChannelErrorKind::Empty, "Empty", "channel is empty"},
//       {ChannelErrorKind::Closed, "Closed", "channel is closed"},
//   });
//   static_assert(kKinds.covers_every_kind());
//
//   std::string_view ChannelError::kind_name(Kind kind) { return kKinds.name(kind); }
//   std::optional<std::string> ChannelError::message() const { return kKinds.message(kind()); }
//
// Invariant, checked by `covers_every_kind()` at compile time: the rows list
// the kinds in declaration order, row i holding the kind whose value is i,
// and no enumerator follows the last row. Adding, removing or reordering a
// kind without its row fails the build. This fits enumerations numbered
// 0, 1, 2, ... as declared; sparse ones (wire codes) keep their switches.
//
// A row without a message says that its kind has no fixed one: the record has
// no message for it, or builds it from its fields in its own `message()`.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace varn {

template <class Kind>
struct KindRow {
  Kind kind;
  std::string_view name;       // "InvalidLength"
  std::string_view message{};  // "invalid length"; empty: no fixed message
};

namespace detail {

// Whether the value `V` of an enumeration is one of its named enumerators.
// The compilers spell a template argument that names an enumerator as its
// name, and any other value as a cast: "V = varn::Kind::Closed" against
// "V = (varn::Kind)3".
template <auto V>
consteval bool is_named_enumerator() {
  const std::string_view signature = __PRETTY_FUNCTION__;
  const std::size_t at = signature.find("V = ");
  return at != std::string_view::npos && at + 4 < signature.size() && signature[at + 4] != '(';
}

}  // namespace detail

template <class Kind, std::size_t N>
class KindTable {
  static_assert(std::is_enum_v<Kind>);

 public:
  constexpr explicit KindTable(const std::array<KindRow<Kind>, N>& rows) : rows_(rows) {}

  // Whether row i holds the kind whose value is i, for every row, the last
  // row holds a kind, and no kind has a value past it.
  consteval bool covers_every_kind() const {
    for (std::size_t i = 0; i < N; ++i) {
      if (rows_[i].kind != static_cast<Kind>(i)) return false;
    }
    return detail::is_named_enumerator<static_cast<Kind>(N - 1)>() &&
           !detail::is_named_enumerator<static_cast<Kind>(N)>();
  }

  constexpr std::string_view name(Kind kind) const {
    const KindRow<Kind>* row = find(kind);
    return row ? row->name : std::string_view("Unknown");
  }

  // The kind's fixed message, or empty when its row has none.
  constexpr std::string_view fixed_message(Kind kind) const {
    const KindRow<Kind>* row = find(kind);
    return row ? row->message : std::string_view();
  }

  // The kind's fixed message as a record's `message()` gives it: nullopt when
  // its row has none.
  std::optional<std::string> message(Kind kind) const {
    const std::string_view text = fixed_message(kind);
    if (text.empty()) return std::nullopt;
    return std::string(text);
  }

 private:
  constexpr const KindRow<Kind>* find(Kind kind) const {
    const auto index = static_cast<std::size_t>(kind);
    return index < N ? &rows_[index] : nullptr;
  }

  std::array<KindRow<Kind>, N> rows_;
};

// The table of `rows`, given in declaration order of `Kind`'s enumerators.
// Pair it with `static_assert(table.covers_every_kind())`.
template <class Kind, std::size_t N>
constexpr KindTable<Kind, N> kind_table(const KindRow<Kind> (&rows)[N]) {
  return KindTable<Kind, N>(std::to_array(rows));
}

}  // namespace varn
