// What the stream layer tells the application, drained with
// StreamMap::poll_event().
//
// Events are hints, coalesced per stream: `Readable` is raised once and again
// only after a read has emptied the stream; `Writable` only after a write was
// cut short by the send window. A stream an event names may already be gone
// when the event is read (a call then fails with UnknownStream).
#pragma once

#include <cstdint>

#include "quic/streams/stream_id.hpp"

namespace varn::quic {

enum class StreamEventKind : std::uint8_t {
  Incoming,          // the peer opened this stream
  Readable,          // data (or the end of the stream) can be read
  Writable,          // a write cut short can go on: the send window has room
  Finished,          // everything we sent, FIN included, was acknowledged
  Reset,             // the peer reset its sending part (code attached); reading is over
  Stopped,           // the peer asked us to stop sending (code attached); we reset
  Closed,            // both parts are done: the stream is forgotten
  StreamsAvailable,  // the peer raised its stream limit after an open failed (direction)
};

struct StreamEvent {
  StreamEventKind kind = StreamEventKind::Readable;
  std::uint64_t stream_id = 0;
  std::uint64_t application_error_code = 0;  // Reset and Stopped
  StreamDirection direction = StreamDirection::Bidirectional;  // StreamsAvailable
  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

}  // namespace varn::quic
