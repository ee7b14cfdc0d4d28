// Arguments of co_awaited calls are named locals: g++ 12 destroys some
// temporaries of a co_await full-expression twice.
#include "tools/link-host/link_host_service.hpp"

#include <array>
#include <utility>
#include <variant>

#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/trace.hpp"
#include "tools/link-host/host_messages.hpp"
#include "varn-base/src/json/debug_text.hpp"

namespace varn::link_host {
namespace {

using boost::asio::awaitable;
using host_link::Request;
using host_link::Response;

constexpr std::string_view kTarget = "link_host";

// Indexed by the StreamEnd value, so the texts must stay in the enumerators' order:
// StreamEnd::Refused is 3 and maps to "refused".
constexpr std::array<std::string_view, 8> kStreamEndTexts = {
    "ended",          "read failed", "write failed",         "refused",
    "follow stopped", "client gone", "follower fell behind", "script done",
};

// Compares without an early exit, so the time taken says nothing about how
// much of the token matched.
bool same_token(std::string_view given, std::string_view expected) {
  // Different lengths return at once. For equal lengths every byte pair is XORed into `diff`,
  // which stays 0 only if all bytes match: "ab" against "ac" leaves 'b'^'c' = 1 and fails.
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return diff == 0;
}

std::string unknown_endpoint(std::string_view name) {
  return "unknown endpoint " + json::debug_quote(name);
}

Response error(std::string message) { return Response{Response::Error{std::move(message)}}; }

// The answer to every request but digest-follow.
struct Answer {
  // Both are borrowed for the length of one std::visit in serve; an Answer never outlives that
  // call.
  MessageStore& store;
  const ServiceConfig& config;

  Response operator()(const Request::Pair& r) const {
    VARN_INFO(kTarget, "paired", {"device", r.device});
    return Response{Response::Paired{config.endpoint, std::string(kHostVersion)}};
  }
  Response operator()(const Request::Ping&) const { return Response{Response::Pong{}}; }
  Response operator()(const Request::ListEndpoints&) const {
    return Response{Response::Endpoints{store.endpoints_json()}};
  }
  Response operator()(const Request::Send& r) const {
    auto receipt = store.send(r.target, r.from, r.json_payload, r.body);
    // An unknown target is still a SendResult rather than an Error, with the outcome text in place
    // of a message id and success false; the stream goes on.
    if (!receipt) return Response{Response::SendResult{unknown_endpoint(r.target), false}};
    VARN_DEBUG(kTarget, "stored", {"endpoint", r.target}, {"msg_id", receipt->msg_id},
               {"seq", receipt->seq});
    return Response{Response::SendResult{receipt->msg_id, true}};
  }
  Response operator()(const Request::DigestSnapshot& r) const {
    auto digest = store.digest_json(r.endpoint, r.after);
    if (!digest) return error(unknown_endpoint(r.endpoint));
    return Response{Response::Digest{std::move(*digest)}};
  }
  // serve handles DigestFollow before visiting, so this overload only makes the visit cover every
  // alternative.
  Response operator()(const Request::DigestFollow&) const {
    return error("digest-follow is answered by its own stream");
  }
  Response operator()(const Request::HistoryFetch& r) const {
    auto entries = store.history(r.endpoint, r.limit);
    if (!entries) return error(unknown_endpoint(r.endpoint));
    return Response{Response::History{std::move(*entries)}};
  }
  Response operator()(const Request::HistoryFetchAll& r) const {
    return Response{Response::AllHistory{store.all_history(r.limit)}};
  }
  Response operator()(const Request::SpoolDrain& r) const {
    return Response{Response::Drained{store.drain(r.device)}};
  }
};

// Reads the client's half while a follow lasts. Returns once a read fails
// (the client went away); a half the client finished is waited on until
// the task is aborted, since the client may still be reading.
awaitable<void> watch_client(std::shared_ptr<AsyncByteReader> requests) {
  // Bytes read here are discarded; the buffer size only bounds each read.
  std::array<std::uint8_t, 512> scrap{};
  for (;;) {
    auto n = co_await requests->read_some(scrap);
    if (!n) {
      VARN_DEBUG(kTarget, "follow: client half failed", {"error", n.error().to_string()});
      co_return;
    }
    // A read of 0 bytes is the client finishing its half. The default-constructed token is never
    // cancelled, so the task parks here until follow aborts it, instead of spinning on repeated
    // zero reads.
    if (*n == 0) {
      const CancellationToken never;
      co_await never.cancelled();
    }
  }
}

}  // namespace

std::string_view stream_end_text(StreamEnd end) {
  // at() throws std::out_of_range for a value outside the eight listed, rather than reading past
  // the array.
  return kStreamEndTexts.at(static_cast<std::size_t>(end));
}

LinkHostService::LinkHostService(ServiceConfig config, std::shared_ptr<MessageStore> store)
    : config_(std::move(config)), store_(std::move(store)) {}

// Cancels the token that follow and replay_script check; serve does not consult it while waiting
// between requests.
void LinkHostService::stop() { stopped_.cancel(); }

awaitable<StreamEnd> LinkHostService::serve(std::shared_ptr<AsyncByteReader> requests,
                                            AsyncByteWriter& responses) {
  for (;;) {
    auto request = co_await read_request(*requests);
    if (!request) {
      const IoError& e = request.error();
      // An end of stream, between frames or inside one, is a normal end. Any kind other than
      // InvalidData is a transport failure, with nothing worth sending back.
      if (e.kind() == IoErrorKind::UnexpectedEof) co_return StreamEnd::Ended;
      if (e.kind() != IoErrorKind::InvalidData) co_return StreamEnd::ReadFailed;
      // Not a request, or too large: the client and the host no longer agree
      // on where the stream is.
      const Response refusal = error(e.to_string());
      auto wrote = co_await write_response(responses, refusal);
      co_return wrote ? StreamEnd::Refused : StreamEnd::WriteFailed;
    }
    // The token is checked on every request, not only on pair, so each request stands on its own
    // token.
    if (!same_token(request_token(*request), config_.token)) {
      const Response refusal = error("invalid token");
      auto wrote = co_await write_response(responses, refusal);
      co_return wrote ? StreamEnd::Refused : StreamEnd::WriteFailed;
    }
    if (auto* follow_request = std::get_if<Request::DigestFollow>(&request->value)) {
      // Moved into a local owned by this frame, so the reference follow receives stays valid for
      // the whole follow.
      const std::string endpoint = std::move(follow_request->endpoint);
      // follow's StreamEnd is returned directly; after a digest-follow the loop never reads
      // another request.
      co_return co_await follow(requests, responses, endpoint);
    }

    // Every other request is answered at once against the shared store, then written as one frame.
    const Response response = std::visit(Answer{*store_, config_}, request->value);
    auto wrote = co_await write_response(responses, response);
    if (!wrote && wrote.error().kind() == IoErrorKind::InvalidData) {
      // Nothing of it was written: the stream is still in step.
      const Response too_large = error("response too large: " + wrote.error().to_string());
      // If even the short Error fails, that failure stays in `wrote` and ends the stream below.
      wrote = co_await write_response(responses, too_large);
    }
    if (!wrote) co_return StreamEnd::WriteFailed;
  }
}

awaitable<StreamEnd> LinkHostService::follow(std::shared_ptr<AsyncByteReader> requests,
                                             AsyncByteWriter& responses,
                                             const std::string& endpoint) {
  // A script stands in only for the host's own endpoint. A follow of any other name subscribes to
  // the store as usual, while the script path neither subscribes nor spawns a watcher.
  if (config_.script && endpoint == config_.endpoint) co_return co_await replay_script(responses);

  // An empty subscription is answered as an unknown endpoint and ends the stream, unlike the other
  // requests' unknown-endpoint errors.
  auto subscription = store_->follow(endpoint);
  if (!subscription) {
    const Response refusal = error(unknown_endpoint(endpoint));
    auto wrote = co_await write_response(responses, refusal);
    co_return wrote ? StreamEnd::Refused : StreamEnd::WriteFailed;
  }
  VARN_INFO(kTarget, "follow started", {"endpoint", endpoint}, {"seq", subscription->start_seq()});

  // The watcher runs as its own task sharing the reader, so a client going away is noticed even
  // while no deltas arrive.
  auto watcher = spawn(watch_client(requests));
  // Every path out of the loop below sets `end`, so this initial value is never the one returned.
  StreamEnd end = StreamEnd::FollowStopped;
  for (bool going = true; going;) {
    // Arms are listed stop first, then the watcher, then deltas, and event.index() follows that
    // order in the switch.
    auto event = co_await select_biased(on::cancelled(stopped_), on::joined(watcher),
                                        on::recv(subscription->deltas()));
    switch (event.index()) {
      case 0:
        end = StreamEnd::FollowStopped;
        going = false;
        break;
      case 1:
        end = StreamEnd::ClientGone;
        going = false;
        break;
      default: {
        auto& delta = std::get<2>(event);
        // An empty receive is answered as the follower having fallen behind: one Error, then the
        // stream ends.
        if (!delta) {
          const Response refusal = error("follow fell behind");
          auto wrote = co_await write_response(responses, refusal);
          end = wrote ? StreamEnd::FellBehind : StreamEnd::WriteFailed;
          going = false;
          break;
        }
        const Response response{Response::DigestDelta{std::move(*delta)}};
        // Each delta is written and awaited before the next is received, so a slow client lets
        // deltas pile up in the subscription.
        auto wrote = co_await write_response(responses, response);
        if (!wrote) {
          end = StreamEnd::WriteFailed;
          going = false;
        }
        break;
      }
    }
  }
  // The watcher reads the stream: it must be gone before the stream is.
  if (watcher.valid()) {
    // Abort, then join, so the watcher has stopped reading before the caller can drop `requests`.
    // The join result is discarded, since an aborted task has nothing to report.
    watcher.abort();
    auto joined = co_await watcher.join();
    (void)joined;
  }
  VARN_INFO(kTarget, "follow ended", {"endpoint", endpoint}, {"why", stream_end_text(end)});
  co_return end;
}

awaitable<StreamEnd> LinkHostService::replay_script(AsyncByteWriter& responses) {
  VARN_INFO(kTarget, "replaying the script", {"steps", config_.script->steps.size()});
  for (const ScriptStep& step : config_.script->steps) {
    // Stop is checked before each step, so a stop arriving during a write ends the replay at the
    // next step.
    if (stopped_.is_cancelled()) co_return StreamEnd::FollowStopped;
    if (auto* delta = std::get_if<ScriptDelta>(&step)) {
      const Response response{Response::DigestDelta{delta->text}};
      auto wrote = co_await write_response(responses, response);
      if (!wrote) co_return StreamEnd::WriteFailed;
    } else if (auto* pause = std::get_if<ScriptSleep>(&step)) {
      // The pause races the stop token, so a stop cuts a long sleep short instead of waiting it
      // out.
      auto woke = co_await select_biased(on::cancelled(stopped_), on::sleep(pause->duration));
      if (woke.index() == 0) co_return StreamEnd::FollowStopped;
    } else if (std::holds_alternative<ScriptEnd>(step)) {
      co_return StreamEnd::ScriptDone;
    } else {
      // Any step that is none of the first three must be ScriptError; std::get would throw if
      // another step kind reached this branch.
      const Response response = error(std::get<ScriptError>(step).text);
      auto wrote = co_await write_response(responses, response);
      // The error frame ends the replay whether or not later steps remain.
      co_return wrote ? StreamEnd::ScriptDone : StreamEnd::WriteFailed;
    }
  }
  // Running out of steps ends the same way as an explicit end step.
  co_return StreamEnd::ScriptDone;
}

}  // namespace varn::link_host
