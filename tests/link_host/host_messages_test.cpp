// The host's half of the link codec against the client's: every request the
// client encodes decodes to the same request, every response the host
// encodes decodes on the client to the same response.
#include "tools/link-host/host_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::link_host {
namespace {

using host_link::Direction;
using host_link::Request;
using host_link::Response;

// Requests have no equality, so each round trip is checked three ways: the same variant index, the
// same re-encoded text and the same token. The cases cover quotes and a newline in a token,
// multibyte UTF-8, an absent and a maximal `after`, and a maximal `limit`.
TEST(HostMessages, EveryRequestTheClientWritesDecodesToTheSameRequest) {
  using R = Request;
  const std::vector<R::Variant> requests = {
      R::Pair{"t", "phone"},
      R::Ping{"t"},
      R::ListEndpoints{"t"},
      R::Send{"t", "inbox", "me", R"({"k":1})", "h\xc3\xa9llo \xf0\x9f\x99\x82"},
      R::DigestSnapshot{"t", "inbox", std::nullopt},
      R::DigestSnapshot{"t", "inbox", 18446744073709551615u},
      R::DigestFollow{"\"quoted\"\n", "inbox"},
      R::HistoryFetch{"t", "inbox", 4294967295u},
      R::HistoryFetchAll{"t", 0},
      R::SpoolDrain{"t", "phone"},
  };
  for (const auto& variant : requests) {
    const Request request{variant};
    auto text = host_link::encode_request(request);
    ASSERT_TRUE(text) << text.error().to_string();
    auto decoded = decode_request(*text);
    ASSERT_TRUE(decoded) << *text << ": " << decoded.error().to_string();
    // Two request kinds with the same members would still be told apart by the variant index.
    EXPECT_EQ(decoded->value.index(), request.value.index()) << *text;
    // Requests have no equality; the client's encoding is canonical.
    EXPECT_EQ(host_link::encode_request(*decoded).value(), *text);
    // Checks that `request_token` takes the token from the matching member for each kind, on the
    // decoded value as well as on the original.
    EXPECT_EQ(request_token(*decoded), request_token(request));
  }
}

// The host's decoder follows the client's rules. Unknown members are ignored, a null `after`
// counts as absent, and an array is read positionally. Errors about the tag carry a position,
// while errors in a variant's members do not. Each success is shown through re-encoding, so the
// expected text is the canonical form.
TEST(HostMessages, RequestsDecodeByTheReaderRules) {
  struct Case {
    std::string json;
    std::string expected;  // re-encoded request, or "error: ..."
  };
  const std::vector<Case> cases = {
      {R"({"token":"t","rpc":"ping","extra":[1,{"x":null}]})", R"({"rpc":"ping","token":"t"})"},
      {R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":null})",
       R"({"rpc":"digest-snapshot","token":"t","endpoint":"e"})"},
      {R"(["history-fetch","t","e",3])",
       R"({"rpc":"history-fetch","token":"t","endpoint":"e","limit":3})"},
      {R"({"rpc":"reboot","token":"t"})",
       "error: unknown variant `reboot`, expected one of `pair`, `ping`, `list-endpoints`, `send`, "
       "`digest-snapshot`, `digest-follow`, `history-fetch`, `history-fetch-all`, `spool-drain` at "
       "line 1 column 15"},
      {R"({"rpc":"ping"})", "error: missing field `token`"},
      {R"({"rpc":"history-fetch","token":"t","endpoint":"e","limit":-1})",
       "error: invalid value: integer `-1`, expected u32"},
      {R"({"token":"t"})", "error: missing field `rpc` at line 1 column 13"},
      {R"({"rpc":"ping","token":"t"} x)", "error: trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_request(c.json);
    // value() is safe only after a successful decode, since re-encoding a value the host decoded
    // is expected to succeed.
    const std::string got = decoded ? host_link::encode_request(*decoded).value()
                                    : "error: " + decoded.error().to_string();
    EXPECT_EQ(got, c.expected) << c.json;
  }
}

// Covers optional members both present and absent, empty vectors, a `false` SendResult, nested
// entries and multibyte UTF-8, each compared with the response's `operator==` after the client
// decodes it.
TEST(HostMessages, EveryResponseTheHostWritesDecodesOnTheClient) {
  using R = Response;
  const host_link::HistoryEntry full{"m1", 5, Direction::In, "a", "b\xc3\xa9", "{}"};
  const host_link::HistoryEntry bare{std::nullopt, 6, Direction::Out, "c", "", std::nullopt};
  const std::vector<R::Variant> responses = {
      R::Paired{"inbox", "link-host 1"},
      R::Pong{},
      R::Endpoints{R"([{"endpoint":"inbox"}])"},
      R::SendResult{"m1", true},
      R::SendResult{"unknown endpoint \"x\"", false},
      R::Digest{R"({"seq":0})"},
      R::History{{full, bare}},
      R::History{{}},
      R::AllHistory{{{"inbox", {full}}, {"other", {}}}},
      R::Drained{{{"m2", 7, "f", "message", "body", std::nullopt},
                  {std::nullopt, 8, "g", "message", "", "[1]"}}},
      R::DigestDelta{"Gr\xc3\xbc\xc3\x9f"
                     "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"},
      R::Error{"no \"such\" endpoint\n"},
  };
  for (const auto& variant : responses) {
    const Response response{variant};
    auto text = encode_response(response);
    ASSERT_TRUE(text) << text.error().to_string();
    auto decoded = host_link::decode_response(*text);
    ASSERT_TRUE(decoded) << *text << ": " << decoded.error().to_string();
    EXPECT_EQ(*decoded, response) << *text;
  }
}

// The host writes `result` first and leaves absent optional members out: the HistoryEntry with no
// msg_id or json writes neither key. A body that isn't valid UTF-8 makes encoding fail with the
// same message the client encoder gives.
TEST(HostMessages, ResponsesAreCompactWithTheTagFirst) {
  EXPECT_EQ(encode_response(Response{Response::Pong{}}).value(), R"({"result":"pong"})");
  EXPECT_EQ(encode_response(Response{Response::DigestDelta{"d"}}).value(),
            R"({"result":"digest-delta","delta":"d"})");
  EXPECT_EQ(encode_response(Response{Response::History{
                                {{std::nullopt, 1, Direction::Out, "a", "b", std::nullopt}}}})
                .value(),
            R"({"result":"history","entries":[{"ts_ms":1,"dir":"out","from":"a","body":"b"}]})");
  EXPECT_EQ(encode_response(Response{Response::Error{"\xff"}}).error().to_string(),
            "string is not valid UTF-8");
}

}  // namespace
}  // namespace varn::link_host
