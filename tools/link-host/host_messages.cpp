/*
 * Turns framed JSON into host_link::Request values, and Response values back into JSON frames. One
 * static tagged-enum decoder maps each "rpc" tag to a record decoder whose fields feed a builder
 * lambda, and both decode_request and read_request go through it. On the way out, encode_response
 * opens an object and writes the response's result tag. ResponseWriter then adds the members of
 * whichever alternative the response holds, and the object is closed. read_request and
 * write_response wrap these in host_link's frame functions and turn codec failures into
 * InvalidData IoErrors, so callers see one error type.
 */
#include "tools/link-host/host_messages.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "host_link/frame.hpp"
#include "varn-base/src/json/decode.hpp"
#include "varn-base/src/json/writer.hpp"

namespace varn::link_host {
namespace {

using host_link::Direction;
using host_link::EndpointHistory;
using host_link::HistoryEntry;
using host_link::Request;
using host_link::Response;
using host_link::SpoolEntry;
using json::field;

// One request kind: its tag, and its members read into a Request.
template <class Build, class... F>
json::TaggedVariant<Request> request_variant(std::string tag, std::string name, Build build,
                                             json::Field<F>... fields) {
  // The builder's parameters receive the decoded field values by position, in the order the fields
  // are listed, so each lambda below must take them in the same order and types as its field list.
  // `name` only labels the record in the decoder's own messages.
  return json::tagged(std::move(tag),
                      json::variant_record<Request>(
                          "Request::" + std::move(name),
                          [build](F&&... values) { return Request{build(std::move(values)...)}; },
                          std::move(fields)...));
}

const json::Decoder<Request>& request_decoder() {
  using R = Request;
  // A function-local static, built once on the first call and then shared by every decode; the
  // language makes that first initialization happen once even under concurrent first calls. A
  // request kind added to Request can be decoded only once it has an entry here.
  static const auto decoder = json::tagged_enum<Request>(
      "Request", "rpc",
      {
          request_variant(
              "pair", "Pair",
              [](std::string token, std::string device) {
                return R::Pair{std::move(token), std::move(device)};
              },
              field("token", json::string()), field("device", json::string())),
          request_variant(
              "ping", "Ping", [](std::string token) { return R::Ping{std::move(token)}; },
              field("token", json::string())),
          request_variant(
              "list-endpoints", "ListEndpoints",
              [](std::string token) { return R::ListEndpoints{std::move(token)}; },
              field("token", json::string())),
          request_variant(
              "send", "Send",
              [](std::string token, std::string target, std::string from, std::string json_payload,
                 std::string body) {
                return R::Send{std::move(token), std::move(target), std::move(from),
                               std::move(json_payload), std::move(body)};
              },
              field("token", json::string()), field("target", json::string()),
              field("from", json::string()), field("json_payload", json::string()),
              field("body", json::string())),
          request_variant(
              "digest-snapshot", "DigestSnapshot",
              [](std::string token, std::string endpoint, std::optional<std::uint64_t> after) {
                return R::DigestSnapshot{std::move(token), std::move(endpoint), after};
              },
              field("token", json::string()), field("endpoint", json::string()),
              field("after", json::optional(json::u64()))),
          request_variant(
              "digest-follow", "DigestFollow",
              [](std::string token, std::string endpoint) {
                return R::DigestFollow{std::move(token), std::move(endpoint)};
              },
              field("token", json::string()), field("endpoint", json::string())),
          request_variant(
              "history-fetch", "HistoryFetch",
              [](std::string token, std::string endpoint, std::uint32_t limit) {
                return R::HistoryFetch{std::move(token), std::move(endpoint), limit};
              },
              field("token", json::string()), field("endpoint", json::string()),
              field("limit", json::u32())),
          request_variant(
              "history-fetch-all", "HistoryFetchAll",
              [](std::string token, std::uint32_t limit) {
                return R::HistoryFetchAll{std::move(token), limit};
              },
              field("token", json::string()), field("limit", json::u32())),
          request_variant(
              "spool-drain", "SpoolDrain",
              [](std::string token, std::string device) {
                return R::SpoolDrain{std::move(token), std::move(device)};
              },
              field("token", json::string()), field("device", json::string())),
      });
  return decoder;
}

void write_optional(json::Writer& w, std::string_view key,
                    const std::optional<std::string>& value) {
  // An absent value writes neither key nor value, so a missing msg_id or json does not appear as
  // null.
  if (value) w.key(key).string(*value);
}

void write_history_entry(json::Writer& w, const HistoryEntry& e) {
  // Members go out in a fixed order. An entry with no msg_id and no json, ts_ms 5, dir In, from
  // "a" and body "hi" becomes {"ts_ms":5,"dir":"in","from":"a","body":"hi"}.
  w.begin_object();
  write_optional(w, "msg_id", e.msg_id);
  w.key("ts_ms").unsigned_integer(e.ts_ms);
  w.key("dir").string(e.dir == Direction::In ? "in" : "out");
  w.key("from").string(e.from).key("body").string(e.body);
  write_optional(w, "json", e.json);
  w.end_object();
}

void write_history_entries(json::Writer& w, const std::vector<HistoryEntry>& entries) {
  w.begin_array();
  for (const auto& e : entries) write_history_entry(w, e);
  w.end_array();
}

// One overload per Response alternative, each writing only that alternative's members into the
// object encode_response has already opened and will close, so none may begin or end the outer
// object. An alternative added to Response without an overload here fails to compile at the
// std::visit.
struct ResponseWriter {
  json::Writer& w;

  void operator()(const Response::Paired& r) const {
    w.key("endpoint").string(r.endpoint).key("host_version").string(r.host_version);
  }
  // Pong adds no members, so it encodes as the result tag alone.
  void operator()(const Response::Pong&) const {}
  void operator()(const Response::Endpoints& r) const { w.key("json").string(r.json); }
  void operator()(const Response::SendResult& r) const {
    w.key("outcome").string(r.outcome).key("success").boolean(r.success);
  }
  void operator()(const Response::Digest& r) const { w.key("json").string(r.json); }
  void operator()(const Response::History& r) const {
    w.key("entries");
    write_history_entries(w, r.entries);
  }
  // Each endpoint becomes its own object holding its name and its entries array, in the order the
  // response holds them.
  void operator()(const Response::AllHistory& r) const {
    w.key("endpoints").begin_array();
    for (const EndpointHistory& h : r.endpoints) {
      w.begin_object().key("endpoint").string(h.endpoint).key("entries");
      write_history_entries(w, h.entries);
      w.end_object();
    }
    w.end_array();
  }
  // Spool entries carry `kind` where history entries carry `dir`, so they are written inline
  // rather than through write_history_entry.
  void operator()(const Response::Drained& r) const {
    w.key("entries").begin_array();
    for (const SpoolEntry& e : r.entries) {
      w.begin_object();
      write_optional(w, "msg_id", e.msg_id);
      w.key("ts_ms").unsigned_integer(e.ts_ms);
      w.key("from").string(e.from).key("kind").string(e.kind).key("body").string(e.body);
      write_optional(w, "json", e.json);
      w.end_object();
    }
    w.end_array();
  }
  void operator()(const Response::DigestDelta& r) const { w.key("delta").string(r.delta); }
  void operator()(const Response::Error& r) const { w.key("message").string(r.message); }
};

}  // namespace

Result<Request, json::Error> decode_request(std::string_view text) {
  return json::decode(text, request_decoder());
}

Result<std::string, json::Error> encode_response(const Response& response) {
  json::Writer w;
  // The tag is written before any alternative's members, which is what makes it the first member
  // of every response.
  w.begin_object().key("result").string(host_link::result_tag(response));
  std::visit(ResponseWriter{w}, response.value);
  w.end_object();
  return std::move(w).finish();
}

const std::string& request_token(const Request& request) {
  // Every Request alternative has a `token` member, so the generic lambda compiles for each. The
  // returned reference points into `request` and is valid only while the request lives.
  return std::visit([](const auto& r) -> const std::string& { return r.token; }, request.value);
}

boost::asio::awaitable<Result<Request, IoError>> read_request(AsyncByteReader& reader) {
  auto body = co_await host_link::read_frame_bytes(reader);
  if (!body) co_return fail(std::move(body).error());
  const std::vector<std::uint8_t>& bytes = *body;
  auto request = json::decode(std::span<const std::uint8_t>(bytes), request_decoder());
  // Decoder errors are flattened to their display text inside an InvalidData IoError, which serve
  // treats as a frame it must refuse.
  if (!request) co_return fail(IoError(IoErrorKind::InvalidData, request.error().to_string()));
  co_return std::move(request).value();
}

boost::asio::awaitable<Result<void, IoError>> write_response(AsyncByteWriter& writer,
                                                             const Response& response) {
  auto body = encode_response(response);
  // Encoding finishes before the writer is touched, so a failure here leaves the stream exactly
  // where it was; serve relies on that to send a replacement Error.
  if (!body) co_return fail(IoError(IoErrorKind::InvalidData, body.error().to_string()));
  const std::string& text = *body;
  // The string's chars are viewed as bytes in place; `body` owns them and lives in this coroutine
  // frame until the write completes.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  co_return co_await host_link::write_frame_bytes(writer, bytes);
}

}  // namespace varn::link_host
