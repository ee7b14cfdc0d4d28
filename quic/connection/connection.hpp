// Connection: one QUIC version 1 connection, client or server, as a state
// machine that does no I/O and reads no clock.
//
// The driver feeds it what arrives and asks it what to send:
//
//   handle_datagram(now, path, ecn, bytes)   a UDP datagram for this connection
//   poll_transmit(now, buffer)               the next datagram(s) to send, until
//                                            it returns nothing
//   next_timeout()                           the earliest deadline
//   on_timeout(now)                          handles the deadlines due at `now`
//   poll_event() / poll_endpoint_event()     what happened
//
// After any call that changes state (a datagram, a timeout, an application
// call) the driver drains poll_transmit, then both event queues, then re-arms
// its timer at next_timeout(). `now` must never go backwards.
//
// Deadlines are a fixed set of slots (TimerSlot); next_timeout is their
// minimum and on_timeout handles every slot that is due, in the slot order.
//
// Life cycle:
//
//   handshaking ──TLS done──► connected ──HANDSHAKE_DONE──► confirmed
//        │                        │                           │
//        └────────────────────────┴─── close() / error ──► closing ─┐
//                                 peer CONNECTION_CLOSE ─► draining ─┴─ 3×PTO ─► drained
//   idle timeout / stateless reset ──────────────────────────────────────────► drained
//
// Paths are a table keyed by PathId; path 0 is the one the handshake used.
// Each path keeps its own addresses, validation state, RTT estimate,
// congestion controller, pacer, MTU, ECN state and application packet number
// space, so that further paths can be added without reshaping the rest.
//
// Path MTU: datagrams start at initial_mtu. Once the handshake is confirmed
// and a path validated, poll_transmit slips PING+PADDING probes of larger
// sizes between the other datagrams (each a transmit of its own) and raises
// the path's size to every probe acknowledged, up to the smaller of max_mtu
// and the peer's max_udp_payload_size; see PathMtuDiscovery. There is no
// timer for it: an idle connection searches again only when it next sends
// (a keep-alive is enough).
//
// Not thread-safe: one connection belongs to one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/connection/connection_error.hpp"
#include "quic/connection/connection_event.hpp"
#include "quic/connection/connection_id_source.hpp"
#include "quic/connection/net_address.hpp"
#include "quic/connection/transport_config.hpp"
#include "quic/recovery/ecn_codepoint.hpp"
#include "quic/role.hpp"
#include "quic/time.hpp"
#include "quic/tls/tls_config.hpp"
#include "quic/transport_parameters.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

namespace detail {
struct ConnectionState;
}

// The deadline slots, in the order on_timeout handles them.
enum class TimerSlot : std::uint8_t {
  Close,           // end of the closing or draining period
  Idle,            // idle timeout
  KeyDiscard,      // drop the previous 1-RTT read keys
  PathValidation,  // a PATH_CHALLENGE went unanswered
  LossDetection,   // loss time threshold or probe timeout
  AckDelay,        // an acknowledgment is due
  KeepAlive,       // send something so the path stays open
  Pacing,          // the pacer allows the next packet
};
inline constexpr std::size_t kTimerSlotCount = 8;

// What poll_transmit wrote: `size` bytes at the start of the buffer, one
// datagram or several of `segment_size` bytes each (the last may be shorter),
// all for the same path and with the same ECN mark.
struct Transmit {
  PathAddress path;  // send from path.local to path.remote
  EcnCodepoint ecn = EcnCodepoint::NotEct;
  std::size_t size = 0;
  std::size_t segment_size = 0;

  std::size_t segments() const { return segment_size == 0 ? 0 : (size + segment_size - 1) / segment_size; }
};

struct PathStats {
  PathId id = 0;
  PathAddress address;
  bool validated = false;
  Duration smoothed_rtt;
  Duration min_rtt;
  Duration latest_rtt;
  std::uint64_t congestion_window = 0;
  std::uint64_t bytes_in_flight = 0;
  std::size_t mtu = 0;  // largest datagram (UDP payload) sent, probes aside
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_lost = 0;
  bool ecn_capable = false;
};

struct ConnectionStats {
  std::vector<PathStats> paths;
  // DATAGRAMs pushed out of a full queue (both ways) or too large after
  // the path MTU shrank.
  std::uint64_t datagrams_dropped = 0;
  std::uint64_t key_updates = 0;        // 1-RTT key phases completed
  std::uint64_t packets_dropped = 0;    // received but undecryptable or invalid
};

// Where the connections of one endpoint report the application calls (a
// write, a read that reopens flow control, a close...) that may have given
// them something to send or moved their deadline, so that the endpoint polls
// those connections rather than all of them. A connection reports its handle
// once, then not again until its next poll_transmit.
class ConnectionActivity {
 public:
  void report(std::uint64_t handle) { handles_.push_back(handle); }
  std::span<const std::uint64_t> reported() const { return handles_; }
  // Forgets the reports; keeps the room unless a burst made it large.
  void clear();

 private:
  std::vector<std::uint64_t> handles_;
};

struct ConnectParams {
  tls::ClientConfig tls;
  // The name the server must prove (a DNS name or an IP literal).
  std::string server_name;
  PathAddress path;
  TransportConfig transport;
  // An address-validation token from an earlier NEW_TOKEN.
  std::vector<std::uint8_t> token;
  std::shared_ptr<Entropy> entropy;                     // null: the system's
  std::shared_ptr<ConnectionIdSource> connection_ids;   // null: random IDs
  std::uint64_t handle = 0;                             // 0: a fresh one
  std::shared_ptr<ConnectionActivity> activity = nullptr;  // null: reports nothing
};

// A server connection is made for the client's first acceptable Initial
// packet; the endpoint then passes that datagram to handle_datagram.
struct AcceptParams {
  tls::ServerConfig tls;
  PathAddress path;
  TransportConfig transport;
  // The Destination and Source Connection IDs of the client's Initial.
  ConnectionId initial_dcid;
  ConnectionId client_scid;
  // After a Retry: the Destination Connection ID of the client's very first
  // Initial (carried in the token); `initial_dcid` is then the Retry's
  // Source Connection ID.
  std::optional<ConnectionId> original_dcid;
  // A token or Retry proved the client's address: no amplification limit.
  bool address_validated = false;
  std::shared_ptr<Entropy> entropy;
  std::shared_ptr<ConnectionIdSource> connection_ids;
  std::uint64_t handle = 0;
  std::shared_ptr<ConnectionActivity> activity = nullptr;  // null: reports nothing
};

struct StreamRead {
  std::size_t bytes = 0;
  bool fin = false;  // the last byte of the stream was read
};

class Connection {
 public:
  // Errors: InvalidConfig, Tls (session creation), Crypto (Initial keys).
  static Result<Connection, ConnectionError> connect(Instant now, ConnectParams params);
  static Result<Connection, ConnectionError> accept(Instant now, AcceptParams params);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // --- driving -----------------------------------------------------------
  // `bytes` is decrypted in place; its contents are unspecified afterwards.
  void handle_datagram(Instant now, const PathAddress& path, EcnCodepoint ecn, MutableByteSpan bytes);
  // Writes into `buffer` (at least the path MTU; room for max_segments
  // segments to batch). nullopt: nothing to send now.
  std::optional<Transmit> poll_transmit(Instant now, MutableByteSpan buffer);
  Instant next_timeout() const;
  Instant timer(TimerSlot slot) const;
  void on_timeout(Instant now);
  std::optional<ConnectionEvent> poll_event();
  std::optional<EndpointEvent> poll_endpoint_event();

  // --- streams -------------------------------------------------------------
  // StreamLimit when the peer allows no more (StreamsAvailable follows when
  // it raises the limit); NotConnected before any key can carry stream
  // data; Closed.
  Result<std::uint64_t, ConnectionError> open_stream(bool bidirectional);
  // Accepts what the send window (unacknowledged data of all streams) has
  // room for, possibly nothing: StreamWritable follows when room opens.
  // `fin` takes effect only when every byte was accepted.
  Result<std::size_t, ConnectionError> write(std::uint64_t stream_id, ByteSpan data, bool fin = false);
  Result<void, ConnectionError> finish(std::uint64_t stream_id);
  Result<void, ConnectionError> reset_stream(std::uint64_t stream_id, std::uint64_t error_code);
  Result<void, ConnectionError> stop_sending(std::uint64_t stream_id, std::uint64_t error_code);
  // Reads contiguous data; `fin` once the last byte has been read. A stream
  // the peer reset fails with StreamReset (its StreamReset event has the
  // code). StreamReadable is announced again only after a read emptied the
  // stream.
  Result<StreamRead, ConnectionError> read(std::uint64_t stream_id, MutableByteSpan out);

  // --- datagrams -----------------------------------------------------------
  // Queues one DATAGRAM; a full queue drops its oldest entries (counted in
  // stats). DatagramUnsupported when the peer takes none, DatagramTooLarge
  // above max_datagram_size().
  Result<void, ConnectionError> send_datagram(ByteSpan data);
  std::optional<std::vector<std::uint8_t>> read_datagram();
  // The largest payload send_datagram takes now; 0 when unsupported. It
  // follows the path MTU: when a black hole shrinks that, queued DATAGRAMs
  // above the new size are dropped (counted in stats).
  std::size_t max_datagram_size() const;

  // --- control -------------------------------------------------------------
  // Closes with an application error code; the peer sees it in its
  // ConnectionClosed event.
  void close(Instant now, std::uint64_t error_code, std::string_view reason);
  // Starts a 1-RTT key update. KeyUpdateNotAllowed before the handshake is
  // confirmed or while the previous update is unacknowledged.
  Result<void, ConnectionError> initiate_key_update();
  // Server: sends an address-validation token (made by the endpoint) for
  // the client to present on a later connection. NotConnected before the
  // handshake is confirmed; InvalidConfig for an empty token or a client.
  Result<void, ConnectionError> send_new_token(std::vector<std::uint8_t> token);
  // Client: moves path 0 to a new local address (a new socket), after
  // validating it with the peer; until then traffic stays where it was.
  // MigrationNotAllowed before confirmation, when the peer disabled
  // migration, or when it gave us no spare connection ID.
  Result<void, ConnectionError> migrate(Instant now, const NetAddress& new_local);

  // --- state ---------------------------------------------------------------
  Role side() const;
  std::uint64_t handle() const;
  bool is_handshake_complete() const;
  bool is_handshake_confirmed() const;
  // Closing, draining or drained.
  bool is_closed() const;
  bool is_drained() const;
  std::optional<CloseReason> close_reason() const;
  ConnectionStats stats() const;
  // After the PeerTransportParameters of the handshake; null before.
  const TransportParameters* remote_transport_parameters() const;
  std::optional<std::string> alpn() const;
  std::span<const std::vector<std::uint8_t>> peer_certificates() const;
  std::optional<tls::CertificateType> peer_certificate_type() const;
  bool is_resumed() const;
  tls::EarlyDataStatus early_data() const;
  // The connection ID the peer addresses us with first, and ours for it.
  ConnectionId local_connection_id() const;
  ConnectionId remote_connection_id() const;
  // For tests and diagnostics: the current 1-RTT key phase we send with.
  bool key_phase() const;
  // The TLS cipher suite the 1-RTT keys use; none before they exist.
  std::optional<tls::CipherSuite> cipher_suite() const;

 private:
  explicit Connection(std::unique_ptr<detail::ConnectionState> state);
  std::unique_ptr<detail::ConnectionState> state_;
};

}  // namespace varn::quic
