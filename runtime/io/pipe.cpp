/*
 * Implements the in-memory pipe. Both halves share one PipeState, whose mutex guards the byte
 * queue and the three end markers. read_some and write_some loop in the same way: under the lock
 * they either settle an outcome or find nothing to do, and after unlocking they either wake the
 * other side or wait on their own signal and check again. finish, stop and reset change the state
 * under the lock and then wake whichever side may be waiting, so a task blocked on an empty or
 * full buffer sees the change.
 */
#include "runtime/io/pipe.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varn {
namespace detail {

// A wake-up signal with room for one pending notification, so a wake-up sent
// before the waiter starts waiting is not lost. Waiters re-check the state
// after every wake-up.
using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Each half holds a shared_ptr to this state, so the state lives while either half still refers to
// it.
struct PipeState {
  // A requested capacity of 0 becomes 1 so that a writer can always place at least one byte; each
  // signal buffers a single pending wake-up.
  PipeState(const boost::asio::any_io_executor& executor, std::size_t capacity)
      : capacity(std::max<std::size_t>(capacity, 1)), readable(executor, 1),
        writable(executor, 1) {}

  std::mutex mutex;
  std::deque<std::uint8_t> buffer;
  std::size_t capacity;
  // Set by finish; the reader still drains the buffer before it sees end of stream.
  bool finished = false;
  // Set by stop; every later write fails with BrokenPipe.
  bool reader_stopped = false;
  // Once set, every read fails with a copy of this error, even if bytes remain.
  std::optional<IoError> reset_error;
  Signal readable;
  Signal writable;
};

}  // namespace detail

namespace {

// When a wake-up is already pending, try_send drops this one, which loses nothing because the
// waiter checks the whole state again after waking.
void wake(detail::Signal& signal) { signal.try_send(boost::system::error_code{}); }

// Waits for a wake-up; false when the wait was cancelled.
boost::asio::awaitable<bool> wait(detail::Signal& signal) {
  auto [ec] = co_await signal.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

}  // namespace

// --- reader ----------------------------------------------------------------

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  // Stopping first lets the old pipe's writer fail with BrokenPipe instead of waiting on a reader
  // that no longer exists.
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeReader::~PipeReader() { stop(); }

boost::asio::awaitable<Result<std::size_t, IoError>> PipeReader::read_some(
    std::span<std::uint8_t> buffer) {
  // The local copy keeps the state alive across suspension even if this reader is moved from or
  // reassigned meanwhile.
  auto state = state_;
  if (!state) co_return fail(IoError(IoErrorKind::NotConnected));
  // Returns 0 without waiting, the same value that end of stream gives.
  if (buffer.empty()) co_return std::size_t{0};
  for (;;) {
    std::optional<Result<std::size_t, IoError>> outcome;
    {
      std::lock_guard lock(state->mutex);
      if (state->reset_error) {
        outcome.emplace(fail(*state->reset_error));
      } else if (!state->buffer.empty()) {
        // With 3 bytes buffered and a 10-byte span, n is 3; with 20 buffered, n is 10 and 10 stay
        // queued.
        const std::size_t n = std::min(buffer.size(), state->buffer.size());
        std::copy_n(state->buffer.begin(), n, buffer.begin());
        state->buffer.erase(state->buffer.begin(),
                            state->buffer.begin() + static_cast<std::ptrdiff_t>(n));
        outcome.emplace(n);
      } else if (state->finished) {
        outcome.emplace(std::size_t{0});
      }
    }
    if (outcome) {
      // The read may have freed room, so a writer blocked on a full buffer is woken.
      wake(state->writable);
      co_return std::move(*outcome);
    }
    // Nothing to return yet: sleep until a writer acts, then loop and check again, since a wake-up
    // does not promise data.
    if (!co_await wait(state->readable)) {
      co_return fail(IoError(IoErrorKind::Interrupted, "read cancelled"));
    }
  }
}

std::size_t PipeReader::buffered() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->buffer.size();
}

// Clearing the buffer drops unread bytes, and waking the writer lets a write blocked on a full
// buffer see reader_stopped.
void PipeReader::stop() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->reader_stopped = true;
    state_->buffer.clear();
  }
  wake(state_->writable);
}

// --- writer ----------------------------------------------------------------

PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  // Finishing first ends the old stream, so its reader gets end of stream instead of waiting
  // forever.
  if (this != &other) {
    finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

PipeWriter::~PipeWriter() { finish(); }

boost::asio::awaitable<Result<std::size_t, IoError>> PipeWriter::write_some(
    std::span<const std::uint8_t> data) {
  auto state = state_;
  if (!state) co_return fail(IoError(IoErrorKind::NotConnected));
  if (data.empty()) co_return std::size_t{0};
  for (;;) {
    std::optional<Result<std::size_t, IoError>> outcome;
    {
      std::lock_guard lock(state->mutex);
      // A stopped reader is checked first, so BrokenPipe wins over NotConnected when both apply.
      if (state->reader_stopped) {
        outcome.emplace(fail(IoError(IoErrorKind::BrokenPipe)));
      } else if (state->finished || state->reset_error) {
        outcome.emplace(fail(IoError(IoErrorKind::NotConnected, "sending stream closed")));
      } else if (state->buffer.size() < state->capacity) {
        // With capacity 4, 3 bytes buffered and 10 offered, n is 1 and the caller must write the
        // other 9 again.
        const std::size_t n = std::min(data.size(), state->capacity - state->buffer.size());
        state->buffer.insert(state->buffer.end(), data.begin(),
                             data.begin() + static_cast<std::ptrdiff_t>(n));
        outcome.emplace(n);
      }
    }
    if (outcome) {
      wake(state->readable);
      co_return std::move(*outcome);
    }
    if (!co_await wait(state->writable)) {
      co_return fail(IoError(IoErrorKind::Interrupted, "write cancelled"));
    }
  }
}

// Written bytes are already visible to the reader, so there is nothing to push.
boost::asio::awaitable<Result<void, IoError>> PipeWriter::flush() {
  if (!state_) co_return fail(IoError(IoErrorKind::NotConnected));
  co_return Result<void, IoError>();
}

void PipeWriter::finish() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->finished = true;
  }
  wake(state_->readable);
}

// Both sides are woken: a reader waiting for data gets the error, and a writer waiting for room
// gets NotConnected.
void PipeWriter::reset(IoError error) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->reset_error.emplace(std::move(error));
    state_->buffer.clear();
  }
  wake(state_->readable);
  wake(state_->writable);
}

// --- construction ----------------------------------------------------------

Pipe Pipe::make(const boost::asio::any_io_executor& executor, std::size_t capacity) {
  auto state = std::make_shared<detail::PipeState>(executor, capacity);
  return Pipe{PipeWriter(state), PipeReader(state)};
}

std::pair<DuplexEnd, DuplexEnd> make_duplex(const boost::asio::any_io_executor& executor,
                                            std::size_t capacity) {
  Pipe a_to_b = Pipe::make(executor, capacity);
  Pipe b_to_a = Pipe::make(executor, capacity);
  // The first end reads b_to_a and writes a_to_b; the second end is the reverse.
  return {DuplexEnd{std::move(b_to_a.reader), std::move(a_to_b.writer)},
          DuplexEnd{std::move(a_to_b.reader), std::move(b_to_a.writer)}};
}

}  // namespace varn
