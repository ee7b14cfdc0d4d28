/*
 * The JSON schema of the link messages. Decoders for QrPayload, the history and spool records and
 * every Response alternative are built once as function-local statics, and response_decoder picks
 * the alternative by the tag under "result". Encoding goes through json::Writer: encode_request
 * writes the "rpc" tag from rpc_tag, then the alternative's own keys via RequestWriter. The
 * debug_string overloads render values as `Name { field: value }` through DebugStruct. The tag
 * tables in rpc_tag and result_tag are indexed by variant position, so their order must follow the
 * Request and Response alternatives.
 */
#include "host_link/messages.hpp"

#include <type_traits>

#include "varn-base/src/json/debug_text.hpp"
#include "varn-base/src/json/decode.hpp"
#include "varn-base/src/json/writer.hpp"

namespace varn::host_link {
namespace {

using json::field;
using json::optional;

// --- decoders --------------------------------------------------------------

const json::Decoder<QrPayload>& qr_payload_decoder() {
  // Built on the first call and shared by every later decode. Each field's decoded value fills the
  // builder lambda's parameter in the same position, so the field list and the parameter list must
  // keep the same order and types.
  static const auto decoder = json::record<QrPayload>(
      "QrPayload",
      [](std::uint32_t v, std::string node, std::string endpoint, std::string token) {
        return QrPayload{v, std::move(node), std::move(endpoint), std::move(token)};
      },
      field("v", json::u32()), field("node", json::string()), field("endpoint", json::string()),
      field("token", json::string()));
  return decoder;
}

const json::Decoder<Direction>& direction_decoder() {
  // "in" and "out" are the only accepted strings; neither variant carries content.
  static const auto decoder = json::external_enum<Direction>(
      "Direction",
      {json::unit_variant("in", Direction::In), json::unit_variant("out", Direction::Out)});
  return decoder;
}

const json::Decoder<SpoolEntry>& spool_entry_decoder() {
  static const auto decoder = json::record<SpoolEntry>(
      "SpoolEntry",
      [](std::optional<std::string> msg_id, std::uint64_t ts_ms, std::string from,
         std::string kind, std::string body, std::optional<std::string> json) {
        return SpoolEntry{std::move(msg_id), ts_ms,          std::move(from),
                          std::move(kind),   std::move(body), std::move(json)};
      },
      field("msg_id", optional(json::string())), field("ts_ms", json::u64()),
      field("from", json::string()), field("kind", json::string()),
      field("body", json::string()), field("json", optional(json::string())));
  return decoder;
}

const json::Decoder<HistoryEntry>& history_entry_decoder() {
  static const auto decoder = json::record<HistoryEntry>(
      "HistoryEntry",
      [](std::optional<std::string> msg_id, std::uint64_t ts_ms, Direction dir, std::string from,
         std::string body, std::optional<std::string> json) {
        return HistoryEntry{std::move(msg_id), ts_ms,           dir,
                            std::move(from),   std::move(body), std::move(json)};
      },
      field("msg_id", optional(json::string())), field("ts_ms", json::u64()),
      field("dir", direction_decoder()), field("from", json::string()),
      field("body", json::string()), field("json", optional(json::string())));
  return decoder;
}

const json::Decoder<EndpointHistory>& endpoint_history_decoder() {
  static const auto decoder = json::record<EndpointHistory>(
      "EndpointHistory",
      [](std::string endpoint, std::vector<HistoryEntry> entries) {
        return EndpointHistory{std::move(endpoint), std::move(entries)};
      },
      field("endpoint", json::string()), field("entries", json::array(history_entry_decoder())));
  return decoder;
}

// Builds one tagged Response alternative: the record's display name is "Response::" plus name, and
// the lambda wraps build's result in a Response. The value types F come from the Field arguments
// and fix the lambda's parameter types, so build must accept them in field order.
template <class V, class Build, class... F>
json::TaggedVariant<Response> struct_variant(std::string tag, std::string name, Build build,
                                      json::Field<F>... fields) {
  return json::tagged(std::move(tag),
                      json::variant_record<Response>(
                          "Response::" + std::move(name),
                          [build](F&&... values) { return Response{build(std::move(values)...)}; },
                          std::move(fields)...));
}

const json::Decoder<Response>& response_decoder() {
  using R = Response;
  // The tag is read from the "result" key and chooses which of these alternatives decodes the
  // rest.
  static const auto decoder = json::tagged_enum<Response>(
      "Response", "result",
      {
          struct_variant<R::Paired>(
              "paired", "Paired",
              [](std::string endpoint, std::string host_version) {
                return R::Paired{std::move(endpoint), std::move(host_version)};
              },
              field("endpoint", json::string()), field("host_version", json::string())),
          json::tagged("pong", json::unit_content("Response::Pong", Response{R::Pong{}})),
          struct_variant<R::Endpoints>(
              "endpoints", "Endpoints", [](std::string json) { return R::Endpoints{std::move(json)}; },
              field("json", json::string())),
          struct_variant<R::SendResult>(
              "send-result", "SendResult",
              [](std::string outcome, bool success) {
                return R::SendResult{std::move(outcome), success};
              },
              field("outcome", json::string()), field("success", json::boolean())),
          struct_variant<R::Digest>(
              "digest", "Digest", [](std::string json) { return R::Digest{std::move(json)}; },
              field("json", json::string())),
          struct_variant<R::History>(
              "history", "History",
              [](std::vector<HistoryEntry> entries) { return R::History{std::move(entries)}; },
              field("entries", json::array(history_entry_decoder()))),
          struct_variant<R::AllHistory>(
              "all-history", "AllHistory",
              [](std::vector<EndpointHistory> endpoints) {
                return R::AllHistory{std::move(endpoints)};
              },
              field("endpoints", json::array(endpoint_history_decoder()))),
          struct_variant<R::Drained>(
              "drained", "Drained",
              [](std::vector<SpoolEntry> entries) { return R::Drained{std::move(entries)}; },
              field("entries", json::array(spool_entry_decoder()))),
          struct_variant<R::DigestDelta>(
              "digest-delta", "DigestDelta",
              [](std::string delta) { return R::DigestDelta{std::move(delta)}; },
              field("delta", json::string())),
          struct_variant<R::Error>(
              "error", "Error", [](std::string message) { return R::Error{std::move(message)}; },
              field("message", json::string())),
      });
  return decoder;
}

// --- encoding --------------------------------------------------------------

struct RequestWriter {
  // One overload per Request alternative, each writing that alternative's keys into the object
  // encode_request has already opened; each starts with "token".
  json::Writer& w;

  void operator()(const Request::Pair& r) const {
    w.key("token").string(r.token).key("device").string(r.device);
  }
  void operator()(const Request::Ping& r) const { w.key("token").string(r.token); }
  void operator()(const Request::ListEndpoints& r) const { w.key("token").string(r.token); }
  void operator()(const Request::Send& r) const {
    w.key("token").string(r.token).key("target").string(r.target).key("from").string(r.from);
    w.key("json_payload").string(r.json_payload).key("body").string(r.body);
  }
  void operator()(const Request::DigestSnapshot& r) const {
    w.key("token").string(r.token).key("endpoint").string(r.endpoint);
    // after is written only when set, so an absent value leaves the key out rather than writing
    // null.
    if (r.after) w.key("after").unsigned_integer(*r.after);
  }
  void operator()(const Request::DigestFollow& r) const {
    w.key("token").string(r.token).key("endpoint").string(r.endpoint);
  }
  void operator()(const Request::HistoryFetch& r) const {
    w.key("token").string(r.token).key("endpoint").string(r.endpoint);
    // Unlike after, limit is always written.
    w.key("limit").unsigned_integer(r.limit);
  }
  void operator()(const Request::HistoryFetchAll& r) const {
    w.key("token").string(r.token).key("limit").unsigned_integer(r.limit);
  }
  void operator()(const Request::SpoolDrain& r) const {
    w.key("token").string(r.token).key("device").string(r.device);
  }
};

// --- debug rendering -------------------------------------------------------

// Renders `Name { a: x, b: y }`, or `Name` alone without members.
class DebugStruct {
 public:
  // The name goes out at once; braces appear only if a member is added.
  explicit DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  DebugStruct& str(std::string_view name, std::string_view value) {
    open(name);
    json::append_debug_quote(out_, value);
    return *this;
  }
  DebugStruct& opt_str(std::string_view name, const std::optional<std::string>& value) {
    open(name);
    if (value) {
      out_ += "Some(";
      json::append_debug_quote(out_, *value);
      out_ += ')';
    } else {
      out_ += "None";
    }
    return *this;
  }
  DebugStruct& raw(std::string_view name, std::string_view text) {
    open(name);
    out_ += text;
    return *this;
  }
  template <class T>
  DebugStruct& list(std::string_view name, const std::vector<T>& items) {
    open(name);
    out_ += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ", ";
      // Each element is rendered by its own debug_string overload, so T must have one, as
      // HistoryEntry, EndpointHistory and SpoolEntry do.
      out_ += debug_string(items[i]);
    }
    out_ += ']';
    return *this;
  }
  void done() {
    // The closing brace is added only if open wrote " { ", so a struct with no members stays bare,
    // as "Pong" does.
    if (any_) out_ += " }";
  }

 private:
  void open(std::string_view name) {
    // The first member opens with " { " and each later one is preceded by ", ": two members a and
    // b render as ` { a: ..., b: ... }` once done() closes it.
    out_ += any_ ? ", " : " { ";
    any_ = true;
    out_ += name;
    out_ += ": ";
  }
  std::string& out_;
  bool any_ = false;
};

struct ResponseDebug {
  std::string& out;

  void operator()(const Response::Paired& r) const {
    DebugStruct(out, "Paired").str("endpoint", r.endpoint).str("host_version", r.host_version).done();
  }
  void operator()(const Response::Pong&) const { DebugStruct(out, "Pong").done(); }
  void operator()(const Response::Endpoints& r) const {
    DebugStruct(out, "Endpoints").str("json", r.json).done();
  }
  void operator()(const Response::SendResult& r) const {
    DebugStruct(out, "SendResult")
        .str("outcome", r.outcome)
        .raw("success", r.success ? "true" : "false")
        .done();
  }
  void operator()(const Response::Digest& r) const {
    DebugStruct(out, "Digest").str("json", r.json).done();
  }
  void operator()(const Response::History& r) const {
    DebugStruct(out, "History").list("entries", r.entries).done();
  }
  void operator()(const Response::AllHistory& r) const {
    DebugStruct(out, "AllHistory").list("endpoints", r.endpoints).done();
  }
  void operator()(const Response::Drained& r) const {
    DebugStruct(out, "Drained").list("entries", r.entries).done();
  }
  void operator()(const Response::DigestDelta& r) const {
    DebugStruct(out, "DigestDelta").str("delta", r.delta).done();
  }
  void operator()(const Response::Error& r) const {
    DebugStruct(out, "Error").str("message", r.message).done();
  }
};

}  // namespace

Result<std::string, json::Error> encode_request(const Request& request) {
  json::Writer w;
  // The "rpc" key is written first, then the alternative's own keys; for a ping that is an object
  // with "rpc" set to "ping" followed by "token".
  w.begin_object().key("rpc").string(rpc_tag(request));
  std::visit(RequestWriter{w}, request.value);
  w.end_object();
  // finish yields the text or a json::Error; write_frame reports such an error as InvalidData.
  return std::move(w).finish();
}

Result<std::string, json::Error> encode_qr_payload(const QrPayload& payload) {
  json::Writer w;
  w.begin_object()
      .key("v")
      .unsigned_integer(payload.v)
      .key("node")
      .string(payload.node)
      .key("endpoint")
      .string(payload.endpoint)
      .key("token")
      .string(payload.token)
      .end_object();
  return std::move(w).finish();
}

Result<Response, json::Error> decode_response(std::string_view text) {
  return json::decode(text, response_decoder());
}

// This overload lets read_frame pass the received body bytes straight in.
Result<Response, json::Error> decode_response(std::span<const std::uint8_t> bytes) {
  return json::decode(bytes, response_decoder());
}

Result<QrPayload, json::Error> decode_qr_payload(std::string_view text) {
  return json::decode(text, qr_payload_decoder());
}

std::string_view rpc_tag(const Request& request) {
  static constexpr std::string_view kTags[] = {
      "pair",          "ping",         "list-endpoints",    "send",        "digest-snapshot",
      "digest-follow", "history-fetch", "history-fetch-all", "spool-drain",
  };
  // The check fails the build if the number of Request alternatives and tags differ; it cannot
  // catch two tags in the wrong order.
  static_assert(std::size(kTags) == std::variant_size_v<Request::Variant>);
  // index() is the alternative's position, so a Request holding the sixth alternative yields
  // "digest-follow".
  return kTags[request.value.index()];
}

std::string_view result_tag(const Response& response) {
  static constexpr std::string_view kTags[] = {
      "paired",      "pong",    "endpoints", "send-result",  "digest",
      "history",     "all-history", "drained", "digest-delta", "error",
  };
  static_assert(std::size(kTags) == std::variant_size_v<Response::Variant>);
  // As with rpc_tag, a Response holding the ninth alternative yields "digest-delta".
  return kTags[response.value.index()];
}

std::string debug_string(const Response& response) {
  std::string out;
  std::visit(ResponseDebug{out}, response.value);
  return out;
}

std::string debug_string(const QrPayload& p) {
  std::string out;
  // v is rendered through to_string via raw, so it appears unquoted.
  DebugStruct(out, "QrPayload")
      .raw("v", std::to_string(p.v))
      .str("node", p.node)
      .str("endpoint", p.endpoint)
      .str("token", p.token)
      .done();
  return out;
}

std::string debug_string(const SpoolEntry& e) {
  std::string out;
  DebugStruct(out, "SpoolEntry")
      .opt_str("msg_id", e.msg_id)
      .raw("ts_ms", std::to_string(e.ts_ms))
      .str("from", e.from)
      .str("kind", e.kind)
      .str("body", e.body)
      .opt_str("json", e.json)
      .done();
  return out;
}

std::string debug_string(const HistoryEntry& e) {
  std::string out;
  DebugStruct(out, "HistoryEntry")
      .opt_str("msg_id", e.msg_id)
      .raw("ts_ms", std::to_string(e.ts_ms))
      .raw("dir", debug_string(e.dir))
      .str("from", e.from)
      .str("body", e.body)
      .opt_str("json", e.json)
      .done();
  return out;
}

std::string debug_string(const EndpointHistory& h) {
  std::string out;
  DebugStruct(out, "EndpointHistory").str("endpoint", h.endpoint).list("entries", h.entries).done();
  return out;
}

// Any value other than In renders as "Out".
std::string debug_string(Direction direction) { return direction == Direction::In ? "In" : "Out"; }

}  // namespace varn::host_link
