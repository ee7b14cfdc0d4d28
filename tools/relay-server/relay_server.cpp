#include "tools/relay-server/relay_server.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <exception>
#include <iostream>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tools/relay-server/connection_limit.hpp"
#include "tools/relay-server/upgrade_request.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/key_cache.hpp"
#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/handshake.hpp"
#include "varn-relay/src/protos/relay.hpp"
#include "varn-relay/src/protos/version.hpp"
#include "varn-relay/src/protos/ws_framing.hpp"

namespace varn::relay_server {

std::string_view RelayServerError::kind_name(RelayServerErrorKind kind) {
  switch (kind) {
    case RelayServerErrorKind::InvalidAddress: return "InvalidAddress";
    case RelayServerErrorKind::Bind: return "Bind";
    case RelayServerErrorKind::Tls: return "Tls";
  }
  return "Unknown";
}

std::optional<std::string> RelayServerError::message() const {
  switch (kind()) {
    case RelayServerErrorKind::InvalidAddress: return "invalid listen address: " + detail_;
    case RelayServerErrorKind::Bind: return "cannot listen: " + detail_;
    case RelayServerErrorKind::Tls: return "cannot load the TLS certificate or key: " + detail_;
  }
  return std::nullopt;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using relay::RelayProtocolVersion;
using relay::WsEvent;
using relay::WsOpcode;
using relay::WsReader;
using relay::WsReadResult;
using relay::WsRole;
using relay::append_ws_header;
using relay::kWsCloseNormal;
using relay::kWsClosePolicyViolation;
using relay::ws_close_frame;
using relay::ws_frame;
using relay::ws_header_size;
namespace handshake = relay::handshake;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The largest WebSocket message read: a whole frame, whose type field may take
// up to 8 bytes, so the decoder and not the WebSocket layer judges the size.
constexpr std::size_t kMaxMessageBytes = relay::kMaxPacketSize + 8;
// Bytes one read takes from a plain TCP socket, into the buffer all sessions
// share; a read hands every whole frame in it to the relay before the next.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Bytes one read takes from a TLS stream, into the session's own buffer.
constexpr std::size_t kTlsReadChunkBytes = 4096;
// The most bytes one write takes from a client's send queue (a larger frame
// goes alone).
constexpr std::size_t kMaxWriteBatchBytes = 64 * 1024;
// The room for a batch that a client keeps while nothing waits for it.
constexpr std::size_t kKeptWriteBatchBytes = 2048;
// A client that sends nothing for half of this gets a WebSocket ping, and one
// that sends nothing for all of it is disconnected.
constexpr std::chrono::seconds kIdleTimeout{300};
// How long a close frame sent waits for the client to close the connection.
constexpr std::chrono::seconds kCloseTimeout{5};
constexpr std::string_view kChallengeHeader = "X-Varn-Challenge";
constexpr std::string_view kChallengeResponseHeader = "X-Varn-Response";

void log(std::string_view level, std::string_view text) {
  std::string line("relay-server ");
  line += level;
  line += ": ";
  line += text;
  line += '\n';
  std::cerr << line << std::flush;
}

std::string to_string(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return out + ":" + std::to_string(endpoint.port());
}

// One relay frame as one binary WebSocket message, ready for the wire.
Frame encode_frame(const relay::RelayToClientMessage& message) {
  const std::size_t size = relay::encoded_len(message);
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  bytes->reserve(ws_header_size(size) + size);
  append_ws_header(*bytes, WsOpcode::Binary, size);
  relay::encode(message, *bytes);
  return bytes;
}

// One authenticated client as the other clients' traffic sees it.
class Client {
 public:
  virtual ~Client() = default;
  virtual const EndpointId& endpoint_id() const = 0;
  // Queues a frame for sending. A droppable frame is dropped when the queue
  // is full or all queues are at the ceiling; a frame that overflows the
  // queue disconnects the client (see SendQueue).
  virtual void enqueue(Frame frame, bool droppable) = 0;
  // Remembers that `peer` exchanged datagrams with this client, so that it
  // hears when this client leaves.
  virtual void add_peer(const EndpointId& peer) = 0;
  // Another connection took over this client's endpoint id.
  virtual void replaced() = 0;
  // Whether everything queued has been handed to the socket (or the client
  // is gone).
  virtual bool flushed() const = 0;
};

class Registry {
 public:
  std::shared_ptr<Client> find(const EndpointId& id) const {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
  }
  // Returns the client that held the id before, if any.
  std::shared_ptr<Client> insert(std::shared_ptr<Client> client) {
    auto& slot = clients_[client->endpoint_id()];
    std::shared_ptr<Client> previous = std::move(slot);
    slot = std::move(client);
    return previous;
  }
  // Whether `client` held its id (and no longer does).
  bool remove(const Client& client) {
    auto it = clients_.find(client.endpoint_id());
    if (it == clients_.end() || it->second.get() != &client) return false;
    clients_.erase(it);
    return true;
  }
  void clear() { clients_.clear(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [id, client] : clients_) f(*client);
  }

 private:
  std::unordered_map<EndpointId, std::shared_ptr<Client>> clients_;
};

// What the server counts over its life, logged as its last line.
struct Stats {
  std::uint64_t dropped_queue_full = 0;
  std::uint64_t dropped_ceiling = 0;
  std::uint64_t refused_per_address = 0;
  std::uint64_t slow_disconnects = 0;
};

struct Shared {
  explicit Shared(const RelayServerOptions& options)
      : auth(options.auth),
        connections(options.max_connections_per_address),
        budget(options.max_buffered_bytes) {}

  AuthMode auth;
  std::optional<ssl::context> tls;
  // Before the registry, so that they outlive the sessions it holds: their
  // queues draw on the budget.
  ConnectionLimit connections;
  BufferBudget budget;
  Registry registry;
  // Where sessions over plain TCP read: a frame not yet whole when a read
  // ends is copied to the session, so an idle client holds no read buffer.
  // Room for such a frame and a chunk behind it.
  std::vector<std::uint8_t> read_scratch =
      std::vector<std::uint8_t>(kMaxMessageBytes + 16 + kReadChunkBytes);
  relay::KeyCache keys{1024};
  Stats stats;
};

template <class Stream>
inline constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
class Session final : public Client, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Shared& shared, Stream stream, RelayProtocolVersion version, std::string peer)
      : shared_(shared),
        ws_(std::move(stream)),
        version_(version),
        peer_(std::move(peer)),
        queue_(shared.budget),
        wake_(ws_.get_executor()),
        auth_deadline_(ws_.get_executor()),
        idle_(ws_.get_executor()),
        reader_(WsRole::Server, kMaxMessageBytes) {}

  const EndpointId& endpoint_id() const override { return *id_; }

  void enqueue(Frame frame, bool droppable) override {
    if (closing_) return;
    switch (queue_.push(std::move(frame), droppable)) {
      case PushOutcome::Queued:
        wake_.cancel();
        return;
      case PushOutcome::DroppedQueueFull:
        ++shared_.stats.dropped_queue_full;
        if (dropped_++ % 1000 == 0) {
          log("warn", "send queue of " + name() + " full, dropped " + std::to_string(dropped_) +
                          " datagram frame(s) so far");
        }
        return;
      case PushOutcome::DroppedCeiling:
        ++dropped_at_ceiling_;
        if (shared_.stats.dropped_ceiling++ % 1000 == 0) {
          log("warn", "all send queues together hold " + std::to_string(shared_.budget.used()) +
                          " bytes, at the ceiling: dropped " +
                          std::to_string(shared_.stats.dropped_ceiling) +
                          " datagram frame(s) so far");
        }
        return;
      case PushOutcome::Overflow:
        log("warn", "send queue of " + name() + " overflows, disconnecting the slow client");
        ++shared_.stats.slow_disconnects;
        closing_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        wake_.cancel();
        return;
    }
  }

  void add_peer(const EndpointId& peer) override { peers_.insert(peer); }

  bool flushed() const override {
    return closing_ || (!queue_.has_waiting() && !queue_.writing());
  }

  void replaced() override {
    log("info", name() + " replaced by a newer connection with the same endpoint id");
    const auto status = relay::Status::same_endpoint_id_connected();
    if (version_ >= RelayProtocolVersion::V2) {
      enqueue(encode_frame({relay::RelayToClientMessage::Status{status}}), false);
    } else {
      enqueue(encode_frame({relay::RelayToClientMessage::Health{status.to_string()}}), false);
    }
  }

  asio::awaitable<void> run(const http::request<http::string_body>& request) {
    auto self = this->shared_from_this();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    const std::string token(relay::to_subprotocol(version_));
    ws_.set_option(websocket::stream_base::decorator([token](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, token);
    }));
    ws_.read_message_max(kMaxMessageBytes);
    ws_.binary(true);

    std::optional<std::string> proof_header;
    if (auto it = request.find(handshake::kClientAuthHeader); it != request.end()) {
      proof_header = std::string(it->value());
    }
    auto [accept_ec] = co_await ws_.async_accept(request, kNoThrow);
    if (accept_ec) {
      log("info", "websocket upgrade from " + peer_ + " failed: " + accept_ec.message());
      co_return;
    }
    // From here on the session frames its messages itself (varn-relay/src/protos/ws_framing.hpp),
    // on the stream below the WebSocket, so that it can write many frames at
    // once; the WebSocket stream is left alone and starts no operation.
    if constexpr (!kIsTls<Stream>) {
      beast::error_code ignored;
      socket().non_blocking(true, ignored);
    }

    // A client that never finishes the handshake loses its socket.
    auth_deadline_.expires_after(kAuthTimeout);
    auth_deadline_.async_wait([weak = this->weak_from_this()](beast::error_code ec) {
      auto session = weak.lock();
      if (ec || !session || session->id_) return;
      log("info", "authentication of " + session->peer_ + " timed out");
      beast::error_code ignored;
      beast::get_lowest_layer(session->ws_).socket().close(ignored);
    });
    auto id = co_await authenticate(proof_header);
    auth_deadline_.cancel();
    if (!id) co_return;
    id_ = *id;

    if (auto previous = shared_.registry.insert(self)) previous->replaced();
    log("info", "client " + name() + " connected from " + peer_ + " (" +
                    std::string(relay::to_string(version_)) + ")");
    asio::co_spawn(ws_.get_executor(), write_loop(), asio::detached);
    asio::co_spawn(ws_.get_executor(), idle_watch(), asio::detached);
    co_await read_loop();

    reading_ended_ = true;
    closing_ = true;
    wake_.cancel();
    idle_.cancel();
    if (shared_.registry.remove(*this)) {
      const Frame gone = encode_frame({relay::RelayToClientMessage::EndpointGone{*id_}});
      for (const auto& peer : peers_) {
        if (auto client = shared_.registry.find(peer)) client->enqueue(gone, false);
      }
    }
    if (dropped_ + dropped_at_ceiling_ != 0) {
      log("info", "client " + name() + " lost " + std::to_string(dropped_) +
                      " datagram frame(s) to its full send queue and " +
                      std::to_string(dropped_at_ceiling_) + " to the ceiling of all queues");
    }
    log("info", "client " + name() + " disconnected");
  }

 private:
  std::string name() const { return id_ ? id_->fmt_short() : peer_; }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  // Writes `bytes` whole: to the TCP socket itself, or through TLS.
  asio::awaitable<beast::error_code> write_raw(std::span<const std::uint8_t> bytes) {
    if constexpr (kIsTls<Stream>) {
      auto [ec, written] = co_await asio::async_write(ws_.next_layer(), asio::buffer(bytes), kNoThrow);
      (void)written;
      co_return ec;
    } else {
      auto [ec, written] = co_await asio::async_write(socket(), asio::buffer(bytes), kNoThrow);
      (void)written;
      co_return ec;
    }
  }

  // Writes one handshake frame as a binary message, before the write loop
  // runs. Takes a reference: g++ 12 can destroy a temporary argument of a
  // coroutine call inside `co_await` twice, so callers pass named frames.
  asio::awaitable<bool> send_now(const std::vector<std::uint8_t>& frame) {
    const auto message = ws_frame(WsOpcode::Binary, frame);
    const beast::error_code ec = co_await write_raw(message);
    if (ec) log("info", "write to " + name() + " failed: " + ec.message());
    co_return !ec;
  }

  // After the close frame went out: the client closes the connection, or
  // after kCloseTimeout the server does.
  asio::awaitable<void> finish_close() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!reading_ended_) {
      wake_.expires_after(kCloseTimeout);
      auto [ec] = co_await wake_.async_wait(kNoThrow);
      (void)ec;
    }
    socket().close(ignored);
  }

  asio::awaitable<void> deny(const std::string& reason) {
    log("info", "denied " + peer_ + ": " + reason);
    const auto frame = handshake::write_frame(handshake::ServerDeniesAuth{reason});
    if (!co_await send_now(frame)) co_return;
    const auto close = ws_close_frame(kWsClosePolicyViolation);
    if (co_await write_raw(close)) co_return;
    // Waits for the client's close answer, or the end of the connection.
    while (co_await read_message()) {
    }
    reading_ended_ = true;
    co_await finish_close();
  }

  // Reads more bytes: `data` is then the bytes not yet used from earlier
  // reads followed by the new ones. An error ends the reading.
  asio::awaitable<beast::error_code> fill(std::span<std::uint8_t>& data) {
    if constexpr (kIsTls<Stream>) {
      const std::size_t kept = pending_.size();
      pending_.resize(kept + kTlsReadChunkBytes);
      auto [ec, read] = co_await ws_.next_layer().async_read_some(
          asio::buffer(pending_.data() + kept, kTlsReadChunkBytes), kNoThrow);
      pending_.resize(kept + read);
      data = pending_;
      co_return ec;
    } else {
      for (;;) {
        auto [ec] = co_await socket().async_wait(tcp::socket::wait_read, kNoThrow);
        if (ec) co_return ec;
        // Nothing runs between the read and the use of the shared buffer.
        auto& scratch = shared_.read_scratch;
        std::copy(pending_.begin(), pending_.end(), scratch.begin());
        const std::size_t kept = pending_.size();
        const std::size_t read = socket().read_some(
            asio::buffer(scratch.data() + kept, scratch.size() - kept), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return ec;
        data = std::span<std::uint8_t>(scratch.data(), kept + read);
        co_return beast::error_code{};
      }
    }
  }

  // Keeps the bytes of `data` past `consumed`, the start of a frame not yet
  // whole, for the next `fill`.
  void keep_rest(std::span<std::uint8_t> data, std::size_t consumed) {
    if constexpr (kIsTls<Stream>) {
      (void)data;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
    } else if (consumed == data.size()) {
      pending_ = {};
    } else {
      pending_.assign(data.begin() + static_cast<std::ptrdiff_t>(consumed), data.end());
    }
  }

  // Reads the whole frames among the bytes kept from earlier reads.
  template <class OnEvent>
  WsReadResult read_kept(OnEvent& on_event) {
    std::vector<std::uint8_t> kept = std::move(pending_);
    pending_ = {};
    const auto result = reader_.read(kept, on_event);
    if (result.consumed != kept.size()) {
      pending_.assign(kept.begin() + static_cast<std::ptrdiff_t>(result.consumed), kept.end());
    }
    return result;
  }

  // The next binary or text message, before the write loop runs: pings are
  // answered at once. Nullopt when the connection ends, a close frame comes
  // or the client breaks the framing. Frames behind the message stay kept.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_message() {
    for (;;) {
      std::optional<std::vector<std::uint8_t>> message;
      std::optional<std::vector<std::uint8_t>> pong;
      bool closed = false;
      auto on_event = [&](const WsEvent& event) {
        switch (event.opcode) {
          case WsOpcode::Binary:
          case WsOpcode::Text: message.emplace(event.payload.begin(), event.payload.end()); return false;
          case WsOpcode::Ping: pong = ws_frame(WsOpcode::Pong, event.payload); return false;
          case WsOpcode::Close: closed = true; return false;
          default: return true;
        }
      };
      auto result = read_kept(on_event);
      if (!result.error && !closed && !message && !pong) {
        std::span<std::uint8_t> data;
        if (const auto ec = co_await fill(data)) co_return std::nullopt;
        result = reader_.read(data, on_event);
        keep_rest(data, result.consumed);
      }
      if (result.error || closed) co_return std::nullopt;
      if (message) co_return message;
      if (pong && co_await write_raw(*pong)) co_return std::nullopt;
    }
  }

  // The key-export proof checked against this session's own exporter.
  Result<EndpointId, std::string> verify_key_export(const std::string& header) {
    if constexpr (!kIsTls<Stream>) {
      (void)header;
      return fail(std::string("the key-export proof needs TLS"));
    } else {
      auto proof = handshake::KeyMaterialClientAuth::from_header_value(header);
      if (!proof) return fail(proof.error().alternate());
      handshake::ExportedKeyMaterial material{};
      const auto context = handshake::key_export_context(proof->public_key);
      SSL* ssl = ws_.next_layer().native_handle();
      if (SSL_export_keying_material(ssl, material.data(), material.size(),
                                     handshake::kKeyExportLabel.data(),
                                     handshake::kKeyExportLabel.size(), context.data(),
                                     context.size(), 1) != 1) {
        return fail(std::string("keying-material export failed"));
      }
      auto verified = handshake::verify_key_export_proof(*proof, material);
      if (!verified) return fail(verified.error().alternate());
      return proof->public_key;
    }
  }

  asio::awaitable<std::optional<EndpointId>> authenticate(
      const std::optional<std::string>& proof_header) {
    const AuthMode mode = shared_.auth;
    const auto confirm = handshake::write_frame(handshake::ServerConfirmsAuth{});
    std::string denial;
    const bool export_allowed = mode == AuthMode::Both || mode == AuthMode::KeyExport;
    if (export_allowed && proof_header) {
      auto verified = verify_key_export(*proof_header);
      if (verified) {
        if (!co_await send_now(confirm)) co_return std::nullopt;
        co_return *verified;
      }
      log("info", "key-export proof from " + peer_ + " refused: " + verified.error());
      if (mode == AuthMode::KeyExport) {
        denial = "key-export proof refused: " + verified.error();
        co_await deny(denial);
        co_return std::nullopt;
      }
    } else if (mode == AuthMode::KeyExport) {
      denial = "this relay accepts only the TLS key-export proof";
      co_await deny(denial);
      co_return std::nullopt;
    }

    handshake::Challenge challenge{};
    if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
      log("error", "no random bytes for a challenge");
      co_return std::nullopt;
    }
    const auto challenge_frame = handshake::write_frame(handshake::ServerChallenge{challenge});
    if (!co_await send_now(challenge_frame)) co_return std::nullopt;
    const auto answer_message = co_await read_message();
    if (!answer_message) {
      log("info", peer_ + " left during the handshake");
      co_return std::nullopt;
    }
    const std::span<const std::uint8_t> message(*answer_message);
    constexpr std::array kExpected = {relay::FrameType::ClientAuth};
    auto frame = handshake::read_frame(message, kExpected);
    if (!frame) {
      denial = "bad handshake frame: " + frame.error().alternate();
      co_await deny(denial);
      co_return std::nullopt;
    }
    auto answer = handshake::ClientAuth::read_body(frame->rest);
    if (!answer) {
      denial = "bad ClientAuth frame: " + answer.error().alternate();
      co_await deny(denial);
      co_return std::nullopt;
    }
    if (mode == AuthMode::Deny) {
      denial = "this relay accepts no clients";
      co_await deny(denial);
      co_return std::nullopt;
    }
    if (auto verified = handshake::verify_challenge_answer(*answer, challenge); !verified) {
      denial = "challenge answer refused: " + verified.error().alternate();
      co_await deny(denial);
      co_return std::nullopt;
    }
    if (!co_await send_now(confirm)) co_return std::nullopt;
    co_return answer->public_key;
  }

  // Ends the session after a client error: a close frame goes out instead of
  // what is queued, and reading goes on only to see the close answered.
  void refuse(std::string reason, std::uint16_t code = kWsClosePolicyViolation) {
    log("warn", "closing " + name() + ": " + reason);
    close_code_ = code;
    closing_ = true;
    wake_.cancel();
  }

  // Takes one event of the client's; false once the session closes.
  bool on_event(const WsEvent& event) {
    switch (event.opcode) {
      case WsOpcode::Binary: {
        if (closing_) return true;
        auto message = relay::decode_client_to_relay(event.payload, shared_.keys);
        if (!message) {
          refuse("malformed frame: " + message.error().alternate());
          return true;
        }
        handle(std::move(*message));
        return true;
      }
      case WsOpcode::Text:
        if (!closing_) refuse("text message where binary frames are expected");
        return true;
      case WsOpcode::Ping:
        enqueue(std::make_shared<const std::vector<std::uint8_t>>(
                    ws_frame(WsOpcode::Pong, event.payload)),
                false);
        return true;
      case WsOpcode::Close:
        // The client's close, or its answer to ours: ours goes out (echoing
        // its code) unless it already has.
        if (!close_code_) close_code_ = event.close_code.value_or(kWsCloseNormal);
        closing_ = true;
        wake_.cancel();
        return true;
      default: return true;
    }
  }

  asio::awaitable<void> read_loop() {
    auto handle_event = [this](const WsEvent& event) { return on_event(event); };
    // Frames that came right behind the handshake.
    auto result = read_kept(handle_event);
    while (!result.error) {
      std::span<std::uint8_t> data;
      if (const auto ec = co_await fill(data)) {
        if (ec != asio::error::eof && !closing_) {
          log("info", "reading from " + name() + " ended: " + ec.message());
        }
        co_return;
      }
      read_since_check_ = true;
      result = reader_.read(data, handle_event);
      keep_rest(data, result.consumed);
    }
    if (!closing_) refuse(std::string(to_string(*result.error)), close_code_for(*result.error));
  }

  // WebSocket pings to a client that has gone quiet, and the end of one that
  // stays so.
  asio::awaitable<void> idle_watch() {
    auto self = this->shared_from_this();
    bool pinged = false;
    for (;;) {
      idle_.expires_after(kIdleTimeout / 2);
      auto [ec] = co_await idle_.async_wait(kNoThrow);
      if (ec || closing_) co_return;
      if (read_since_check_) {
        read_since_check_ = false;
        pinged = false;
      } else if (!pinged) {
        static const Frame ping = std::make_shared<const std::vector<std::uint8_t>>(
            ws_frame(WsOpcode::Ping, {}));
        enqueue(ping, false);
        pinged = true;
      } else {
        log("info", name() + " sent nothing for " + std::to_string(kIdleTimeout.count()) +
                        " s, disconnecting");
        closing_ = true;
        beast::error_code ignored;
        socket().close(ignored);
        wake_.cancel();
        co_return;
      }
    }
  }

  void handle(relay::ClientToRelayMessage message) {
    if (auto* datagrams = std::get_if<relay::ClientToRelayMessage::Datagrams>(&message.value)) {
      auto destination = shared_.registry.find(datagrams->destination);
      if (!destination) {
        enqueue(encode_frame({relay::RelayToClientMessage::EndpointGone{datagrams->destination}}),
                true);
        return;
      }
      // A client mostly sends to the peer it sent to last: the two already
      // know of each other. Held weakly, so that a new session that took the
      // id, even at the same address, is told again.
      if (last_destination_.owner_before(destination) || destination.owner_before(last_destination_)) {
        peers_.insert(datagrams->destination);
        destination->add_peer(*id_);
        last_destination_ = destination;
      }
      destination->enqueue(encode_frame({relay::RelayToClientMessage::Datagrams{
                               *id_, std::move(datagrams->datagrams)}}),
                           true);
    } else if (auto* ping = std::get_if<relay::ClientToRelayMessage::Ping>(&message.value)) {
      enqueue(encode_frame({relay::RelayToClientMessage::Pong{ping->data}}), false);
    }
    // A pong answers nothing this relay sent: ignored.
  }

  // Writes what the queue holds, a batch of frames per write, until the
  // session closes; then the close frame when one is due.
  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    std::vector<std::uint8_t> batch;
    bool failed = false;
    for (;;) {
      while (!queue_.has_waiting() && !closing_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        auto [ec] = co_await wake_.async_wait(kNoThrow);
        (void)ec;
      }
      if (closing_) break;
      for (const Frame& frame : queue_.start_write(kMaxWriteBatchBytes)) {
        batch.insert(batch.end(), frame->begin(), frame->end());
      }
      const beast::error_code ec = co_await write_raw(batch);
      queue_.finish_write();
      batch.clear();
      // A client with nothing more coming keeps little room for the next batch.
      if (!queue_.has_waiting() && batch.capacity() > kKeptWriteBatchBytes) batch.shrink_to_fit();
      if (ec) {
        // After an overflow the socket is already closed on purpose.
        if (!closing_) log("info", "write to " + name() + " failed: " + ec.message());
        closing_ = true;
        failed = true;
        beast::error_code ignored;
        socket().close(ignored);
        break;
      }
    }
    queue_.clear();
    if (close_code_ && !failed && socket().is_open()) {
      const auto close = ws_close_frame(*close_code_);
      if (const auto ec = co_await write_raw(close)) {
        beast::error_code ignored;
        socket().close(ignored);
      } else {
        co_await finish_close();
      }
    }
  }

  Shared& shared_;
  websocket::stream<Stream> ws_;
  RelayProtocolVersion version_;
  std::string peer_;
  std::optional<EndpointId> id_;
  SendQueue queue_;
  asio::steady_timer wake_;
  asio::steady_timer auth_deadline_;
  asio::steady_timer idle_;
  WsReader reader_;
  // Bytes read but not yet used: the start of a frame not yet whole.
  std::vector<std::uint8_t> pending_;
  std::unordered_set<EndpointId> peers_;
  // The client this one last sent datagrams to.
  std::weak_ptr<Client> last_destination_;
  // The close code to send once the queue is given up.
  std::optional<std::uint16_t> close_code_;
  bool closing_ = false;
  bool reading_ended_ = false;
  // Whether the client sent anything since the idle watch last looked.
  bool read_since_check_ = false;
  // Datagram frames dropped for a full queue, and for the ceiling.
  std::size_t dropped_ = 0;
  std::size_t dropped_at_ceiling_ = 0;
};

http::response<http::string_body> plain_response(const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.set(http::field::server, "varn-relay-server");
  const std::string_view path = request_path(request.target());
  if (path == "/ping") {
    response.result(http::status::ok);
  } else if (path == "/generate_204") {
    response.result(http::status::no_content);
    if (auto it = request.find(kChallengeHeader); it != request.end()) {
      const std::string_view challenge = it->value();
      if (valid_captive_challenge(challenge)) {
        response.set(kChallengeResponseHeader, "response " + std::string(challenge));
      }
    }
  } else if (path == "/relay") {
    response.result(http::status::upgrade_required);
    response.body() = "WebSocket upgrade required\n";
  } else {
    response.result(http::status::not_found);
    response.body() = "not found\n";
  }
  if (response.result() != http::status::no_content) response.prepare_payload();
  return response;
}

template <class Stream>
asio::awaitable<void> serve_http(Shared& shared, Stream stream, std::string peer) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHttpHeaderBytes);
    parser.body_limit(kMaxHttpHeaderBytes);
    beast::get_lowest_layer(stream).expires_after(kHttpTimeout);
    auto [ec, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)read;
    if (ec) {
      if (ec != http::error::end_of_stream) {
        log("info", "HTTP request from " + peer + " failed: " + ec.message());
      }
      co_return;
    }
    http::request<http::string_body> request = parser.release();
    if (websocket::is_upgrade(request) && request_path(request.target()) == "/relay") {
      std::optional<RelayProtocolVersion> version;
      if (auto it = request.find(http::field::sec_websocket_protocol); it != request.end()) {
        version = negotiate_version(it->value());
      }
      if (!version) {
        log("info", "upgrade from " + peer + " offers no known relay protocol version");
        http::response<http::string_body> response(http::status::bad_request, request.version());
        response.body() = "no supported relay protocol version offered\n";
        response.prepare_payload();
        auto [write_ec, written] = co_await http::async_write(stream, response, kNoThrow);
        (void)write_ec;
        (void)written;
        co_return;
      }
      // The WebSocket layer keeps its own timeouts.
      beast::get_lowest_layer(stream).expires_never();
      auto session =
          std::make_shared<Session<Stream>>(shared, std::move(stream), *version, std::move(peer));
      co_await session->run(request);
      co_return;
    }
    auto response = plain_response(request);
    auto [write_ec, written] = co_await http::async_write(stream, response, kNoThrow);
    (void)written;
    if (write_ec || !request.keep_alive()) break;
  }
  if constexpr (kIsTls<Stream>) {
    auto [ec] = co_await stream.async_shutdown(kNoThrow);
    (void)ec;
  } else {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

// `ticket` counts the connection against its address until this returns.
asio::awaitable<void> serve_connection(Shared& shared, tcp::socket socket, std::string peer,
                                       std::optional<ConnectionLimit::Ticket> ticket) {
  (void)ticket;
  beast::tcp_stream stream(std::move(socket));
  if (!shared.tls) {
    co_await serve_http(shared, std::move(stream), std::move(peer));
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *shared.tls);
  beast::get_lowest_layer(tls_stream).expires_after(kHttpTimeout);
  auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::server, kNoThrow);
  if (ec) {
    log("info", "TLS handshake with " + peer + " failed: " + ec.message());
    co_return;
  }
  co_await serve_http(shared, std::move(tls_stream), std::move(peer));
}

void log_escaped(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log("error", std::string("connection task failed: ") + e.what());
  } catch (...) {
    log("error", "connection task failed");
  }
}

asio::awaitable<void> accept_loop(Shared& shared, tcp::acceptor& acceptor) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or similar: wait instead of spinning.
      log("warn", "accept failed: " + ec.message());
      backoff.expires_after(std::chrono::milliseconds(100));
      auto [wait_ec] = co_await backoff.async_wait(kNoThrow);
      (void)wait_ec;
      continue;
    }
    beast::error_code endpoint_ec;
    const auto remote = socket.remote_endpoint(endpoint_ec);
    const std::string peer = endpoint_ec ? std::string("unknown peer") : to_string(remote);
    // A socket without a remote end is already gone: it needs no ticket.
    std::optional<ConnectionLimit::Ticket> ticket;
    if (!endpoint_ec) {
      ticket = shared.connections.admit(remote.address());
      if (!ticket) {
        if (shared.stats.refused_per_address++ % 1000 == 0) {
          log("warn", "refused a connection from " + peer + ": its address holds " +
                          std::to_string(shared.connections.per_address()) +
                          " connection(s), the limit; " +
                          std::to_string(shared.stats.refused_per_address) + " refused so far");
        }
        beast::error_code ignored;
        socket.close(ignored);
        continue;
      }
    }
    socket.set_option(tcp::no_delay(true), endpoint_ec);
    asio::co_spawn(acceptor.get_executor(),
                   serve_connection(shared, std::move(socket), peer, std::move(ticket)),
                   log_escaped);
  }
}

}  // namespace

struct RelayServer::Impl {
  explicit Impl(const RelayServerOptions& options) : shared(options) {}
  // Sessions hold sockets of `io`: the registry lets go of them before `io`
  // goes, and `shared` outlives the coroutine frames that `io` destroys.
  ~Impl() { shared.registry.clear(); }

  Shared shared;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayServer::RelayServer(RelayServer&&) noexcept = default;
RelayServer& RelayServer::operator=(RelayServer&&) noexcept = default;
RelayServer::~RelayServer() = default;

Result<RelayServer, RelayServerError> RelayServer::bind(const RelayServerOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.listen_host, ec);
  if (ec) return fail(RelayServerError(RelayServerErrorKind::InvalidAddress, options.listen_host));

  if (options.cert_path && options.key_path) {
    auto& tls = impl->shared.tls.emplace(ssl::context::tls_server);
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                        ssl::context::no_tlsv1_1,
                    ec);
    if (!ec) tls.use_certificate_chain_file(*options.cert_path, ec);
    if (ec) {
      return fail(RelayServerError(RelayServerErrorKind::Tls, *options.cert_path + ": " + ec.message()));
    }
    tls.use_private_key_file(*options.key_path, ssl::context::pem, ec);
    if (ec) {
      return fail(RelayServerError(RelayServerErrorKind::Tls, *options.key_path + ": " + ec.message()));
    }
  }

  const tcp::endpoint endpoint(address, options.listen_port);
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail(
        RelayServerError(RelayServerErrorKind::Bind, to_string(endpoint) + ": " + ec.message()));
  }
  return RelayServer(std::move(impl));
}

std::string RelayServer::local_address() const {
  beast::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : to_string(endpoint);
}

// Tells every client that the relay restarts, stops taking connections, and
// stops serving once the notices are out (or the grace time is over).
static asio::awaitable<void> announce_restart_and_stop(Shared& shared, tcp::acceptor& acceptor,
                                                asio::io_context& io) {
  beast::error_code ignored;
  acceptor.close(ignored);
  const Frame notice = encode_frame(
      {relay::RelayToClientMessage::Restarting{kRestartReconnectIn, kRestartTryFor}});
  std::size_t told = 0;
  shared.registry.for_each([&](Client& client) {
    client.enqueue(notice, false);
    ++told;
  });
  log("info", "announced the restart to " + std::to_string(told) + " client(s)");
  asio::steady_timer poll(io);
  const auto give_up = std::chrono::steady_clock::now() + kRestartGrace;
  for (;;) {
    bool flushed = true;
    shared.registry.for_each([&](Client& client) { flushed = flushed && client.flushed(); });
    if (flushed || std::chrono::steady_clock::now() >= give_up) break;
    poll.expires_after(std::chrono::milliseconds(10));
    auto [ec] = co_await poll.async_wait(kNoThrow);
    (void)ec;
  }
  io.stop();
}

void RelayServer::run() {
  asio::signal_set signals(impl_->io, SIGINT, SIGTERM);
  signals.async_wait([this](beast::error_code ec, int signal) {
    if (ec) return;
    log("info", "signal " + std::to_string(signal) + ": announcing a restart and stopping");
    asio::co_spawn(impl_->io, announce_restart_and_stop(impl_->shared, impl_->acceptor, impl_->io), log_escaped);
  });
  const Shared& shared = impl_->shared;
  log("info", std::string("listening on ") + local_address() + (shared.tls ? " (TLS)" : "") +
                  ", auth " + std::string(to_string(shared.auth)));
  log("info", "limits: " + std::to_string(shared.connections.per_address()) +
                  " connection(s) per address (0: none), " +
                  std::to_string(shared.budget.ceiling()) + " bytes queued for all clients");
  asio::co_spawn(impl_->io, accept_loop(impl_->shared, impl_->acceptor), log_escaped);
  impl_->io.run();
  const Stats& stats = shared.stats;
  log("info", "stats: dropped_queue_full=" + std::to_string(stats.dropped_queue_full) +
                  " dropped_ceiling=" + std::to_string(stats.dropped_ceiling) +
                  " refused_per_address=" + std::to_string(stats.refused_per_address) +
                  " slow_disconnects=" + std::to_string(stats.slow_disconnects) +
                  " peak_buffered_bytes=" + std::to_string(shared.budget.peak()));
}

void RelayServer::stop() {
  asio::post(impl_->io, [this] { impl_->io.stop(); });
}

}  // namespace varn::relay_server
