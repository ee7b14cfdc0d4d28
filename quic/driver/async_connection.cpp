/*
 * Gives user tasks awaitable handles over one core connection. AsyncConnection opens and accepts
 * streams, moves datagrams and reports closing, while SendStream and RecvStream each wrap one
 * stream id. Every handle shares a ConnectionRef, which ties the endpoint's shared state and mutex
 * to this connection's slot. The endpoint's dispatcher records opened streams, reset and stop
 * codes, finished streams, the close reason and tokens in that slot. A blocking call gives wait_on
 * a predicate that reads the slot or calls the core, returning a result when ready and nullopt to
 * keep waiting; calls that change the connection kick the sender so their frames go out.
 */
#include <algorithm>
#include <deque>
#include <utility>

#include "quic/driver/async_endpoint.hpp"
#include "quic/driver/driver_shared.hpp"

namespace varn::quic {

namespace asio = boost::asio;
using driver::ConnectionRef;
using driver::wait_on;

namespace {

// What a refused core call means to a task.
DriverError map_error(ConnectionRef& ref, const ConnectionError& error, std::uint64_t stream_id) {
  // Turns the core's refusal into a task error using what dispatch recorded in the slot. A reset
  // with no recorded code reports 0. A not-writable stream reports the peer's STOP_SENDING code if
  // one arrived, else a plain StreamClosed. Any other kind becomes StreamClosed, with the core
  // error kept as its cause.
  switch (error.kind()) {
    case ConnectionErrorKind::Closed: return ref.closed_error_locked();
    case ConnectionErrorKind::StreamReset: {
      auto it = ref.slot->reset_codes.find(stream_id);
      return DriverError::stream(DriverErrorKind::StreamReset, it == ref.slot->reset_codes.end() ? 0 : it->second);
    }
    case ConnectionErrorKind::StreamNotWritable: {
      auto it = ref.slot->stopped_codes.find(stream_id);
      if (it != ref.slot->stopped_codes.end()) return DriverError::stream(DriverErrorKind::StreamStopped, it->second);
      return DriverError(DriverErrorKind::StreamClosed);
    }
    case ConnectionErrorKind::DatagramUnsupported: return DriverError(DriverErrorKind::DatagramUnsupported);
    case ConnectionErrorKind::DatagramTooLarge: return DriverError(DriverErrorKind::DatagramTooLarge);
    default: return DriverError(DriverErrorKind::StreamClosed).caused_by(AnyError(error));
  }
}

// A peer-stopped stream may not have been written to yet: the core only
// refuses the next write, so check the recorded STOP_SENDING first.
std::optional<DriverError> stopped(ConnectionRef& ref, std::uint64_t stream_id) {
  auto it = ref.slot->stopped_codes.find(stream_id);
  if (it == ref.slot->stopped_codes.end()) return std::nullopt;
  return DriverError::stream(DriverErrorKind::StreamStopped, it->second);
}

}  // namespace

// --- SendStream -------------------------------------------------------------

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  // Moving the current value into a local first makes its destructor run at return, so the stream
  // this handle held before is finished or released before it takes over the other's.
  SendStream old(std::move(*this));
  connection_ = std::move(other.connection_);
  id_ = other.id_;
  // done_ travels with the stream so the new owner's destructor makes the same finish-or-not
  // choice; other keeps a null connection_ after the move, so its destructor does nothing.
  done_ = other.done_;
  return *this;
}

SendStream::~SendStream() {
  // A moved-from handle has no connection and nothing to release.
  if (!connection_) return;
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  // Dropping a stream that was neither finished nor reset ends it gracefully with FIN; finish's
  // result is discarded because the handle is going away either way.
  if (!done_) {
    if (Connection* c = ref.connection_locked(); c != nullptr && !c->is_closed()) {
      (void)c->finish(id_);
      ref.shared->kick_locked();
    }
  }
  // The per-stream stop and finish records are erased here so the slot's maps do not grow with
  // each stream the connection carries.
  ref.slot->stopped_codes.erase(id_);
  ref.slot->finished.erase(id_);
}

asio::awaitable<Result<std::size_t, DriverError>> SendStream::write(std::span<const std::uint8_t> data) {
  auto& ref = *connection_;
  const std::uint64_t id = id_;
  // Returns how many bytes the core took, which may be fewer than data.size(), and waits only
  // while the core takes none; an empty span returns 0 without waiting.
  co_return co_await wait_on<Result<std::size_t, DriverError>>(
      ref, [&]() -> std::optional<Result<std::size_t, DriverError>> {
        Connection* c = ref.connection_locked();
        if (c == nullptr) return fail(ref.closed_error_locked());
        // A recorded STOP_SENDING fails the write before any bytes are queued.
        if (auto e = stopped(ref, id)) return fail(std::move(*e));
        auto n = c->write(id, ByteSpan(data.data(), data.size()));
        if (!n) return fail(map_error(ref, n.error(), id));
        // Zero bytes taken for a non-empty span means the core has no room yet; nullopt keeps
        // waiting until the slot's waiters are woken again.
        if (*n == 0 && !data.empty()) return std::nullopt;
        ref.shared->kick_locked();
        return *n;
      });
}

// Loops write until every byte is taken: 100 bytes taken as 60 and then 40 need two rounds. The
// first error abandons the rest, and the prefix already taken stays queued.
asio::awaitable<Result<void, DriverError>> SendStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return fail(std::move(n).error());
    data = data.subspan(*n);
  }
  co_return Result<void, DriverError>();
}

// done_ is set only after the core accepted the FIN, so a failed finish leaves the destructor to
// try again.
Result<void, DriverError> SendStream::finish() {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  if (c == nullptr) return fail(ref.closed_error_locked());
  if (auto e = stopped(ref, id_)) return fail(std::move(*e));
  auto r = c->finish(id_);
  if (!r) return fail(map_error(ref, r.error(), id_));
  done_ = true;
  ref.shared->kick_locked();
  return {};
}

// Abandons sending with error_code. Unlike finish it does not check the recorded stop code, so a
// stream the peer stopped can still be reset.
Result<void, DriverError> SendStream::reset(std::uint64_t error_code) {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  if (c == nullptr) return fail(ref.closed_error_locked());
  auto r = c->reset_stream(id_, error_code);
  if (!r) return fail(map_error(ref, r.error(), id_));
  done_ = true;
  ref.shared->kick_locked();
  return {};
}

// Resolves once dispatch recorded the stream as finished. That check comes first, so a stream both
// finished and stopped reports success; a stop code or the connection's end fails the wait.
asio::awaitable<Result<void, DriverError>> SendStream::finished() {
  auto& ref = *connection_;
  const std::uint64_t id = id_;
  co_return co_await wait_on<Result<void, DriverError>>(ref, [&]() -> std::optional<Result<void, DriverError>> {
    if (ref.slot->finished.contains(id)) return Result<void, DriverError>();
    if (auto e = stopped(ref, id)) return fail(std::move(*e));
    if (ref.slot->ended() || ref.connection_locked() == nullptr) return fail(ref.closed_error_locked());
    return std::nullopt;
  });
}

// --- RecvStream -------------------------------------------------------------

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  // As in SendStream, the replaced stream is released when old leaves scope.
  RecvStream old(std::move(*this));
  connection_ = std::move(other.connection_);
  id_ = other.id_;
  done_ = other.done_;
  return *this;
}

RecvStream::~RecvStream() {
  if (!connection_) return;
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  // An unfinished receive stream that is dropped asks the peer to stop sending, with code 0.
  if (!done_) {
    if (Connection* c = ref.connection_locked(); c != nullptr && !c->is_closed()) {
      (void)c->stop_sending(id_, 0);
      ref.shared->kick_locked();
    }
  }
  // Only the reset code is cleared here; SendStream's destructor clears the stop and finish
  // records.
  ref.slot->reset_codes.erase(id_);
}

// Returns as soon as some bytes or the FIN are available, waiting only while neither is and out
// has room; an empty out gets the core's answer at once.
asio::awaitable<Result<StreamRead, DriverError>> RecvStream::read(std::span<std::uint8_t> out) {
  auto& ref = *connection_;
  const std::uint64_t id = id_;
  auto result = co_await wait_on<Result<StreamRead, DriverError>>(
      ref, [&]() -> std::optional<Result<StreamRead, DriverError>> {
        Connection* c = ref.connection_locked();
        if (c == nullptr) return fail(ref.closed_error_locked());
        auto r = c->read(id, MutableByteSpan(out.data(), out.size()));
        if (!r) return fail(map_error(ref, r.error(), id));
        if (r->bytes == 0 && !r->fin && !out.empty()) {
          // With nothing buffered, a closed connection ends the wait with its close error rather
          // than waiting for data that cannot arrive.
          if (c->is_closed()) return fail(ref.closed_error_locked());
          return std::nullopt;
        }
        // Reading may open the peer's flow-control window.
        ref.shared->kick_locked();
        return *r;
      });
  // After FIN or a peer reset the receive side is over, so the destructor must not send
  // STOP_SENDING.
  if (result && result->fin) done_ = true;
  if (!result && result.error().kind() == DriverErrorKind::StreamReset) done_ = true;
  co_return result;
}

// Reads 64 KiB chunks into one vector until FIN, failing as StreamClosed when the total would pass
// limit, before anything is copied. With limit 100000 and 65536 bytes read, a next chunk of 34464
// bytes fits and 34465 fails.
asio::awaitable<Result<std::vector<std::uint8_t>, DriverError>> RecvStream::read_to_end(std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    auto r = co_await read(chunk);
    if (!r) co_return fail(std::move(r).error());
    if (out.size() + r->bytes > limit) co_return fail(DriverError(DriverErrorKind::StreamClosed));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(r->bytes));
    if (r->fin) co_return out;
  }
}

// Sends STOP_SENDING with error_code and marks done_, so the destructor does not send a second one
// with code 0.
Result<void, DriverError> RecvStream::stop(std::uint64_t error_code) {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  if (c == nullptr) return fail(ref.closed_error_locked());
  auto r = c->stop_sending(id_, error_code);
  if (!r) return fail(map_error(ref, r.error(), id_));
  done_ = true;
  ref.shared->kick_locked();
  return {};
}

// --- AsyncConnection ----------------------------------------------------------

namespace {

// Waits until the peer's limit lets a stream of the kind open.
asio::awaitable<Result<std::uint64_t, DriverError>> open_stream_id(ConnectionRef& ref, bool bidirectional) {
  // StreamLimit and NotConnected mean the stream cannot open yet, so the predicate keeps waiting;
  // other refusals fail, mapped with stream id 0 because no id was assigned.
  co_return co_await wait_on<Result<std::uint64_t, DriverError>>(
      ref, [&]() -> std::optional<Result<std::uint64_t, DriverError>> {
        Connection* c = ref.connection_locked();
        if (c == nullptr) return fail(ref.closed_error_locked());
        auto r = c->open_stream(bidirectional);
        if (r) return *r;
        if (r.error().kind() == ConnectionErrorKind::StreamLimit ||
            r.error().kind() == ConnectionErrorKind::NotConnected)
          return std::nullopt;
        return fail(map_error(ref, r.error(), 0));
      });
}

// Waits for the next stream the peer opened into `queue`.
asio::awaitable<Result<std::uint64_t, DriverError>> accept_stream_id(ConnectionRef& ref,
                                                                     std::deque<std::uint64_t>& queue) {
  co_return co_await wait_on<Result<std::uint64_t, DriverError>>(
      ref, [&]() -> std::optional<Result<std::uint64_t, DriverError>> {
        // Queued ids are handed out before the end is checked, so streams the peer opened before
        // the connection ended can still be accepted.
        if (!queue.empty()) {
          const std::uint64_t next = queue.front();
          queue.pop_front();
          return next;
        }
        if (ref.slot->ended() || ref.connection_locked() == nullptr) return fail(ref.closed_error_locked());
        return std::nullopt;
      });
}

}  // namespace

// Both halves share one id and one ConnectionRef; each half's destructor ends only its own
// direction.
asio::awaitable<Result<std::pair<SendStream, RecvStream>, DriverError>> AsyncConnection::open_bi() {
  auto id = co_await open_stream_id(*connection_, true);
  if (!id) co_return fail(std::move(id).error());
  co_return std::pair<SendStream, RecvStream>(SendStream(connection_, *id), RecvStream(connection_, *id));
}

asio::awaitable<Result<SendStream, DriverError>> AsyncConnection::open_uni() {
  auto id = co_await open_stream_id(*connection_, false);
  if (!id) co_return fail(std::move(id).error());
  co_return SendStream(connection_, *id);
}

asio::awaitable<Result<std::pair<SendStream, RecvStream>, DriverError>> AsyncConnection::accept_bi() {
  // dispatch_locked fills incoming_bi from StreamOpened events whose id lacks the unidirectional
  // bit.
  auto id = co_await accept_stream_id(*connection_, connection_->slot->incoming_bi);
  if (!id) co_return fail(std::move(id).error());
  co_return std::pair<SendStream, RecvStream>(SendStream(connection_, *id), RecvStream(connection_, *id));
}

asio::awaitable<Result<RecvStream, DriverError>> AsyncConnection::accept_uni() {
  auto id = co_await accept_stream_id(*connection_, connection_->slot->incoming_uni);
  if (!id) co_return fail(std::move(id).error());
  co_return RecvStream(connection_, *id);
}

// Queues one datagram without waiting; a peer without datagram support or an oversized datagram
// fails through map_error.
Result<void, DriverError> AsyncConnection::send_datagram(std::span<const std::uint8_t> data) {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  if (c == nullptr) return fail(ref.closed_error_locked());
  auto r = c->send_datagram(ByteSpan(data.data(), data.size()));
  if (!r) return fail(map_error(ref, r.error(), 0));
  ref.shared->kick_locked();
  return {};
}

// Waits for the next received datagram; the queue is read before is_closed is checked, so
// datagrams already received are still returned after close.
asio::awaitable<Result<std::vector<std::uint8_t>, DriverError>> AsyncConnection::read_datagram() {
  auto& ref = *connection_;
  co_return co_await wait_on<Result<std::vector<std::uint8_t>, DriverError>>(
      ref, [&]() -> std::optional<Result<std::vector<std::uint8_t>, DriverError>> {
        Connection* c = ref.connection_locked();
        if (c == nullptr) return fail(ref.closed_error_locked());
        if (auto d = c->read_datagram()) return std::move(*d);
        if (c->is_closed()) return fail(ref.closed_error_locked());
        return std::nullopt;
      });
}

// Reports 0 once the connection has left the endpoint.
std::size_t AsyncConnection::max_datagram_size() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  return c == nullptr ? 0 : c->max_datagram_size();
}

// A second close, or a close after the connection is gone, does nothing. The reason is copied into
// the slot before waking, so waiters see it even after the core connection is removed.
void AsyncConnection::close(std::uint64_t error_code, std::string_view reason) {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  if (c == nullptr || c->is_closed()) return;
  c->close(ref.shared->now_locked(), error_code, reason);
  if (!ref.slot->reason) ref.slot->reason = c->close_reason();
  ref.slot->waiters.wake_all();
  ref.shared->kick_locked();
}

asio::awaitable<CloseReason> AsyncConnection::closed() {
  auto& ref = *connection_;
  // Caches the core's close reason in the slot when first seen; a slot that is gone without any
  // reason yields a default CloseReason.
  co_return co_await wait_on<CloseReason>(ref, [&]() -> std::optional<CloseReason> {
    if (!ref.slot->reason) {
      if (Connection* c = ref.connection_locked()) ref.slot->reason = c->close_reason();
    }
    if (ref.slot->reason) return *ref.slot->reason;
    if (ref.slot->gone) return CloseReason{};
    return std::nullopt;
  });
}

// Prefers the slot's cached reason, which outlives the core connection; otherwise returns whatever
// the live connection reports.
std::optional<CloseReason> AsyncConnection::close_reason() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  if (ref.slot->reason) return ref.slot->reason;
  if (Connection* c = ref.connection_locked()) return c->close_reason();
  return std::nullopt;
}

// A slot made for an incoming connection means this side is the server; start_connect makes its
// slots with incoming false.
Role AsyncConnection::side() const { return connection_->slot->incoming ? Role::Server : Role::Client; }

std::uint64_t AsyncConnection::stable_id() const { return connection_->slot->handle; }

std::optional<std::string> AsyncConnection::alpn() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  return c == nullptr ? std::nullopt : c->alpn();
}

// Copies each certificate into an owned vector under the lock; the list is empty once the
// connection is gone.
std::vector<std::vector<std::uint8_t>> AsyncConnection::peer_certificates() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  if (c == nullptr) return {};
  auto certs = c->peer_certificates();
  return {certs.begin(), certs.end()};
}

std::optional<tls::CertificateType> AsyncConnection::peer_certificate_type() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  return c == nullptr ? std::nullopt : c->peer_certificate_type();
}

// Taken from the first path in stats(), so it is absent once the connection is gone or when stats
// lists no path.
std::optional<SocketAddr> AsyncConnection::remote_address() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  if (c == nullptr) return std::nullopt;
  auto stats = c->stats();
  if (stats.paths.empty()) return std::nullopt;
  return driver::to_socket_addr(stats.paths.front().address.remote);
}

std::optional<tls::CipherSuite> AsyncConnection::cipher_suite() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  return c == nullptr ? std::nullopt : c->cipher_suite();
}

ConnectionStats AsyncConnection::stats() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  Connection* c = ref.connection_locked();
  return c == nullptr ? ConnectionStats{} : c->stats();
}

// The token dispatch stored from the peer's NEW_TOKEN; a later token replaces an earlier one.
std::optional<std::vector<std::uint8_t>> AsyncConnection::new_token() const {
  auto& ref = *connection_;
  std::lock_guard lock(ref.shared->mutex);
  return ref.slot->token;
}

}  // namespace varn::quic

namespace varn::quic {

// The weak handle keeps only a weak reference to the ConnectionRef, so it does not hold the
// connection open. It also copies the shared-state and slot pointers, so closed() can still watch
// the slot.
WeakAsyncConnection AsyncConnection::downgrade() const {
  WeakAsyncConnection weak;
  weak.ref_ = connection_;
  weak.shared_ = connection_->shared;
  weak.slot_ = connection_->slot;
  return weak;
}

// Succeeds only while some handle still keeps the ConnectionRef alive.
std::optional<AsyncConnection> WeakAsyncConnection::upgrade() const {
  auto ref = ref_.lock();
  if (!ref) return std::nullopt;
  return AsyncConnection(std::move(ref));
}

// Returns 0 for a default-constructed handle that has no slot.
std::uint64_t WeakAsyncConnection::stable_id() const { return slot_ ? slot_->handle : 0; }

// Gives the same answer as AsyncConnection::closed but runs its own wait loop, because there is no
// ConnectionRef to pass to wait_on; a failed endpoint also ends the wait with a default reason.
asio::awaitable<CloseReason> WeakAsyncConnection::closed() const {
  if (!shared_ || !slot_) co_return CloseReason{};
  auto shared = shared_;
  auto slot = slot_;
  varn::detail::CachedWaiter waiter;
  for (;;) {
    varn::detail::WaitRegistration registration;
    {
      std::lock_guard lock(shared->mutex);
      if (!slot->reason) {
        if (Connection* c = shared->endpoint.connection(slot->handle)) slot->reason = c->close_reason();
      }
      if (slot->reason) co_return *slot->reason;
      if (slot->gone || shared->failed) co_return CloseReason{};
      // Registration happens under the mutex right after the checks, so a wake_all issued under
      // that mutex cannot fall between the check and the registration.
      registration = varn::detail::register_waiter(slot, shared->mutex, slot->waiters, waiter.get());
    }
    co_await waiter->wait();
  }
}

}  // namespace varn::quic
