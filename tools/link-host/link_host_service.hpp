// LinkHostService: the host side of the link protocol, one bidirectional
// stream at a time, over a MessageStore shared by every stream.
//
// `serve` reads request frames from the stream's receive half and answers
// each with one response frame, until the stream ends; then it returns and
// the caller finishes the send half (finishing is the clean end a client
// reads as the end of the stream). A digest-follow is the last request of
// its stream: the stream then carries only its deltas.
//
// Every request carries the pairing token. A request with another token is
// answered with Error "invalid token" and ends the stream; so does a frame
// that is not a request (Error with the decoder's text) or is too large.
//
// Answers (an unknown endpoint is Error `unknown endpoint "NAME"`; the stream
// goes on, except for digest-follow):
//   pair               Paired { endpoint: the host's endpoint, host_version }
//   ping               Pong
//   list-endpoints     Endpoints { json: MessageStore::endpoints_json() }
//   send               SendResult { outcome: the new message's id, success:
//                      true }, and one delta to every follower of the
//                      target; an unknown target is SendResult { outcome:
//                      `unknown endpoint "NAME"`, success: false } and
//                      changes nothing (sends never create endpoints)
//   digest-snapshot    Digest { json: MessageStore::digest_json(...) }
//   history-fetch      History: the endpoint's last `limit` messages (0: all)
//   history-fetch-all  AllHistory: every endpoint's, cut the same way
//   spool-drain        Drained: what the device has not drained yet
//   digest-follow      one DigestDelta per later send to the endpoint, for
//                      as long as the follow lasts; see below.
// A response too large for a frame is answered with Error "response too
// large" instead, and the stream goes on.
//
// A follow ends, and its stream with it, when the host calls `stop`, when
// the client's half fails (reset, connection gone), when a write fails, or
// when the follower fell more than kFollowQueueCapacity deltas behind (Error
// "follow fell behind"). A client that finishes its half after the request
// is still followed; bytes it sends after the request are read and dropped.
//
// With a script, a digest-follow of the host's endpoint replays the script
// from its first step instead (see follow_script.hpp); sends to that
// endpoint are still stored, and are not streamed to its followers.
//
// `serve` runs on the caller's task, and several run at once on any
// threads. While a follow lasts, a task of its own reads the receive half to
// notice the client going; it holds the reader, which is why `serve` takes
// it shared.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/cancellation.hpp"
#include "runtime/io/byte_stream.hpp"
#include "tools/link-host/follow_script.hpp"
#include "tools/link-host/message_store.hpp"

namespace varn::link_host {

inline constexpr std::string_view kHostVersion = "link-host 1";

struct ServiceConfig {
  // The pairing token every request must carry.
  std::string token;
  // The endpoint pair answers with, and the one a script stands in for.
  std::string endpoint;
  std::optional<FollowScript> script;
};

// Why `serve` returned; for the log.
enum class StreamEnd : std::uint8_t {
  Ended,          // the client's half ended between (or inside) requests
  ReadFailed,     // reading a request failed (reset, connection gone)
  WriteFailed,    // writing a response failed
  Refused,        // answered with Error and ended: token, bad frame, unknown follow
  FollowStopped,  // the host stopped
  ClientGone,     // the client's half failed during a follow
  FellBehind,     // the follower was dropped for falling behind
  ScriptDone,     // a script ran to "end", "error" or its last step
};

// "ended", "read failed", ...
std::string_view stream_end_text(StreamEnd end);

class LinkHostService {
 public:
  LinkHostService(ServiceConfig config, std::shared_ptr<MessageStore> store);

  boost::asio::awaitable<StreamEnd> serve(std::shared_ptr<AsyncByteReader> requests,
                                          AsyncByteWriter& responses);

  // Ends every follow and script replay, now and later ones at once.
  // Thread-safe; streams waiting for a request are left to their
  // connections.
  void stop();

  MessageStore& store() { return *store_; }

 private:
  boost::asio::awaitable<StreamEnd> follow(std::shared_ptr<AsyncByteReader> requests,
                                           AsyncByteWriter& responses, const std::string& endpoint);
  boost::asio::awaitable<StreamEnd> replay_script(AsyncByteWriter& responses);

  ServiceConfig config_;
  std::shared_ptr<MessageStore> store_;
  CancellationToken stopped_;
};

}  // namespace varn::link_host
