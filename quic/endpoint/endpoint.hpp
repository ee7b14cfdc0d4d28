// Endpoint: the connections that share one UDP socket, as a state machine
// that does no I/O and reads no clock.
//
// The endpoint owns its connections (a table by handle) and routes each
// datagram that arrives by its Destination Connection ID: a short header by
// the fixed-length IDs this endpoint issues, a long header by its full DCID,
// and a server's first Initials by the client-chosen DCID until the client
// switches to ours. The ID table follows the connections' ConnectionIdIssued
// and ConnectionIdRetired events; a connection that reports Drained is
// removed together with its IDs.
//
// What nobody owns is answered here: a server accepts a new connection for a
// client Initial of at least 1200 bytes, sends Version Negotiation for a
// long header of a version it does not speak (never for a Version
// Negotiation, a short header, or a datagram under 1200 bytes), and a
// stateless reset for a short header to an unknown ID. A reset is always
// smaller than the datagram that provoked it, so two endpoints that both lost
// state cannot keep resetting each other, and resets are rate-limited. A
// short header to an unknown ID whose last 16 bytes are a reset token one of
// our connections holds goes to that connection, found by the token.
//
// Nothing is kept for a datagram that does not authenticate: a new
// connection is made only once the client's first Initial packet opened
// under the Initial keys its DCID gives (anyone can make those keys, but
// random bytes do not open), and a NEW_TOKEN token is marked used only then.
// Connections the endpoint accepted whose handshake has not completed are
// half-open, counted until they complete or are removed; at
// max_half_open_connections a client without a valid token is sent a Retry
// instead of a connection, until enough of them have gone.
//
// Address validation (a listening endpoint): a client Initial may carry a
// token (address_token.hpp). A valid Retry token from the address it was
// issued to makes a connection whose address is validated and whose
// transport parameters name the Retry; an invalid one is answered with a
// stateless Initial CONNECTION_CLOSE (INVALID_TOKEN), since that client will
// not take a second Retry. A valid NEW_TOKEN token validates the address
// too; an invalid one counts as no token. Without a valid token the retry
// policy decides between a Retry and a connection held to the
// amplification limit. Each confirmed server connection is sent one
// NEW_TOKEN token for the client's next connection.
//
// Driving is the same as for one Connection: after handle_datagram,
// on_timeout or an application call on a connection, drain poll_transmit,
// then poll_event, then re-arm the timer at next_timeout(). The endpoint
// consumes the connections' endpoint events itself; the application polls
// each connection's poll_event.
//
// Cost: no call looks at every connection. The connections' deadlines sit in
// a DeadlineQueue, so next_timeout is the queue's front and on_timeout
// visits only the connections that are due; poll_transmit polls only the
// connections that may have something to send (those that received a
// datagram, had a timer fire, or reported an application call through
// ConnectionActivity), in turn. Removing a connection drops its IDs and
// tokens by the lists it keeps, and the ID tables give back their room when
// they have shrunk well below their peak.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quic/connection/connection.hpp"
#include "quic/connection/connection_id_source.hpp"
#include "quic/endpoint/address_token.hpp"
#include "quic/endpoint/deadline_queue.hpp"
#include "quic/endpoint/keyed_connection_ids.hpp"
#include "quic/endpoint/token_sealer.hpp"
#include "quic/streams/ring_queue.hpp"
#include "quic/time.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

struct PacketView;

// What a listening endpoint gives each connection it accepts.
struct ListenConfig {
  tls::ServerConfig tls;
  TransportConfig transport;
};

// When a listening endpoint makes a client without a valid token prove its
// address with a Retry before it keeps any state for the connection.
enum class RetryPolicy : std::uint8_t {
  Never,
  Always,
};

struct EndpointConfig {
  std::shared_ptr<Entropy> entropy;                    // null: the system's
  // Must derive reset tokens from a key (keyed_connection_ids) for resets
  // to reach peers after a connection is gone. Null: keyed IDs of 8 bytes
  // under a random key.
  std::shared_ptr<ConnectionIdSource> connection_ids;
  // Set: accept connections (a server).
  std::optional<ListenConfig> listen;
  // At most this many stateless resets per second.
  std::uint32_t stateless_resets_per_second = 32;
  // Endpoint-made packets (Version Negotiation, resets, Retries, token
  // refusals) waiting to be sent beyond this many are dropped.
  std::size_t max_queued_packets = 64;

  // Seals the address-validation tokens given to clients. Null:
  // AES-256-GCM under a key from `entropy`, so tokens die with the endpoint.
  // Tokens carry their time of issue as an Instant, so a key that outlives
  // the endpoint is only of use with a driver clock of the same epoch.
  std::shared_ptr<TokenSealer> token_sealer;
  RetryPolicy retry = RetryPolicy::Never;
  // A Retry token is returned within a round trip; a NEW_TOKEN token serves
  // later connections.
  Duration retry_token_lifetime = Duration::seconds(10);
  Duration new_token_lifetime = Duration::seconds(24 * 60 * 60);
  // Listening: send each client a NEW_TOKEN token once its connection is
  // confirmed.
  bool send_new_tokens = true;
  // Listening: accepted connections whose handshake has not completed (or
  // that closed before it did and are not gone yet). At this many, a client
  // Initial without a valid token is answered with a Retry, whatever
  // `retry` says: each costs some 30 KB and some CPU, and a flood of
  // Initials from spoofed addresses would otherwise take them without end.
  std::size_t max_half_open_connections = 256;
};

namespace endpoint_notice {
// A server accepted a new connection; it is in connection(handle).
struct IncomingConnection {
  std::uint64_t handle = 0;
};
// The connection drained and is gone; the handle is no longer valid.
struct ConnectionRemoved {
  std::uint64_t handle = 0;
  std::optional<CloseReason> reason;
};
}  // namespace endpoint_notice

using EndpointNotice = std::variant<endpoint_notice::IncomingConnection, endpoint_notice::ConnectionRemoved>;

struct EndpointStats {
  std::uint64_t datagrams_dropped = 0;  // unroutable and unanswered
  std::uint64_t version_negotiations_sent = 0;
  std::uint64_t stateless_resets_sent = 0;
  std::uint64_t stateless_resets_limited = 0;  // withheld by the rate limit
  std::uint64_t retries_sent = 0;
  std::uint64_t retries_for_load = 0;  // of those, sent because of max_half_open_connections
  std::uint64_t initials_unauthenticated = 0;  // new clients' Initials that did not open
  std::uint64_t invalid_token_closes_sent = 0;  // bad Retry tokens refused
  std::uint64_t new_tokens_ignored = 0;         // other tokens that failed, taken as none
  std::uint64_t new_tokens_sent = 0;
};

class Endpoint {
 public:
  explicit Endpoint(EndpointConfig config);

  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&&) noexcept = default;

  // Starts a client connection; its entropy, connection ID source and handle
  // are the endpoint's (whatever `params` held). Returns the handle.
  Result<std::uint64_t, ConnectionError> connect(Instant now, ConnectParams params);

  // `bytes` is decrypted in place; its contents are unspecified afterwards.
  // `path.local` is this endpoint's address, `path.remote` the sender's.
  void handle_datagram(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes);
  // Endpoint-made packets first, then each connection in turn.
  std::optional<Transmit> poll_transmit(Instant now, MutableByteSpan buffer);
  // The earliest deadline of all connections. After an application call it
  // may be too early (a close that pushed a deadline back), never too late,
  // until the next poll_transmit or on_timeout takes the call in; an early
  // on_timeout fires nothing.
  Instant next_timeout() const;
  void on_timeout(Instant now);
  std::optional<EndpointNotice> poll_event();

  // Null once the connection was removed (or never existed).
  Connection* connection(std::uint64_t handle);
  std::size_t connection_count() const { return connections_.size(); }
  std::size_t half_open_count() const { return half_open_; }
  std::size_t connection_id_length() const { return connection_ids_->length(); }
  const EndpointStats& stats() const { return stats_; }

 private:
  struct Queued {
    PathAddress path;
    std::vector<std::uint8_t> bytes;
  };

  // One connection and what the endpoint keeps about it. Lives in a map
  // node, which does not move: the deadline queue points at `timer`.
  struct Entry {
    explicit Entry(Connection c) : conn(std::move(c)) {}
    Connection conn;
    DeadlineQueue::Item timer;
    // What leads here, so that removal needs no search of the tables.
    std::vector<ConnectionId> ids;
    std::optional<ConnectionId> initial_id;
    std::vector<StatelessResetToken> reset_tokens;
    bool half_open = false;
    bool awaiting_token = false;  // a server connection's NEW_TOKEN token
    bool ready = false;           // in ready_
  };

  struct TokenOrder {
    bool operator()(const StatelessResetToken& a, const StatelessResetToken& b) const;
  };

  void route(std::uint64_t handle, Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes);
  void handle_long(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes,
                   std::uint32_t version, ByteSpan dcid, ByteSpan scid);
  void handle_unknown_short(Instant now, const PathAddress& path, MutableByteSpan bytes, ByteSpan dcid);
  void handle_initial(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes,
                      const ConnectionId& dcid, const ConnectionId& scid);
  // Whether the Initial packet `packet` (the first of its datagram) opens
  // under the keys of `dcid`; tried on a copy, so the datagram is intact.
  bool initial_authenticates(const PacketView& packet, const ConnectionId& dcid);
  void accept(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes,
              const ConnectionId& dcid, const ConnectionId& scid, std::optional<ConnectionId> original_dcid,
              bool address_validated);
  void send_retry(Instant now, const PathAddress& path, const ConnectionId& dcid, const ConnectionId& scid);
  void send_invalid_token_close(const PathAddress& path, const ConnectionId& dcid, const ConnectionId& scid);
  void send_new_token(Connection& conn, Instant now);
  void send_version_negotiation(const PathAddress& path, ByteSpan dcid, ByteSpan scid);
  bool reset_allowed(Instant now);
  void enqueue(const PathAddress& path, std::vector<std::uint8_t> bytes);
  void mark_ready(std::uint64_t handle, Entry& entry);
  // Takes in the connections that reported application calls: they may
  // have something to send and a new deadline.
  void absorb_activity();
  // Applies the connection's endpoint events and re-reads its deadline;
  // removes it when drained, and sends a server connection its NEW_TOKEN
  // token once it is confirmed.
  void sync(std::uint64_t handle, Instant now);
  void remove(std::map<std::uint64_t, Entry>::iterator it);
  std::optional<std::uint64_t> lookup(ByteSpan dcid) const;

  std::shared_ptr<Entropy> entropy_;
  std::shared_ptr<ConnectionIdSource> connection_ids_;
  std::optional<ListenConfig> listen_;
  std::uint32_t resets_per_second_;
  std::size_t max_queued_packets_;
  AddressTokens tokens_;
  RetryPolicy retry_;
  bool send_new_tokens_;
  std::size_t max_half_open_;

  std::map<std::uint64_t, Entry> connections_;
  std::unordered_map<ConnectionId, std::uint64_t> ids_;
  // A server connection's client-chosen Initial DCID, until it drains.
  std::unordered_map<ConnectionId, std::uint64_t> initial_ids_;
  // The peer's reset tokens each connection holds. Ordered rather than
  // hashed: the peer chooses them. It only picks the connection; whether a
  // datagram is a reset the connection decides in constant time.
  std::multimap<StatelessResetToken, std::uint64_t, TokenOrder> reset_tokens_;
  DeadlineQueue deadlines_;
  // Connections that may have something to send, each once, in turn.
  RingQueue<std::uint64_t> ready_;
  std::shared_ptr<ConnectionActivity> activity_ = std::make_shared<ConnectionActivity>();
  std::size_t half_open_ = 0;
  std::deque<Queued> queued_;
  std::deque<EndpointNotice> notices_;
  std::uint64_t next_handle_ = 1;
  // The handles one on_timeout fires, kept to reuse its room: sync() may
  // remove connections while the walk goes on.
  std::vector<std::uint64_t> walk_;
  // A copy of a new client's Initial packet, opened to authenticate it.
  std::vector<std::uint8_t> scratch_;
  Instant reset_window_start_ = Instant::from_nanoseconds(0);
  std::uint32_t resets_in_window_ = 0;
  EndpointStats stats_;
};

}  // namespace varn::quic
