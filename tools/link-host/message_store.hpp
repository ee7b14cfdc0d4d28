// MessageStore: the link host's messages, kept in memory for as long as the
// host runs, shared by every stream of every connection.
//
// The store has a fixed set of endpoints, named when it is made; nothing
// creates one later (a send to another name is refused). Each endpoint has
//   - a history: every message sent to it, oldest first, all incoming;
//   - a digest: a sequence number that every send to the endpoint raises by
//     one, and the change that each number stands for, written as a delta.
// Every message is also spooled for every device: a device drains, once,
// each message sent since its previous drain (every message of the host's
// life on its first).
//
// A delta is the JSON text
//   {"endpoint":"inbox","seq":3,"msg_id":"m7","ts_ms":1700000000000,"from":"a","body":"hi","json":"{}"}
// ("json" only when the send carried a payload). A digest snapshot is
//   {"endpoint":"inbox","seq":3,"changes":[delta...]}
// with the deltas whose seq is above `after` (all of them without `after`).
// Message ids are "m1", "m2", ... in the order of sends across endpoints;
// times are milliseconds since the Unix epoch, read from the store's wall
// clock when the message is stored.
//
// Following an endpoint hands out a queue of the deltas of later sends: a
// send and a follow are ordered under one lock, so a follower gets exactly
// the changes whose seq is above the seq its follow started at. A send never
// waits for a follower: each queue holds kFollowQueueCapacity deltas, and a
// follower that lets it fill up is dropped (its queue closes after the
// deltas it holds), rather than holding back the sender.
//
// Lock, not actor: every operation is a short update of a few containers,
// made from whichever task serves the stream, on any thread; one mutex
// guards the whole store. Nothing here waits or fails beyond what each
// method says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_link/messages.hpp"
#include "runtime/mpsc.hpp"

namespace varn::link_host {

inline constexpr std::size_t kFollowQueueCapacity = 1024;

// What a send stored.
struct SendReceipt {
  std::string msg_id;
  std::uint64_t seq = 0;  // the endpoint's digest sequence number after it
};

class MessageStore;

// The deltas of one follower, for as long as it lives. `deltas` yields each
// delta text; it yields nullopt only once the follower was dropped for
// falling behind (then every delta it still held has been received).
class Follow {
 public:
  Follow(Follow&&) noexcept = default;
  Follow& operator=(Follow&&) = delete;
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;
  ~Follow();

  // The endpoint's digest sequence number when the follow started.
  std::uint64_t start_seq() const { return start_seq_; }
  mpsc::Receiver<std::string>& deltas() { return deltas_; }

 private:
  friend class MessageStore;
  Follow(std::weak_ptr<MessageStore> store, std::string endpoint, std::uint64_t id,
         std::uint64_t start_seq, mpsc::Receiver<std::string> deltas)
      : store_(std::move(store)),
        endpoint_(std::move(endpoint)),
        id_(id),
        start_seq_(start_seq),
        deltas_(std::move(deltas)) {}

  std::weak_ptr<MessageStore> store_;
  std::string endpoint_;
  std::uint64_t id_ = 0;
  std::uint64_t start_seq_ = 0;
  mpsc::Receiver<std::string> deltas_;
};

class MessageStore : public std::enable_shared_from_this<MessageStore> {
 public:
  // Milliseconds since the Unix epoch; called under the store's lock.
  using WallClock = std::function<std::uint64_t()>;
  static std::uint64_t system_ms();

  // A store with these endpoints (names repeated count once).
  static std::shared_ptr<MessageStore> make(const std::vector<std::string>& endpoints,
                                            WallClock clock = &MessageStore::system_ms);

  MessageStore(const MessageStore&) = delete;
  MessageStore& operator=(const MessageStore&) = delete;

  bool has_endpoint(std::string_view name) const;
  // In name order.
  std::vector<std::string> endpoint_names() const;

  // The endpoints as a JSON array in name order:
  // [{"endpoint":"inbox","messages":2,"seq":2}].
  std::string endpoints_json() const;

  // Stores a message sent to `target` (an empty `json_payload`: none) and
  // hands its delta to every follower of `target`. Nullopt, storing
  // nothing, when there is no such endpoint.
  std::optional<SendReceipt> send(std::string_view target, std::string from,
                                  std::string json_payload, std::string body);

  // The digest snapshot (see above); nullopt for an unknown endpoint.
  std::optional<std::string> digest_json(std::string_view endpoint,
                                         std::optional<std::uint64_t> after) const;

  // The last `limit` messages of an endpoint (0: all), oldest first;
  // nullopt for an unknown endpoint.
  std::optional<std::vector<host_link::HistoryEntry>> history(std::string_view endpoint,
                                                              std::uint32_t limit) const;
  // Every endpoint's history in name order, each cut to `limit` as above.
  std::vector<host_link::EndpointHistory> all_history(std::uint32_t limit) const;

  // The messages `device` has not drained yet, oldest first; they are then
  // drained. Each entry's kind is "message".
  std::vector<host_link::SpoolEntry> drain(const std::string& device);

  // Starts following an endpoint; nullopt for an unknown one.
  std::optional<Follow> follow(std::string_view endpoint);

  // Followers of an endpoint now (dropped and ended ones not counted).
  std::size_t follower_count(std::string_view endpoint) const;

 private:
  friend class Follow;

  struct Message {
    std::string endpoint;
    std::uint64_t seq = 0;
    std::string msg_id;
    std::uint64_t ts_ms = 0;
    std::string from;
    std::string body;
    std::optional<std::string> json;
  };
  struct Follower {
    std::uint64_t id = 0;
    mpsc::Sender<std::string> sender;
  };
  struct EndpointState {
    // Indexes into messages_, oldest first.
    std::vector<std::size_t> messages;
    std::vector<Follower> followers;
  };

  explicit MessageStore(WallClock clock) : clock_(std::move(clock)) {}
  void unfollow(const std::string& endpoint, std::uint64_t id);
  static std::string delta_json(const Message& message);

  const WallClock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, EndpointState, std::less<>> endpoints_;
  // Every message of every endpoint in the order they were sent.
  std::vector<Message> messages_;
  // How many of messages_ each device has drained.
  std::map<std::string, std::size_t, std::less<>> drained_;
  std::uint64_t next_follow_id_ = 1;
};

}  // namespace varn::link_host
