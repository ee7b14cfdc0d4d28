/*
 * Tests ErrorRecord, the base that error types derive from by passing their own type and a kind
 * enum, then adding a kTypeName, a kind_name function and, optionally, message(). to_string shows
 * the message, or falls back to "Type::Kind" when there is none. The construction site is recorded
 * through a defaulted std::source_location argument. caused_by links errors into a chain that
 * alternate() and report() render. AnyError erases the concrete type but keeps its type name, kind
 * and display, and as<T> recovers the record; kind_table supplies names and fixed messages that
 * are checked at compile time.
 */
#include "runtime/error.hpp"

#include <gtest/gtest.h>

#include "runtime/kind_table.hpp"

namespace varn {
namespace {

// Opaque has no message, so it exercises the "ParseError::Opaque" fallback.
enum class ParseKind { BadDigit, TooLong, Opaque };

class ParseError : public ErrorRecord<ParseError, ParseKind> {
 public:
  // The source_location default sits after position, so a caller that gives only a kind still gets
  // its own line recorded, not one inside this class.
  ParseError(ParseKind kind, int position = 0,
             std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), position_(position) {}
  static constexpr std::string_view kTypeName = "ParseError";
  // The switch names all three kinds, so "?" is reached only for a value cast from outside the
  // enum.
  static std::string_view kind_name(ParseKind kind) {
    switch (kind) {
      case ParseKind::BadDigit: return "BadDigit";
      case ParseKind::TooLong: return "TooLong";
      case ParseKind::Opaque: return "Opaque";
    }
    return "?";
  }
  // Returning std::nullopt makes to_string fall back to type and kind. The BadDigit text is built
  // from the stored position, so position 7 displays as "bad digit at 7".
  std::optional<std::string> message() const {
    switch (kind()) {
      case ParseKind::BadDigit: return "bad digit at " + std::to_string(position_);
      case ParseKind::TooLong: return "too long";
      case ParseKind::Opaque: return std::nullopt;
    }
    return std::nullopt;
  }
  int position() const { return position_; }

 private:
  int position_;
};

enum class ConnectKind { Connect, Refused };

class ConnectError : public ErrorRecord<ConnectError, ConnectKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "ConnectError";
  static std::string_view kind_name(ConnectKind kind) {
    return kind == ConnectKind::Connect ? "Connect" : "Refused";
  }
};

TEST(ErrorRecord, DisplayUsesMessageWithFieldsOrTypeAndKind) {
  EXPECT_EQ(ParseError(ParseKind::BadDigit, 7).to_string(), "bad digit at 7");
  EXPECT_EQ(ParseError(ParseKind::TooLong).to_string(), "too long");
  EXPECT_EQ(ParseError(ParseKind::Opaque).to_string(), "ParseError::Opaque");
  EXPECT_EQ(ConnectError(ConnectKind::Connect).to_string(), "ConnectError::Connect");
}

TEST(ErrorRecord, RecordsWhereItWasRaised) {
  // The +1 names the line of the next statement, where the error is built; the check passes only
  // if the default argument is evaluated at the call site.
  const auto line = std::source_location::current().line() + 1;
  ConnectError error(ConnectKind::Refused);
  EXPECT_EQ(error.location().line(), line);
  EXPECT_NE(std::string_view(error.location().file_name()).find("error_test.cpp"),
            std::string_view::npos);
  const auto field_line = std::source_location::current().line() + 1;
  ParseError with_field(ParseKind::BadDigit, 3);
  EXPECT_EQ(with_field.location().line(), field_line);
}

TEST(ErrorRecord, CauseChainFormsAlternateAndReport) {
  auto inner = AnyError::from_message("connection refused");
  // Each caused_by returns a record holding its cause, so the chain is outer -> middle -> inner,
  // and an AnyError can sit at the end.
  auto middle = ParseError(ParseKind::BadDigit, 2).caused_by(inner);
  auto outer = ConnectError(ConnectKind::Connect).caused_by(middle);

  // to_string shows only the outermost record. alternate joins every level with ": ". report puts
  // the outer text first, then "Caused by:" and each cause on its own line, indented by four
  // spaces; an error without a cause reports just its display.
  EXPECT_EQ(outer.to_string(), "ConnectError::Connect");
  EXPECT_EQ(outer.alternate(), "ConnectError::Connect: bad digit at 2: connection refused");
  EXPECT_EQ(outer.report(),
            "ConnectError::Connect\n\nCaused by:\n    bad digit at 2\n    connection refused");
  EXPECT_EQ(ParseError(ParseKind::TooLong).report(), "too long");
}

TEST(AnyError, KeepsTypeKindAndConcreteRecord) {
  // Any ErrorRecord converts implicitly to AnyError.
  AnyError any = ParseError(ParseKind::BadDigit, 9);
  EXPECT_EQ(any.type_name(), "ParseError");
  EXPECT_EQ(any.kind_name(), "BadDigit");
  EXPECT_EQ(any.to_string(), "bad digit at 9");
  ASSERT_NE(any.as<ParseError>(), nullptr);
  EXPECT_EQ(any.as<ParseError>()->position(), 9);
  // A type mismatch gives nullptr rather than throwing, so as<T> also serves as a type test.
  EXPECT_EQ(any.as<ConnectError>(), nullptr);

  AnyError copy = any;  // shares, stays intact
  EXPECT_EQ(copy.as<ParseError>()->position(), 9);
}

TEST(AnyError, FromErrorCodeUsesSystemText) {
  // The display is the error_code's own message, and no cause is attached.
  auto any = AnyError::from_error_code(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(any.to_string(), std::make_error_code(std::errc::connection_refused).message());
  EXPECT_EQ(any.cause(), nullptr);
}

// A record whose names and fixed messages come from a kind table; the kind
// without a fixed message builds its own.
enum class LinkKind { Down, Flapping, Lost };

// A row is kind, name and an optional fixed message. Rows must follow enum order with exactly one
// per kind.
constexpr auto kLinkKinds = kind_table<LinkKind>({
    {LinkKind::Down, "Down", "link is down"},
    {LinkKind::Flapping, "Flapping"},
    {LinkKind::Lost, "Lost"},
});
// Evaluated at compile time, so a table that drifts from the enum fails the build.
static_assert(kLinkKinds.covers_every_kind());
static_assert(kLinkKinds.name(LinkKind::Flapping) == "Flapping");
static_assert(kLinkKinds.fixed_message(LinkKind::Down) == "link is down");
// A row without a message yields an empty fixed_message, which message() turns into std::nullopt.
static_assert(kLinkKinds.fixed_message(LinkKind::Lost).empty());

// A row missing at the end, rows out of order, or a row too many are caught.
static_assert(!kind_table<LinkKind>({{LinkKind::Down, "Down"}, {LinkKind::Flapping, "Flapping"}})
                   .covers_every_kind());
// Every kind is present here, but out of order, and that is still rejected.
static_assert(!kind_table<LinkKind>({{LinkKind::Down, "Down"},
                                     {LinkKind::Lost, "Lost"},
                                     {LinkKind::Flapping, "Flapping"}})
                   .covers_every_kind());
// Casting 3 makes a value one past the last enumerator; the extra row is rejected.
static_assert(!kind_table<LinkKind>({{LinkKind::Down, "Down"},
                                     {LinkKind::Flapping, "Flapping"},
                                     {LinkKind::Lost, "Lost"},
                                     {static_cast<LinkKind>(3), "Extra"}})
                   .covers_every_kind());

class LinkError : public ErrorRecord<LinkError, LinkKind> {
 public:
  LinkError(LinkKind kind, int flaps = 0, std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where), flaps_(flaps) {}
  static constexpr std::string_view kTypeName = "LinkError";
  static std::string_view kind_name(LinkKind kind) { return kLinkKinds.name(kind); }
  // Flapping's row has no fixed text, so its message is built from flaps_. Down takes the table
  // text; Lost gets std::nullopt and displays as "LinkError::Lost".
  std::optional<std::string> message() const {
    if (kind() == LinkKind::Flapping) return "link flapped " + std::to_string(flaps_) + " times";
    return kLinkKinds.message(kind());
  }

 private:
  int flaps_;
};

TEST(KindTable, GivesNamesAndFixedMessages) {
  EXPECT_EQ(LinkError(LinkKind::Down).to_string(), "link is down");
  EXPECT_EQ(LinkError(LinkKind::Flapping, 4).to_string(), "link flapped 4 times");
  EXPECT_EQ(LinkError(LinkKind::Lost).to_string(), "LinkError::Lost");
  AnyError any = LinkError(LinkKind::Lost);
  // AnyError's kind_name reaches the table through LinkError::kind_name.
  EXPECT_EQ(any.kind_name(), "Lost");
  EXPECT_EQ(kLinkKinds.message(LinkKind::Down), "link is down");
  EXPECT_EQ(kLinkKinds.message(LinkKind::Lost), std::nullopt);
}

}  // namespace
}  // namespace varn
