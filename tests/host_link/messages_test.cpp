// Link messages: request encoding byte for byte, response and pairing
// payload decoding with the texts a user sees, and debug renderings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_link/messages.hpp"

namespace varn::host_link {
namespace {

// Folds success and failure into one string, the JSON text or "error: " plus the error's text, so
// each case can hold either kind of result in a single expected string.
std::string encoded(Request::Variant v) {
  auto text = encode_request(Request{std::move(v)});
  return text ? *text : "error: " + text.error().to_string();
}

TEST(Messages, RequestsEncodeCompactInDeclaredOrder) {
  using R = Request;
  // One table row: the request, and the exact text `encoded` must return for it.
  struct Case {
    R::Variant request;
    std::string json;
  };
  const std::vector<Case> cases = {
      {R::Pair{"t", "d"}, R"({"rpc":"pair","token":"t","device":"d"})"},
      {R::Ping{"t"}, R"({"rpc":"ping","token":"t"})"},
      {R::ListEndpoints{"t"}, R"({"rpc":"list-endpoints","token":"t"})"},
      {R::Send{"t", "to", "me", "{\"k\":1}", "hi"},
       R"({"rpc":"send","token":"t","target":"to","from":"me","json_payload":"{\"k\":1}","body":"hi"})"},
      {R::DigestSnapshot{"t", "e", std::nullopt},
       R"({"rpc":"digest-snapshot","token":"t","endpoint":"e"})"},
      {R::DigestSnapshot{"t", "e", 0}, R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":0})"},
      {R::DigestSnapshot{"t", "e", 18446744073709551615u},
       R"({"rpc":"digest-snapshot","token":"t","endpoint":"e","after":18446744073709551615})"},
      {R::DigestFollow{"t", "e"}, R"({"rpc":"digest-follow","token":"t","endpoint":"e"})"},
      {R::HistoryFetch{"t", "e", 4294967295u},
       R"({"rpc":"history-fetch","token":"t","endpoint":"e","limit":4294967295})"},
      {R::HistoryFetchAll{"t", 7}, R"({"rpc":"history-fetch-all","token":"t","limit":7})"},
      {R::SpoolDrain{"t", "d"}, R"({"rpc":"spool-drain","token":"t","device":"d"})"},
      {R::Ping{"q\"\\\n\x01\xc3\xa9"}, "{\"rpc\":\"ping\",\"token\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\"}"},
      {R::Ping{"\xff"}, "error: string is not valid UTF-8"},
  };
  // Runs every row on its own, so one wrong row doesn't hide the rest.
  for (const auto& c : cases) EXPECT_EQ(encoded(c.request), c.json);
  // Pins the size as well as the text. `{"rpc":"digest-follow","token":"t","endpoint":"e"}` is 1 +
  // 5+1+15+1 + 7+1+3+1 + 10+1+3 + 1 = 50 bytes, so any added space or newline would change the
  // count.
  EXPECT_EQ(encoded(R::DigestFollow{"t", "e"}).size(), 50u);
}

// Renders a decoded response with `debug_string`, or a failure as "error: " plus its text, so one
// expected string covers both outcomes.
std::string decoded(std::string_view text) {
  auto r = decode_response(text);
  return r ? debug_string(*r) : "error: " + r.error().to_string();
}

// The `result` tag may come before or after the other members. Unknown members are skipped even
// when nested, and trailing whitespace is accepted. An array is read as the tag followed by the
// variant's members in order. Reported columns point just past the offending token: "{}" fails at
// column 2, after the closing brace.
TEST(Messages, ResponsesDecodeAndRenderForDebugging) {
  // One table row: the input text, and either its debug rendering or its "error: ..." text.
  struct Case {
    std::string json;
    std::string expected;
  };
  // The array cases count only the members after the tag. ["digest-delta","x","y"] gives 2 where 1
  // is expected, and ["paired","a"] gives 1 where Paired needs 2.
  const std::vector<Case> cases = {
      {R"({"result":"paired","endpoint":"a","host_version":"b"})",
       R"(Paired { endpoint: "a", host_version: "b" })"},
      {R"({"delta":"x","result":"digest-delta"})", R"(DigestDelta { delta: "x" })"},
      {R"({"result":"pong","extra":{"deep":[1,2.5,null]}})", "Pong"},
      {R"({"result":"endpoints","json":"[1]"})", R"(Endpoints { json: "[1]" })"},
      {R"({"result":"send-result","outcome":"ok","success":true})",
       R"(SendResult { outcome: "ok", success: true })"},
      {R"({"json":"{\"a\":1}","result":"digest"})", R"(Digest { json: "{\"a\":1}" })"},
      {R"({"result":"history","entries":[{"msg_id":"m","ts_ms":5,"dir":"in","from":"a","body":"b","json":null},)"
       R"({"ts_ms":6,"dir":"out","from":"c","body":"d","unknown":true}]})",
       R"(History { entries: [HistoryEntry { msg_id: Some("m"), ts_ms: 5, dir: In, from: "a", body: "b", json: None }, )"
       R"(HistoryEntry { msg_id: None, ts_ms: 6, dir: Out, from: "c", body: "d", json: None }] })"},
      {R"({"result":"history","entries":[]})", "History { entries: [] }"},
      {R"({"result":"all-history","endpoints":[{"endpoint":"e","entries":[]}]})",
       R"(AllHistory { endpoints: [EndpointHistory { endpoint: "e", entries: [] }] })"},
      {R"({"result":"drained","entries":[{"ts_ms":1,"from":"f","kind":"k","body":"b","json":"{}"}]})",
       R"(Drained { entries: [SpoolEntry { msg_id: None, ts_ms: 1, from: "f", kind: "k", body: "b", json: Some("{}") }] })"},
      {R"({"result":"error","message":"no \"such\" endpoint\n"})",
       R"(Error { message: "no \"such\" endpoint\n" })"},
      {R"(["digest-delta","x"])", R"(DigestDelta { delta: "x" })"},
      {R"({"result":"pong"}   )", "Pong"},
      // Errors found while reading the text carry a position.
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"{}", "error: missing field `result` at line 1 column 2"},
      {R"({"delta":"x"})", "error: missing field `result` at line 1 column 13"},
      {"[]", "error: missing field `result` at line 1 column 2"},
      {R"({"result":"nope"})",
       "error: unknown variant `nope`, expected one of `paired`, `pong`, `endpoints`, "
       "`send-result`, `digest`, `history`, `all-history`, `drained`, `digest-delta`, `error` "
       "at line 1 column 16"},
      {R"({"result":"pong","result":"pong"})", "error: duplicate field `result` at line 1 column 25"},
      {R"({"result":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 11"},
      {R"("pong")",
       "error: invalid type: string \"pong\", expected internally tagged enum Response at line 1 column 6"},
      {R"({"result":"pong"} x)", "error: trailing characters at line 1 column 19"},
      {R"({"result":"pong","x":[1,]})", "error: trailing comma at line 1 column 25"},
      {R"({"result":"pong","x":"\ud800"})", "error: unexpected end of hex escape at line 1 column 29"},
      // Errors in the members of a variant are found after buffering: no position.
      {R"({"result":"digest-delta"})", "error: missing field `delta`"},
      {R"({"result":"error"})", "error: missing field `message`"},
      {R"({"result":"digest-delta","delta":5})", "error: invalid type: integer `5`, expected a string"},
      {R"({"result":"digest-delta","delta":"a","delta":"b"})", "error: duplicate field `delta`"},
      {R"({"result":"send-result","outcome":"x","success":"yes"})",
       "error: invalid type: string \"yes\", expected a boolean"},
      {R"({"result":"history","entries":[{"ts_ms":1,"dir":"up","from":"a","body":"b"}]})",
       "error: unknown variant `up`, expected `in` or `out`"},
      {R"({"result":"history","entries":[{"ts_ms":-1,"dir":"in","from":"a","body":"b"}]})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"result":"history","entries":[{"ts_ms":1.5,"dir":"in","from":"a","body":"b"}]})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"result":"history","entries":[{"ts_ms":1,"dir":5,"from":"a","body":"b"}]})",
       "error: invalid type: integer `5`, expected string or map"},
      {R"({"result":"history","entries":{}})", "error: invalid type: map, expected a sequence"},
      {R"(["digest-delta","x","y"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"(["paired","a"])",
       "error: invalid length 1, expected struct variant Response::Paired with 2 elements"},
  };
  // Streams the input on failure, since many rows differ only in a few characters.
  for (const auto& c : cases) EXPECT_EQ(decoded(c.json), c.expected) << c.json;
}

// An explicit null and an absent member must give equal values, checked through `operator==` and
// then member by member.
TEST(Messages, NullAndAbsentOptionalMembersDecodeAlike) {
  auto with_null = decode_response(
      R"({"result":"history","entries":[{"ts_ms":1,"dir":"in","from":"a","body":"b","json":null,"msg_id":null}]})");
  auto without = decode_response(
      R"({"result":"history","entries":[{"ts_ms":1,"dir":"in","from":"a","body":"b"}]})");
  ASSERT_TRUE(with_null);
  ASSERT_TRUE(without);
  EXPECT_EQ(*with_null, *without);
  // std::get throws if the text decoded to another variant, and `at(0)` throws if `entries` is
  // empty, so a decoding slip fails loudly here.
  const auto& entry = std::get<Response::History>(without->value).entries.at(0);
  EXPECT_FALSE(entry.json.has_value());
  EXPECT_FALSE(entry.msg_id.has_value());
}

// The object form takes its members in any order and ignores extra ones. The array form is
// positional: v, node, endpoint, token. `v` must fit a u32, so 4294967295 passes and 4294967296
// fails. Negative and floating values are refused. Unlike the variant member errors above, every
// failure here carries a position; a missing `token` is reported at column 33, the end of the
// text.
TEST(Messages, QrPayloads) {
  struct Case {
    std::string json;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"node":"n","endpoint":"e","token":"t"})",
       R"(QrPayload { v: 1, node: "n", endpoint: "e", token: "t" })"},
      {R"({"token":"t","endpoint":"e","node":"n","v":4294967295,"extra":[]})",
       R"(QrPayload { v: 4294967295, node: "n", endpoint: "e", token: "t" })"},
      {R"([2,"n","e","t"])", R"(QrPayload { v: 2, node: "n", endpoint: "e", token: "t" })"},
      {R"({"v":4294967296,"node":"n","endpoint":"e","token":"t"})",
       "error: invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":-1,"node":"n","endpoint":"e","token":"t"})",
       "error: invalid value: integer `-1`, expected u32 at line 1 column 7"},
      {R"({"v":1.0,"node":"n","endpoint":"e","token":"t"})",
       "error: invalid type: floating point `1.0`, expected u32 at line 1 column 8"},
      {R"({"v":1,"node":"n","endpoint":"e"})", "error: missing field `token` at line 1 column 33"},
      {R"({"v":1,"node":"n","node":"m","endpoint":"e","token":"t"})",
       "error: duplicate field `node` at line 1 column 24"},
      {R"({"v":1,"node":5,"endpoint":"e","token":"t"})",
       "error: invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"([1,"n"])", "error: invalid length 2, expected struct QrPayload with 4 elements at line 1 column 7"},
      {R"({"v":1,"node":"n","endpoint":"e","token":"t"}x)", "error: trailing characters at line 1 column 46"},
      {"null", "error: invalid type: null, expected struct QrPayload at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto r = decode_qr_payload(c.json);
    // Same string form as `decoded`, applied to a QrPayload.
    EXPECT_EQ(r ? debug_string(*r) : "error: " + r.error().to_string(), c.expected) << c.json;
  }

  // The quote in `node` and the newline in `token` must be escaped on the way out and restored on
  // the way back.
  const QrPayload payload{7, "node \"x\"", "ep", "tok\n"};
  auto text = encode_qr_payload(payload);
  ASSERT_TRUE(text);
  // Encoding writes the members in a fixed order, v, node, endpoint, token, whatever order a
  // decoded text had.
  EXPECT_EQ(*text, R"({"v":7,"node":"node \"x\"","endpoint":"ep","token":"tok\n"})");
  auto back = decode_qr_payload(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, payload);
}

// The tags returned here are the same strings written as the `rpc` and `result` members on the
// wire.
TEST(Messages, Tags) {
  EXPECT_EQ(rpc_tag(Request{Request::HistoryFetchAll{"t", 1}}), "history-fetch-all");
  EXPECT_EQ(result_tag(Response{Response::DigestDelta{"x"}}), "digest-delta");
  EXPECT_EQ(result_tag(Response{Response::Error{"x"}}), "error");
}

}  // namespace
}  // namespace varn::host_link
