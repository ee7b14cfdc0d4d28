// The streams of one connection and their flow control, as the connection
// keeps them. Internal to quic/connection.
//
// Each stream has a send side, a receive side or both (by its ID). The send
// side keeps written bytes until the peer acknowledges them, with the ranges
// still to (re)send; the receive side reassembles what arrives and hands it to
// the application in order. Connection-level credit follows the same rules:
// we never accept a write the peer's limits could not let us send, and we
// raise our own limits as the application reads.
//
// Invariants: pending ranges of a send side lie below `written` and outside
// `acked`; `recv.highest` never exceeds the limit we advertised; a stream is
// removed once both sides are finished (all data acknowledged or read, or
// reset and the reset acknowledged or seen).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "quic/connection/interval_set.hpp"

namespace varn::quic::detail {

struct SendSide {
  std::map<std::uint64_t, std::vector<std::uint8_t>> blocks;  // by start offset
  std::uint64_t written = 0;
  IntervalSet pending;
  IntervalSet acked;
  std::uint64_t max_data = 0;  // the peer's limit for this stream
  bool fin = false;            // the application finished writing
  bool fin_pending = false;    // a FIN still has to go out
  bool fin_acked = false;
  std::optional<std::uint64_t> reset_code;
  bool reset_pending = false;
  bool reset_acked = false;
  bool want_writable = false;  // a write was cut short: announce room
  bool done = false;
};

struct RecvSide {
  std::map<std::uint64_t, std::vector<std::uint8_t>> chunks;  // by offset, may overlap
  std::uint64_t read_offset = 0;
  std::uint64_t highest = 0;
  std::optional<std::uint64_t> final_size;
  std::uint64_t max_data = 0;  // the limit we advertised
  bool max_data_pending = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its side
  bool stop_pending = false;
  std::optional<std::uint64_t> stop_code;
  bool readable_signalled = false;
  bool done = false;
};

struct StreamEntry {
  std::uint64_t id = 0;
  std::optional<SendSide> send;
  std::optional<RecvSide> recv;
};

struct StreamTable {
  std::map<std::uint64_t, StreamEntry> streams;

  // Streams we open, and how many the peer lets us.
  std::uint64_t opened_bidi = 0;
  std::uint64_t opened_uni = 0;
  std::uint64_t peer_max_bidi = 0;
  std::uint64_t peer_max_uni = 0;
  bool blocked_bidi = false;  // an open failed: announce StreamsAvailable
  bool blocked_uni = false;

  // Streams the peer opens, and how many we let it.
  std::uint64_t remote_opened_bidi = 0;
  std::uint64_t remote_opened_uni = 0;
  std::uint64_t local_max_bidi = 0;
  std::uint64_t local_max_uni = 0;
  bool max_streams_bidi_pending = false;
  bool max_streams_uni_pending = false;

  // The peer's stream data limits for new streams.
  std::uint64_t peer_stream_bidi_local = 0;   // streams the peer opens
  std::uint64_t peer_stream_bidi_remote = 0;  // streams we open
  std::uint64_t peer_stream_uni = 0;

  // Connection flow control: sending.
  std::uint64_t send_max_data = 0;
  std::uint64_t committed = 0;  // bytes accepted from the application
  std::uint64_t buffered = 0;   // accepted and not yet acknowledged
  bool want_writable = false;
  // Receiving.
  std::uint64_t recv_max_data = 0;
  std::uint64_t recv_window = 0;
  std::uint64_t received = 0;  // sum of the highest offsets seen per stream
  std::uint64_t consumed = 0;  // read by the application (or reset)
  bool max_data_pending = false;

  std::set<std::uint64_t> max_stream_data_pending;
  std::set<std::uint64_t> control_pending;  // RESET_STREAM or STOP_SENDING owed
  // Round-robin position for stream data.
  std::uint64_t next_send = 0;
};

}  // namespace varn::quic::detail
