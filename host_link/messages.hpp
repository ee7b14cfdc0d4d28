// Link messages: what a paired client and its host say to each other, and the
// pairing payload that the host shows as a QR code.
//
// A client encodes `Request`s and decodes `Response`s and `QrPayload`s; it
// never does the reverse. Each message is one compact JSON object:
//   - Request: `{"rpc":"<tag>", ...members in declared order}`; optional
//     members are written only when present. DigestFollow with token "t" and
//     endpoint "e" is exactly {"rpc":"digest-follow","token":"t","endpoint":"e"}.
//   - Response: `{"result":"<tag>", ...}` with the tag anywhere among the
//     members; members a variant does not have are ignored; optional members
//     may be absent or null.
//   - QrPayload and the records inside responses: objects (or arrays of their
//     members in declared order).
// Decoding reads the whole input as one JSON value (see varn-base/src/json/
// decode.hpp for the rules and the error texts).
//
// `debug_string` renders a value the way diagnostics show it:
// `Paired { endpoint: "a", host_version: "b" }`, `Pong`,
// `HistoryEntry { msg_id: Some("m"), ts_ms: 5, dir: In, ... }`, `[]`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/json/error.hpp"

namespace varn::host_link {

// The pairing payload, read from the QR code's JSON text.
struct QrPayload {
  std::uint32_t v = 0;   // payload format version (read, not used)
  std::string node;      // the host's endpoint identifier in text form
  std::string endpoint;  // an endpoint name of the host (not used to connect)
  std::string token;     // the pairing token put into every request

  bool operator==(const QrPayload&) const = default;
};

enum class Direction { In, Out };

// A message waiting in the host's spool.
struct SpoolEntry {
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  std::string from;
  std::string kind;
  std::string body;
  std::optional<std::string> json;

  bool operator==(const SpoolEntry&) const = default;
};

// One message of an endpoint's history.
struct HistoryEntry {
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  Direction dir = Direction::In;
  std::string from;
  std::string body;
  std::optional<std::string> json;

  bool operator==(const HistoryEntry&) const = default;
};

struct EndpointHistory {
  std::string endpoint;
  std::vector<HistoryEntry> entries;

  bool operator==(const EndpointHistory&) const = default;
};

struct Request {
  struct Pair {
    std::string token;
    std::string device;
  };
  struct Ping {
    std::string token;
  };
  struct ListEndpoints {
    std::string token;
  };
  struct Send {
    std::string token;
    std::string target;
    std::string from;
    std::string json_payload;
    std::string body;
  };
  struct DigestSnapshot {
    std::string token;
    std::string endpoint;
    std::optional<std::uint64_t> after;
  };
  struct DigestFollow {
    std::string token;
    std::string endpoint;
  };
  struct HistoryFetch {
    std::string token;
    std::string endpoint;
    std::uint32_t limit = 0;
  };
  struct HistoryFetchAll {
    std::string token;
    std::uint32_t limit = 0;
  };
  struct SpoolDrain {
    std::string token;
    std::string device;
  };

  using Variant = std::variant<Pair, Ping, ListEndpoints, Send, DigestSnapshot, DigestFollow,
                               HistoryFetch, HistoryFetchAll, SpoolDrain>;
  Variant value;
};

struct Response {
  struct Paired {
    std::string endpoint;
    std::string host_version;
    bool operator==(const Paired&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct Endpoints {
    std::string json;  // carried unchanged
    bool operator==(const Endpoints&) const = default;
  };
  struct SendResult {
    std::string outcome;
    bool success = false;
    bool operator==(const SendResult&) const = default;
  };
  struct Digest {
    std::string json;  // carried unchanged
    bool operator==(const Digest&) const = default;
  };
  struct History {
    std::vector<HistoryEntry> entries;
    bool operator==(const History&) const = default;
  };
  struct AllHistory {
    std::vector<EndpointHistory> endpoints;
    bool operator==(const AllHistory&) const = default;
  };
  struct Drained {
    std::vector<SpoolEntry> entries;
    bool operator==(const Drained&) const = default;
  };
  struct DigestDelta {
    std::string delta;
    bool operator==(const DigestDelta&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };

  // In the order of the tags in "unknown variant" messages.
  using Variant = std::variant<Paired, Pong, Endpoints, SendResult, Digest, History, AllHistory,
                               Drained, DigestDelta, Error>;
  Variant value;

  bool operator==(const Response&) const = default;
};

// The JSON text of a request: compact, members in declared order. Fails only
// for strings that are not valid UTF-8.
Result<std::string, json::Error> encode_request(const Request& request);

// The JSON text of a pairing payload (what a host would show).
Result<std::string, json::Error> encode_qr_payload(const QrPayload& payload);

Result<Response, json::Error> decode_response(std::string_view text);
Result<Response, json::Error> decode_response(std::span<const std::uint8_t> bytes);
Result<QrPayload, json::Error> decode_qr_payload(std::string_view text);

// "pair", "digest-follow", ... / "paired", "digest-delta", ...
std::string_view rpc_tag(const Request& request);
std::string_view result_tag(const Response& response);

std::string debug_string(const Response& response);
std::string debug_string(const QrPayload& payload);
std::string debug_string(const SpoolEntry& entry);
std::string debug_string(const HistoryEntry& entry);
std::string debug_string(const EndpointHistory& history);
std::string debug_string(Direction direction);

}  // namespace varn::host_link
