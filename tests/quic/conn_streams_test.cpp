/*
 * Checks stream and datagram delivery between a connected client and server held by the test
 * harness `Pair`, with each test starting from a finished handshake. `pattern` makes deterministic
 * byte payloads. `read_all` drains server-side streams into per-stream buffers, and `Transfer`
 * combines client writes, discovery of streams from server events and those reads into one step
 * that `run_until` can poll. The tests cover transfers under packet loss, the send and receive
 * windows, stream-count limits, reset and stop-sending, and the datagram size limit and queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "quic/connection/connection.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic {
namespace {

using test::Pair;

// Fills `size` bytes from a linear congruential generator, keeping the top 8 bits of each 32-bit
// state, so a given seed always yields the same bytes. A dropped, repeated or misplaced chunk
// therefore shows up as a mismatch against the payload.
std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// Reads everything readable on `conn` into `received`, by stream.
void read_all(Connection& conn, std::map<std::uint64_t, std::vector<std::uint8_t>>& received,
              std::map<std::uint64_t, bool>& finished) {
  // Only streams that already have a key in `received` are read, so callers must register a stream
  // first. Reading a stream stops at an error, an empty read or FIN. A finished stream is skipped
  // from then on.
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (auto& [id, data] : received) {
    if (finished[id]) continue;
    while (true) {
      auto r = conn.read(id, buffer);
      if (!r) break;
      // Only the `r->bytes` bytes that were actually read are appended, not the whole 64 KiB
      // buffer.
      data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
      if (r->fin) finished[id] = true;
      if (r->bytes == 0 || r->fin) break;
    }
  }
}

// Holds the state of one transfer across repeated `pump` calls: how far the payload has been
// written, how far the server event list has been scanned, and what the server has read so far.
struct Transfer {
  Transfer(Pair& p, std::vector<std::uint8_t> data) : pair(p), payload(std::move(data)) {}
  Pair& pair;
  std::vector<std::uint8_t> payload;
  std::uint64_t stream = 0;
  std::size_t written = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> received;
  std::map<std::uint64_t, bool> finished;
  std::size_t server_event_index = 0;

  // Writes as much of the rest of the payload as the client accepts, with FIN set. A write of 0
  // means no room right now, and the loop resumes from `written` on the next call. Returns true
  // once the server has read the stream through FIN.
  bool pump() {
    while (written < payload.size()) {
      auto n = pair.c().write(stream, ByteSpan(payload).subspan(written), true);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      written += *n;
    }
    // The scan resumes at `server_event_index`, so each `StreamOpened` is handled once however
    // often `pump` runs.
    for (; server_event_index < pair.server_events.size(); ++server_event_index) {
      if (auto* opened = std::get_if<event::StreamOpened>(&pair.server_events[server_event_index])) {
        // `operator[]` inserts an empty buffer, which is what makes `read_all` start reading this
        // stream.
        received[opened->stream_id];
      }
    }
    read_all(pair.s(), received, finished);
    return finished[stream];
  }
};

class ConnStreams : public ::testing::Test {
 protected:
  // Every fixture test begins with a completed handshake, and the test fails at once if it does
  // not complete.
  void SetUp() override { ASSERT_TRUE(pair.handshake()); }
  Pair pair;
};

TEST_F(ConnStreams, OneMebibyteArrivesIntactDespiteDrops) {
  std::uint64_t count = 0;
  std::uint64_t dropped = 0;
  // Drops every 23rd datagram the filter sees. For example, datagrams 23, 46 and 69 are lost, so a
  // 1 MiB transfer needs loss recovery many times over.
  pair.filter = [&](test::Datagram&) {
    if (++count % 23 == 0) {
      ++dropped;
      return false;
    }
    return true;
  };
  Transfer t(pair, pattern(1 << 20, 7));
  auto id = pair.c().open_stream(true);
  ASSERT_TRUE(id);
  t.stream = *id;
  ASSERT_TRUE(pair.run_until([&] { return t.pump(); }, Duration::seconds(60)));
  EXPECT_GT(dropped, 10u);
  // Lengths are compared first, so a short transfer fails with a clear size message before the
  // bytewise check.
  ASSERT_EQ(t.received[t.stream].size(), t.payload.size());
  EXPECT_TRUE(t.received[t.stream] == t.payload);
  // The client learns that everything, FIN included, was acknowledged.
  ASSERT_TRUE(pair.run_until([&] { return !Pair::events_of<event::StreamFinished>(pair.client_events).empty(); }));
  EXPECT_EQ(Pair::events_of<event::StreamFinished>(pair.client_events)[0].stream_id, t.stream);
  const auto stats = pair.c().stats();
  // Shows the sender detected the drops as losses rather than the data simply getting through.
  EXPECT_GT(stats.paths[0].packets_lost, 0u);
  // Full-size datagrams went out in batches for segmentation offload.
  EXPECT_GT(pair.most_segments, 1u);
  EXPECT_FALSE(pair.c().is_closed());
}

TEST(ConnStreamsWindow, WritesStopAtTheSendWindowUntilDataIsAcknowledged) {
  TransportConfig small;
  // With a 100,000-byte window, the first write of 300,000 bytes is expected to be cut to exactly
  // 100,000.
  small.send_window = 100'000;
  Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), small, TransportConfig{});
  ASSERT_TRUE(pair.handshake());
  auto id = pair.c().open_stream(false);
  ASSERT_TRUE(id);
  const auto payload = pattern(300'000, 3);
  auto n = pair.c().write(*id, payload);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100'000u);
  auto more = pair.c().write(*id, ByteSpan(payload).subspan(*n));
  ASSERT_TRUE(more);
  // A full window makes `write` succeed with 0 bytes, not return an error.
  EXPECT_EQ(*more, 0u);
  // Acknowledgments free the window and the client hears of it.
  std::map<std::uint64_t, std::vector<std::uint8_t>> received{{*id, {}}};
  std::map<std::uint64_t, bool> finished;
  // The server must keep reading so that data is consumed and acknowledged. Only then can the
  // client's window reopen and `StreamWritable` be raised.
  ASSERT_TRUE(pair.run_until([&] {
    read_all(pair.s(), received, finished);
    return !Pair::events_of<event::StreamWritable>(pair.client_events).empty();
  }));
  auto after = pair.c().write(*id, ByteSpan(payload).subspan(*n));
  ASSERT_TRUE(after);
  EXPECT_GT(*after, 0u);
}

// The receiver's stream window bounds what is in flight: a reader that
// never reads stalls the sender at 1,250,000 bytes.
TEST_F(ConnStreams, UnreadStreamStallsAtTheReceiveWindow) {
  auto id = pair.c().open_stream(false);
  ASSERT_TRUE(id);
  const auto payload = pattern(2'000'000, 5);
  ASSERT_TRUE(pair.c().write(*id, payload));
  pair.run_until([] { return false; }, Duration::seconds(5));
  EXPECT_FALSE(pair.c().is_closed());
  // The buffer is larger than the whole payload, so only the receive window limits how much the
  // single read returns.
  std::vector<std::uint8_t> buffer(3'000'000);
  auto r = pair.s().read(*id, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 1'250'000u);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 1'250'000, payload.begin()));
}

TEST_F(ConnStreams, StreamLimitAndMoreStreamsWhenPeerStreamsClose) {
  std::vector<std::uint64_t> ids;
  // The first 100 streams of this kind must open. The 101st is refused with `StreamLimit`.
  for (int i = 0; i < 100; ++i) {
    auto id = pair.c().open_stream(true);
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  auto refused = pair.c().open_stream(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConnectionErrorKind::StreamLimit);
  EXPECT_TRUE(pair.c().open_stream(false));  // the other kind has its own limit

  // Close ten streams both ways: the server lets the client open ten more.
  std::map<std::uint64_t, std::vector<std::uint8_t>> received;
  std::map<std::uint64_t, bool> finished;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(pair.c().write(ids[static_cast<std::size_t>(i)], std::vector<std::uint8_t>{1, 2, 3}, true));
    received[ids[static_cast<std::size_t>(i)]];
  }
  // Makes sure the server finishes its ten streams only once, after it has read every client FIN.
  // The client then reads the server's FINs, which closes each stream in both directions.
  bool server_finished = false;
  ASSERT_TRUE(pair.run_until([&] {
    read_all(pair.s(), received, finished);
    const auto done = std::count_if(finished.begin(), finished.end(), [](const auto& f) { return f.second; });
    if (!server_finished && done == 10) {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(pair.s().finish(ids[static_cast<std::size_t>(i)]));
      server_finished = true;
    }
    // The client-side maps are rebuilt on each poll, so every call reads all ten streams again and
    // picks up FINs as they arrive.
    std::map<std::uint64_t, std::vector<std::uint8_t>> client_side;
    for (int i = 0; i < 10; ++i) client_side[ids[static_cast<std::size_t>(i)]];
    std::map<std::uint64_t, bool> client_fin;
    read_all(pair.c(), client_side, client_fin);
    return !Pair::events_of<event::StreamsAvailable>(pair.client_events).empty();
  }));
  // Exactly ten new streams fit. The eleventh is refused again, so the limit grew by the number of
  // streams closed.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(pair.c().open_stream(true)) << i;
  EXPECT_FALSE(pair.c().open_stream(true));
}

TEST_F(ConnStreams, ResetAndStopSendingReachThePeer) {
  auto a = pair.c().open_stream(true);
  auto b = pair.c().open_stream(true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(pair.c().write(*a, pattern(5000, 1)));
  ASSERT_TRUE(pair.c().write(*b, pattern(10, 2)));
  // Waits until the server has seen both streams. The reset and stop-sending then act on streams
  // the peer already knows.
  ASSERT_TRUE(pair.run_until([&] { return Pair::events_of<event::StreamOpened>(pair.server_events).size() == 2; }));
  ASSERT_TRUE(pair.c().reset_stream(*a, 77));
  ASSERT_TRUE(pair.s().stop_sending(*b, 88));
  ASSERT_TRUE(pair.run_until([&] {
    return !Pair::events_of<event::StreamReset>(pair.server_events).empty() &&
           !Pair::events_of<event::StreamStopped>(pair.client_events).empty();
  }));
  const auto reset = Pair::events_of<event::StreamReset>(pair.server_events)[0];
  EXPECT_EQ(reset.stream_id, *a);
  EXPECT_EQ(reset.error_code, 77u);
  const auto stopped = Pair::events_of<event::StreamStopped>(pair.client_events)[0];
  EXPECT_EQ(stopped.stream_id, *b);
  EXPECT_EQ(stopped.error_code, 88u);
  std::vector<std::uint8_t> buffer(100);
  auto read = pair.s().read(*a, buffer);
  // Reading a reset stream fails. Which error is returned depends on whether the server has
  // already dropped the stream.
  ASSERT_FALSE(read);
  // Reset, or already forgotten once the StreamReset event was delivered.
  EXPECT_TRUE(read.error().kind() == ConnectionErrorKind::StreamReset ||
              read.error().kind() == ConnectionErrorKind::UnknownStream);
  auto write = pair.c().write(*b, pattern(10, 3));
  ASSERT_FALSE(write);
  // After the peer's stop-sending, the client's side of `b` refuses further writes.
  EXPECT_EQ(write.error().kind(), ConnectionErrorKind::StreamNotWritable);
}

TEST_F(ConnStreams, DatagramsArriveAndOversizedOnesAreRefused) {
  ASSERT_GT(pair.c().max_datagram_size(), 1000u);
  for (std::uint8_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(pair.c().send_datagram(std::vector<std::uint8_t>(100, i)));
  }
  // One byte over `max_datagram_size` is refused immediately with `DatagramTooLarge`.
  auto too_big = pair.c().send_datagram(std::vector<std::uint8_t>(pair.c().max_datagram_size() + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), ConnectionErrorKind::DatagramTooLarge);
  std::vector<std::vector<std::uint8_t>> got;
  ASSERT_TRUE(pair.run_until([&] {
    while (auto d = pair.s().read_datagram()) got.push_back(std::move(*d));
    return got.size() == 5;
  }));
  // Checking by index requires the five datagrams to arrive unlost and in the order they were
  // sent.
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], std::vector<std::uint8_t>(100, i));
  EXPECT_FALSE(Pair::events_of<event::DatagramReceived>(pair.server_events).empty());
}

TEST_F(ConnStreams, FullDatagramQueueDropsOldest) {
  const std::size_t size = pair.c().max_datagram_size();
  // `fit` is how many full-size datagrams fill a 1,048,576-byte queue. For example, a size of 1200
  // gives a fit of 873, so 876 are sent and the 3 oldest are dropped.
  const std::size_t fit = 1'048'576 / size;
  for (std::size_t i = 0; i < fit + 3; ++i) {
    std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(pair.c().send_datagram(d));
  }
  EXPECT_EQ(pair.c().stats().datagrams_dropped, 3u);
  std::vector<std::uint8_t> first;
  ASSERT_TRUE(pair.run_until([&] {
    if (auto d = pair.s().read_datagram(); d && first.empty()) first = *d;
    return !first.empty();
  }));
  // The first datagram received carries fill byte 3, so datagrams 0 to 2, the oldest, were the
  // ones dropped.
  EXPECT_EQ(first[0], 3u);
}

}  // namespace
}  // namespace varn::quic
