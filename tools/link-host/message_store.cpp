/*
 * Keeps every message in one append-only vector and gives each endpoint a list of indexes into it,
 * so history and digest read one endpoint's slice while drain walks the whole vector from a
 * per-device offset. A send assigns the endpoint's seq and the store-wide msg_id, renders the
 * delta once and offers a copy to each follower queue, all under the one mutex. Because follow
 * reads the current count as its start seq under that same mutex, a follower sees exactly the
 * later sends. Follow handles hold only a weak pointer back, and their destructor removes their
 * queue through unfollow.
 */
#include "tools/link-host/message_store.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "varn-base/src/json/writer.hpp"

namespace varn::link_host {
namespace {

// The first index of the last `limit` of `count` items (0: all of them).
std::size_t tail_start(std::size_t count, std::uint32_t limit) {
  // Example: count 5 and limit 2 give 3, so indexes 3 and 4 are returned; a limit of 0, or of 5 or
  // more, gives 0, the whole list.
  if (limit == 0 || limit >= count) return 0;
  return count - limit;
}

// Writes the keys in one fixed order, adding "json" only when a payload is present; digest_json
// and delta_json both call it, so a snapshot's changes and a follower's deltas are the same text.
void write_delta(json::Writer& w, std::string_view endpoint, std::uint64_t seq,
                 std::string_view msg_id, std::uint64_t ts_ms, std::string_view from,
                 std::string_view body, const std::optional<std::string>& payload) {
  w.begin_object()
      .key("endpoint")
      .string(endpoint)
      .key("seq")
      .unsigned_integer(seq)
      .key("msg_id")
      .string(msg_id)
      .key("ts_ms")
      .unsigned_integer(ts_ms)
      .key("from")
      .string(from)
      .key("body")
      .string(body);
  if (payload) w.key("json").string(*payload);
  w.end_object();
}

// The writer fails only on invalid UTF-8, which the JSON decoder never lets
// into a request; should it happen anyway, the text says so instead of
// passing bad JSON on.
std::string finish_text(json::Writer&& w) {
  auto text = std::move(w).finish();
  if (!text) return "{\"error\":\"" + text.error().reason() + "\"}";
  return std::move(text).value();
}

}  // namespace

std::uint64_t MessageStore::system_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// When the store is already gone, lock yields null and nothing is done; otherwise unfollow removes
// this follower's sender under the store mutex.
Follow::~Follow() {
  if (auto store = store_.lock()) store->unfollow(endpoint_, id_);
}

std::shared_ptr<MessageStore> MessageStore::make(const std::vector<std::string>& endpoints,
                                                 WallClock clock) {
  // The constructor is private, so make_shared cannot reach it; the store must be owned by a
  // shared_ptr for follow's weak_from_this to yield a usable pointer.
  std::shared_ptr<MessageStore> store(new MessageStore(std::move(clock)));
  // A repeated name finds its existing entry and leaves it as it is, so it counts once.
  for (const auto& name : endpoints) store->endpoints_.try_emplace(name);
  return store;
}

bool MessageStore::has_endpoint(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return endpoints_.find(name) != endpoints_.end();
}

std::vector<std::string> MessageStore::endpoint_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, state] : endpoints_) names.push_back(name);
  return names;
}

std::string MessageStore::endpoints_json() const {
  json::Writer w;
  {
    std::lock_guard lock(mutex_);
    w.begin_array();
    for (const auto& [name, state] : endpoints_) {
      w.begin_object()
          .key("endpoint")
          .string(name)
          .key("messages")
          .unsigned_integer(state.messages.size())
          .key("seq")
          .unsigned_integer(state.messages.size())
          .end_object();
    }
    w.end_array();
  }
  return finish_text(std::move(w));
}

std::optional<SendReceipt> MessageStore::send(std::string_view target, std::string from,
                                              std::string json_payload, std::string body) {
  // Declared outside the locked block so the removed senders outlive it; their close runs only
  // after the mutex is released.
  std::vector<mpsc::Sender<std::string>> dropped;  // closed once the lock is released
  SendReceipt receipt;
  {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(target);
    if (it == endpoints_.end()) return std::nullopt;
    EndpointState& state = it->second;
    Message message;
    message.endpoint = it->first;
    // The first send to an endpoint gets seq 1, so after storing, an endpoint's seq equals its
    // message count; this is why endpoints_json and digest_json report the count as seq.
    message.seq = state.messages.size() + 1;
    // Counts messages across all endpoints: with 6 stored anywhere, the next id is "m7".
    message.msg_id = "m" + std::to_string(messages_.size() + 1);
    message.ts_ms = clock_();
    message.from = std::move(from);
    message.body = std::move(body);
    // An empty payload string means no payload, so "json" is left out of the delta.
    if (!json_payload.empty()) message.json = std::move(json_payload);
    receipt = SendReceipt{message.msg_id, message.seq};

    if (!state.followers.empty()) {
      // Rendered once, before the message is moved into messages_, and copied for each follower.
      const std::string delta = delta_json(message);
      auto& followers = state.followers;
      for (auto f = followers.begin(); f != followers.end();) {
        std::string copy = delta;
        auto sent = f->sender.try_send(std::move(copy));
        // try_send does not wait, so a slow follower cannot hold the sender back; only a full
        // queue removes the follower here.
        if (!sent && sent.error().kind() == ChannelErrorKind::Full) {
          // Too far behind: it gets what it holds, then the end of its queue.
          dropped.push_back(std::move(f->sender));
          // erase returns the next element, so the loop goes on without skipping one.
          f = followers.erase(f);
          continue;
        }
        // Closed: the follower is going away and unfollows itself.
        ++f;
      }
    }
    // The index is pushed before the message is appended, so it equals the message's position in
    // messages_.
    state.messages.push_back(messages_.size());
    messages_.push_back(std::move(message));
  }
  for (auto& sender : dropped) sender.close();
  return receipt;
}

std::optional<std::string> MessageStore::digest_json(std::string_view endpoint,
                                                     std::optional<std::uint64_t> after) const {
  json::Writer w;
  {
    std::lock_guard lock(mutex_);
    auto it = endpoints_.find(endpoint);
    if (it == endpoints_.end()) return std::nullopt;
    const EndpointState& state = it->second;
    w.begin_object()
        .key("endpoint")
        .string(it->first)
        .key("seq")
        .unsigned_integer(state.messages.size())
        .key("changes")
        .begin_array();
    // seq n is messages[n - 1]: the changes above `after` start at index `after`.
    const std::uint64_t first = after.value_or(0);
    // Example: with 3 messages and after = 1 the loop starts at index 1 and writes seq 2 and 3;
    // after = 5 is clamped to 3 and writes nothing; no after writes all three. The clamp also
    // keeps the cast to size_t in range.
    for (std::size_t i = first < state.messages.size() ? static_cast<std::size_t>(first)
                                                       : state.messages.size();
         i < state.messages.size(); ++i) {
      const Message& m = messages_[state.messages[i]];
      write_delta(w, m.endpoint, m.seq, m.msg_id, m.ts_ms, m.from, m.body, m.json);
    }
    w.end_array().end_object();
  }
  return finish_text(std::move(w));
}

std::optional<std::vector<host_link::HistoryEntry>> MessageStore::history(
    std::string_view endpoint, std::uint32_t limit) const {
  std::lock_guard lock(mutex_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return std::nullopt;
  const auto& indexes = it->second.messages;
  std::vector<host_link::HistoryEntry> entries;
  for (std::size_t i = tail_start(indexes.size(), limit); i < indexes.size(); ++i) {
    const Message& m = messages_[indexes[i]];
    entries.push_back(host_link::HistoryEntry{m.msg_id, m.ts_ms, host_link::Direction::In, m.from,
                                              m.body, m.json});
  }
  return entries;
}

std::vector<host_link::EndpointHistory> MessageStore::all_history(std::uint32_t limit) const {
  std::vector<host_link::EndpointHistory> all;
  // Names are read under one lock and each history under another, so a send made in between can
  // appear in one endpoint's history but not in one read earlier; the result is not a single
  // snapshot.
  for (auto& name : endpoint_names()) {
    auto entries = history(name, limit);
    all.push_back(host_link::EndpointHistory{
        name, entries ? std::move(*entries) : std::vector<host_link::HistoryEntry>{}});
  }
  return all;
}

std::vector<host_link::SpoolEntry> MessageStore::drain(const std::string& device) {
  std::lock_guard lock(mutex_);
  // operator[] creates a zero offset for a device seen the first time, so its first drain returns
  // every message stored so far.
  std::size_t& drained = drained_[device];
  std::vector<host_link::SpoolEntry> entries;
  for (std::size_t i = drained; i < messages_.size(); ++i) {
    const Message& m = messages_[i];
    // Entries come from the store-wide vector, so a device gets the messages of all endpoints
    // interleaved in send order.
    entries.push_back(host_link::SpoolEntry{m.msg_id, m.ts_ms, m.from, "message", m.body, m.json});
  }
  drained = messages_.size();
  return entries;
}

std::optional<Follow> MessageStore::follow(std::string_view endpoint) {
  // The channel is made before the lock is taken, so only the registration runs under the mutex.
  auto [sender, receiver] = mpsc::channel<std::string>(kFollowQueueCapacity);
  std::lock_guard lock(mutex_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return std::nullopt;
  // Ids start at 1 and are never reused, so unfollow removes exactly this follower even after
  // others have left.
  const std::uint64_t id = next_follow_id_++;
  it->second.followers.push_back(Follower{id, std::move(sender)});
  // The start seq is the count now; since send delivers under the same mutex, the first delta this
  // receiver gets has seq start_seq + 1.
  return Follow(weak_from_this(), it->first, id, it->second.messages.size(), std::move(receiver));
}

std::size_t MessageStore::follower_count(std::string_view endpoint) const {
  std::lock_guard lock(mutex_);
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? 0 : it->second.followers.size();
}

void MessageStore::unfollow(const std::string& endpoint, std::uint64_t id) {
  // Declared before the lock_guard, so it is destroyed after the guard has released the mutex;
  // locals are destroyed in reverse order.
  std::optional<mpsc::Sender<std::string>> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return;
  auto& followers = it->second.followers;
  auto f = std::find_if(followers.begin(), followers.end(),
                        [id](const Follower& follower) { return follower.id == id; });
  // A follower that send already dropped for a full queue is no longer listed, so this returns
  // with nothing to do.
  if (f == followers.end()) return;
  gone.emplace(std::move(f->sender));
  followers.erase(f);
}

std::string MessageStore::delta_json(const Message& m) {
  json::Writer w;
  write_delta(w, m.endpoint, m.seq, m.msg_id, m.ts_ms, m.from, m.body, m.json);
  return finish_text(std::move(w));
}

}  // namespace varn::link_host
