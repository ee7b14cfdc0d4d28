// The stream map as the connection drives it: stream ID rules and limits,
// implicit opening, MAX_STREAMS crediting, round-robin sending, flow control
// in both directions, control frames and their retransmission, and the
// application's events.
#include "quic/streams/stream_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/quic/stream_harness.hpp"

namespace varn::quic {
namespace stream_map_test {

using test::as_bytes;
using test::build_packet;
using test::deliver;
using test::drain_events;
using test::Packet;
using test::read_all;
using test::StreamPair;

// Short names for the two directions used throughout.
constexpr auto kBidi = StreamDirection::Bidirectional;
constexpr auto kUni = StreamDirection::Unidirectional;

// Unlike the crypto test's helper, bytes rise by one per index, so the pattern repeats every 256
// bytes.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

// Keeps the kinds of one stream's events in the order they were polled.
std::vector<StreamEventKind> kinds_for(const std::vector<StreamEvent>& events, std::uint64_t id) {
  std::vector<StreamEventKind> out;
  for (const auto& e : events) {
    if (e.stream_id == id) out.push_back(e.kind);
  }
  return out;
}

// ---- Stream IDs ----

enum class FrameKind { Stream, ResetStream, StopSending, MaxStreamData, StreamDataBlocked };

// Builds the smallest frame of each kind: an empty STREAM frame at offset 0 without FIN, a reset
// with code 1 and final size 0, a stop with code 1, credit up to 5000, and a blocked report at 0.
Frame frame_of(FrameKind kind, std::uint64_t id) {
  switch (kind) {
    case FrameKind::Stream: return StreamFrame{id, 0, {}, false, true};
    case FrameKind::ResetStream: return ResetStreamFrame{id, 1, 0};
    case FrameKind::StopSending: return StopSendingFrame{id, 1};
    case FrameKind::MaxStreamData: return MaxStreamDataFrame{id, 5000};
    case FrameKind::StreamDataBlocked: return StreamDataBlockedFrame{id, 0};
  }
  // Only reached for a value outside the enumerators.
  return PingFrame{};
}

// The local_*_opened fields count the streams the receiver opens itself before the frame arrives.
// An empty error means the frame must be accepted and the stream must then exist.
struct IdCase {
  const char* name;
  Role receiver;
  int local_bidi_opened;
  int local_uni_opened;
  FrameKind kind;
  std::uint64_t id;
  std::optional<TransportErrorCode> error;
};

class StreamIdRulesTest : public ::testing::TestWithParam<IdCase> {};

// The peer limits allow the local opens that the cases need. The peer's streams are bounded by the
// map's own default of 100 per direction.
TEST_P(StreamIdRulesTest, AcceptsOrRefuses) {
  const IdCase& c = GetParam();
  StreamMap map(c.receiver);
  map.set_peer_limits({100000, 100000, 100000, 100000, 10, 10});
  for (int i = 0; i < c.local_bidi_opened; ++i) ASSERT_TRUE(map.open(kBidi));
  for (int i = 0; i < c.local_uni_opened; ++i) ASSERT_TRUE(map.open(kUni));
  auto r = map.on_frame(frame_of(c.kind, c.id));
  if (c.error) {
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), *c.error) << c.name;
  } else {
    // r.error() is only evaluated in the message, which gtest builds only when the assertion
    // fails.
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_NE(map.find(c.id), nullptr) << c.name;
  }
}

constexpr auto kState = TransportErrorCode::StreamStateError;
constexpr auto kLimit = TransportErrorCode::StreamLimitError;
// One-letter aliases keep the case table narrow.
constexpr auto S = Role::Server;
constexpr auto C = Role::Client;

// In stream IDs, bit 0 is the initiator (0 client, 1 server) and bit 1 the direction (0 bidi, 1
// uni). With 100 client bidi streams allowed, 0,4,…,396 are valid and 400 is the 101st; for uni,
// 398 is the last valid ID and 402 is one past. On a server's own uni stream 3, only frames about
// its send side (MAX_STREAM_DATA, STOP_SENDING) are valid. On the client's uni stream 2, only the
// reset is. Credit or a stop on the peer's bidi streams opens them implicitly.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamIdRulesTest,
    ::testing::Values(
        IdCase{"client bidi opens", S, 0, 0, FrameKind::Stream, 0, std::nullopt},
        IdCase{"client uni opens", S, 0, 0, FrameKind::Stream, 2, std::nullopt},
        IdCase{"last allowed bidi", S, 0, 0, FrameKind::Stream, 396, std::nullopt},
        IdCase{"bidi past the limit", S, 0, 0, FrameKind::Stream, 400, kLimit},
        IdCase{"uni past the limit", S, 0, 0, FrameKind::Stream, 402, kLimit},
        IdCase{"own bidi not opened", S, 0, 0, FrameKind::Stream, 1, kState},
        IdCase{"own bidi opened", S, 1, 0, FrameKind::Stream, 1, std::nullopt},
        IdCase{"own uni not opened", S, 0, 0, FrameKind::Stream, 3, kState},
        IdCase{"data on own uni", S, 0, 1, FrameKind::Stream, 3, kState},
        IdCase{"reset on own uni", S, 0, 1, FrameKind::ResetStream, 3, kState},
        IdCase{"blocked on own uni", S, 0, 1, FrameKind::StreamDataBlocked, 3, kState},
        IdCase{"credit on own uni", S, 0, 1, FrameKind::MaxStreamData, 3, std::nullopt},
        IdCase{"stop on own uni", S, 0, 1, FrameKind::StopSending, 3, std::nullopt},
        IdCase{"credit on peer uni", S, 0, 0, FrameKind::MaxStreamData, 2, kState},
        IdCase{"stop on peer uni", S, 0, 0, FrameKind::StopSending, 2, kState},
        IdCase{"reset on peer uni", S, 0, 0, FrameKind::ResetStream, 2, std::nullopt},
        IdCase{"credit opens peer bidi", S, 0, 0, FrameKind::MaxStreamData, 0, std::nullopt},
        IdCase{"stop opens peer bidi", S, 0, 0, FrameKind::StopSending, 4, std::nullopt},
        IdCase{"stop on own bidi not opened", S, 0, 0, FrameKind::StopSending, 5, kState},
        IdCase{"credit on own bidi not opened", S, 1, 0, FrameKind::MaxStreamData, 5, kState},
        IdCase{"client: server bidi opens", C, 0, 0, FrameKind::Stream, 1, std::nullopt},
        IdCase{"client: server uni opens", C, 0, 0, FrameKind::Stream, 3, std::nullopt},
        IdCase{"client: own bidi not opened", C, 0, 0, FrameKind::Stream, 0, kState},
        IdCase{"client: data on own uni", C, 0, 1, FrameKind::Stream, 2, kState}),
    [](const auto& info) {
      // The same name cleanup as in the other parameterized suites.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// ID 8 is the third client bidi stream, so its frame also opens 0 and 4. Incoming events come in
// ascending ID order. The later frame for 4 opens nothing new.
TEST(StreamMapTest, APeerStreamOpensEveryLowerOneOfItsType) {
  StreamMap server(Role::Server);
  ASSERT_TRUE(server.on_frame(StreamFrame{8, 0, {}, false, true}));
  std::vector<StreamEvent> events = drain_events(server);
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, StreamEventKind::Incoming);
    EXPECT_EQ(events[i].stream_id, 4 * i);
  }
  ASSERT_TRUE(server.on_frame(StreamFrame{4, 0, {}, false, true}));
  EXPECT_TRUE(drain_events(server).empty());
  EXPECT_EQ(server.stream_count(), 3u);
  EXPECT_EQ(server.peer_opened(kBidi), 3u);
  EXPECT_EQ(server.peer_opened(kUni), 0u);
}

// A receive-only stream read through its FIN is forgotten. Redelivering the same packet is then
// accepted silently: no stream is recreated and no event is raised.
TEST(StreamMapTest, FramesForAClosedStreamAreIgnored) {
  StreamPair p;
  const std::uint64_t id = *p.client.open(kUni);
  ASSERT_EQ(*p.client.write(id, as_bytes("hello"), true), 5u);
  const Packet pkt = build_packet(p.client, 1200);
  ASSERT_TRUE(deliver(p.server, pkt));
  bool fin = false;
  EXPECT_EQ(read_all(p.server, id, &fin), "hello");
  EXPECT_TRUE(fin);
  EXPECT_EQ(p.server.find(id), nullptr) << "a receive-only stream read to the end is closed";
  drain_events(p.server);

  ASSERT_TRUE(deliver(p.server, pkt)) << "a duplicate packet";
  EXPECT_EQ(p.server.find(id), nullptr);
  EXPECT_TRUE(drain_events(p.server).empty());
  EXPECT_EQ(p.server.read(id, {}).error().kind(), StreamErrorKind::UnknownStream);
}

// ---- Stream limits ----

TEST(StreamMapTest, OpeningStopsAtThePeerLimitAndResumesWhenRaised) {
  // The server allows 2 bidi streams, so the client gets IDs 0 and 4 and the third open fails.
  // STREAMS_BLOCKED {bidi, 2} goes once per limit, not once per failed open. Raising the limit to
  // 3 raises StreamsAvailable and grants ID 8. Hitting 3 queues a new blocked frame carrying 3.
  StreamConfig server_config;
  server_config.max_bidi_streams = 2;
  StreamPair p({}, server_config);
  ASSERT_EQ(*p.client.open(kBidi), 0u);
  ASSERT_EQ(*p.client.open(kBidi), 4u);
  auto r = p.client.open(kBidi);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StreamErrorKind::StreamLimit);
  EXPECT_FALSE(p.client.open(kBidi));
  ASSERT_TRUE(p.client.open(kUni)) << "the other direction has its own limit";

  auto f = p.client.next_control_frame(100, Instant(), Duration::zero());
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<StreamsBlockedFrame>(*f), (StreamsBlockedFrame{true, 2}));
  EXPECT_FALSE(p.client.next_control_frame(100, Instant(), Duration::zero()))
      << "once per limit";
  EXPECT_FALSE(p.client.open(kBidi));
  EXPECT_FALSE(p.client.has_control_frames());

  p.client.on_max_streams(MaxStreamsFrame{true, 3});
  const auto events = drain_events(p.client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, StreamEventKind::StreamsAvailable);
  EXPECT_EQ(events[0].direction, kBidi);
  EXPECT_EQ(*p.client.open(kBidi), 8u);
  EXPECT_FALSE(p.client.open(kBidi));
  f = p.client.next_control_frame(100, Instant(), Duration::zero());
  ASSERT_TRUE(f);
  EXPECT_EQ(std::get<StreamsBlockedFrame>(*f), (StreamsBlockedFrame{true, 3}));
}

// Opens `n` bidirectional streams, each carrying one byte and a FIN both ways.
std::vector<std::uint64_t> open_many(StreamPair& p, int n) {
  // Stops at the first refused open, so the returned count shows how many streams the limit
  // allowed. settle() then carries every frame and acknowledgment both ways.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    auto id = p.client.open(kBidi);
    if (!id) break;
    ids.push_back(*id);
    EXPECT_EQ(*p.client.write(*id, as_bytes("q"), true), 1u);
  }
  p.settle();
  return ids;
}

// Ends both directions of a stream opened by open_many.
void close_both_ways(StreamPair& p, std::uint64_t id) {
  // The server reads the client's byte and FIN and answers with its own. The second settle carries
  // whatever the client queues after reading its end.
  EXPECT_EQ(read_all(p.server, id), "q");
  ASSERT_TRUE(p.server.write(id, as_bytes("a"), true));
  p.settle();
  EXPECT_EQ(read_all(p.client, id), "a");
  p.settle();
}

// Of 150 requested, the default limit grants 100. Closing 10 makes the server raise its bidi limit
// to 110, and the client learns it. Of the next 20 requested, exactly 10 are granted. The uni
// limit stays at 100.
TEST(StreamMapTest, ClosedPeerStreamsAreCreditedSoConcurrencyStaysAtTheLimit) {
  StreamPair p;
  const auto ids = open_many(p, 150);
  ASSERT_EQ(ids.size(), 100u) << "100 at once";
  EXPECT_EQ(p.server.stream_count(), 100u);

  for (int i = 0; i < 10; ++i) close_both_ways(p, ids[i]);
  EXPECT_EQ(p.server.stream_count(), 90u);
  EXPECT_EQ(p.client.stream_count(), 90u);
  EXPECT_EQ(p.server.local_max_streams(kBidi), 110u);
  EXPECT_EQ(p.client.peer_max_streams(kBidi), 110u);

  const auto more = open_many(p, 20);
  EXPECT_EQ(more.size(), 10u) << "exactly the closed ones come back";
  EXPECT_EQ(p.server.stream_count(), 100u);
  EXPECT_EQ(p.server.local_max_streams(kUni), 100u) << "uni credit untouched";
}

// Five rounds of 100 closed streams: the limit starts at 100 and gains one per closed stream,
// ending at 600. Both pools must be empty.
TEST(StreamMapTest, LongRunOfShortStreamsNeverBlocks) {
  StreamPair p;
  for (int round = 0; round < 5; ++round) {
    const auto ids = open_many(p, 100);
    ASSERT_EQ(ids.size(), 100u) << "round " << round;
    for (auto id : ids) close_both_ways(p, id);
    EXPECT_EQ(p.client.stream_count(), 0u);
    EXPECT_EQ(p.server.stream_count(), 0u);
  }
  EXPECT_EQ(p.client.peer_max_streams(kBidi), 600u);
  EXPECT_EQ(p.client.pool().in_use(), 0u);
  EXPECT_EQ(p.server.pool().in_use(), 0u);
}

// ---- Sending ----

TEST(StreamMapTest, StreamsTakeTurnsOneFrameEach) {
  // Each stream holds 5000 bytes and each frame carries under 1000, so all three stay ready. The
  // nine frames must rotate 0, 4, 8 in that order.
  StreamPair p;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(*p.client.open(kBidi));
    ASSERT_EQ(*p.client.write(ids.back(), bytes(5000)), 5000u);
  }
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 9; ++i) {
    auto f = p.client.next_stream_frame(1000);
    ASSERT_TRUE(f);
    order.push_back(f->stream_id);
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 4, 8, 0, 4, 8, 0, 4, 8}));
}

// The lost range is resent from offset 0 with its old length before new data continues at
// lost.length.
TEST(StreamMapTest, LostDataOfAStreamGoesBeforeItsNewData) {
  StreamPair p;
  const auto id = *p.client.open(kUni);
  ASSERT_EQ(*p.client.write(id, bytes(3000)), 3000u);
  auto first = p.client.next_stream_frame(1000);
  ASSERT_TRUE(first);
  const SentStreamData lost = first->record();
  p.client.on_lost(lost);
  auto again = p.client.next_stream_frame(1000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 0u);
  EXPECT_EQ(again->length(), lost.length);
  auto next = p.client.next_stream_frame(1000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->offset, lost.length);
}

// Only spaces of 3 or 4 bytes may be refused. Every frame given must carry data, fit its space and
// encode to exactly encoded_size() bytes, whatever the offset has grown to.
TEST(StreamMapTest, FramesFitTheSpaceGiven) {
  StreamPair p;
  const auto id = *p.client.open(kBidi);
  ASSERT_EQ(*p.client.write(id, bytes(100'000)), 100'000u);
  for (std::size_t space : {3u, 4u, 5u, 64u, 1200u, 1500u, 20'000u, 70'000u}) {
    auto f = p.client.next_stream_frame(space);
    if (!f) {
      EXPECT_LE(space, 4u) << "only a space below a header is refused";
      continue;
    }
    EXPECT_LE(f->encoded_size(), space);
    EXPECT_GT(f->length(), 0u);
    std::vector<std::uint8_t> buf(space);
    WireWriter out(buf);
    ASSERT_TRUE(f->encode(out));
    EXPECT_EQ(out.position(), f->encoded_size());
  }
}

// The first frame has a length field. The second has none, so its data runs to the end of the
// buffer; the buffer is therefore sized exactly to the frame. Re-encoding the decoded frame must
// give the same size.
TEST(StreamMapTest, EncodedStreamFramesDecodeToTheSameFrame) {
  StreamPair p;
  const auto id = *p.client.open(kBidi);
  const auto data = bytes(300, 7);
  ASSERT_EQ(*p.client.write(id, data, true), 300u);
  for (bool has_length : {true, false}) {
    auto f = p.client.next_stream_frame(has_length ? 200 : 150, has_length);
    ASSERT_TRUE(f);
    std::vector<std::uint8_t> buf(f->encoded_size());
    WireWriter out(buf);
    ASSERT_TRUE(f->encode(out));
    WireReader in(buf);
    auto decoded = decode_frame(in);
    ASSERT_TRUE(decoded);
    const auto& sf = std::get<StreamFrame>(*decoded);
    EXPECT_EQ(sf.stream_id, id);
    EXPECT_EQ(sf.offset, f->offset);
    EXPECT_EQ(sf.fin, f->fin);
    EXPECT_EQ(sf.has_length, has_length);
    EXPECT_TRUE(bytes_equal(sf.data, ByteSpan(data).subspan(f->offset, f->length())));
    EXPECT_EQ(encoded_size(Frame(sf)), f->encoded_size());
  }
}

// ---- Flow control ----

TEST(StreamMapTest, SenderStopsAtThePeerLimitsAndSaysSoOnce) {
  // The server grants 1000 per stream and 1500 per connection. Its maximum equals its window, so
  // the window cannot grow. The client queues 3000 on each of two streams.
  StreamConfig server_config;
  server_config.stream_receive_window = 1000;
  server_config.connection_receive_window = 1500;
  server_config.max_connection_receive_window = 1500;
  StreamPair p({}, server_config);
  const auto a = *p.client.open(kBidi);
  const auto b = *p.client.open(kBidi);
  ASSERT_EQ(*p.client.write(a, bytes(3000)), 3000u);
  ASSERT_EQ(*p.client.write(b, bytes(3000)), 3000u);

  std::vector<StreamControlFrame> controls;
  std::uint64_t sent = 0;
  // The packet cap only bounds the loop; it ends at the first packet with nothing in it.
  for (int i = 0; i < 10; ++i) {
    Packet pkt = build_packet(p.client, 1200);
    if (pkt.empty()) break;
    for (const auto& r : pkt.records) {
      if (auto* d = std::get_if<SentStreamData>(&r)) sent += d->length;
      if (auto* c = std::get_if<StreamControlFrame>(&r)) controls.push_back(*c);
    }
    ASSERT_TRUE(deliver(p.server, pkt));
  }
  // Only stream a hit its own limit, so only a gets STREAM_DATA_BLOCKED; b was stopped by the
  // connection, which gets DATA_BLOCKED at 1500.
  EXPECT_EQ(sent, 1500u) << "the connection limit";
  // Stream a took its 1000; b got the remaining 500 of the connection credit.
  EXPECT_EQ(p.client.find(a)->send_buffer().sent_offset(), 1000u);
  EXPECT_EQ(p.client.find(b)->send_buffer().sent_offset(), 500u);
  const std::vector<StreamControlFrame> expected{StreamDataBlockedFrame{a, 1000},
                                                 DataBlockedFrame{1500}};
  EXPECT_EQ(controls, expected);

  // The server reads: all of a's window and of the connection's is consumed,
  // only half of b's (not more than half: no update for b).
  std::vector<std::uint8_t> buf(4000);
  // MAX_DATA becomes 3000, the 1500 consumed plus the 1500 window. Stream a's credit becomes 2000,
  // its 1000 consumed plus its 1000 window. Stream b has consumed 500 of 1000, which is not more
  // than half, so it gets no update. The new credit lets the client send again.
  EXPECT_EQ(p.server.read(a, buf)->bytes, 1000u);
  EXPECT_EQ(p.server.read(b, buf)->bytes, 500u);
  Packet update = build_packet(p.server, 1200);
  std::vector<StreamControlFrame> updates;
  for (const auto& r : update.records) updates.push_back(std::get<StreamControlFrame>(r));
  const std::vector<StreamControlFrame> expected_updates{MaxDataFrame{3000},
                                                         MaxStreamDataFrame{a, 2000}};
  EXPECT_EQ(updates, expected_updates);
  ASSERT_TRUE(deliver(p.client, update));
  EXPECT_TRUE(p.client.has_stream_data());
}

// With every peer limit at zero, the write is still buffered but nothing may be sent. The
// connection's blocked frame comes before the stream's, both at 0. Once credit arrives, the frame
// carries the smaller of the two limits: 5 bytes.
TEST(StreamMapTest, ZeroCreditIsReportedBeforeAnyDataGoes) {
  StreamMap client(Role::Client);
  client.set_peer_limits({0, 0, 0, 0, 10, 10});
  const auto id = *client.open(kUni);
  ASSERT_EQ(*client.write(id, bytes(10)), 10u);
  EXPECT_FALSE(client.has_stream_data());
  std::vector<StreamControlFrame> frames;
  while (auto f = client.next_control_frame(100, Instant(), Duration::zero())) {
    frames.push_back(*f);
  }
  const std::vector<StreamControlFrame> expected{DataBlockedFrame{0},
                                                 StreamDataBlockedFrame{id, 0}};
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(client.find(id)->send_state(), SendState::Send)
      << "STREAM_DATA_BLOCKED opens the stream for the peer";
  client.on_max_data(MaxDataFrame{5});
  ASSERT_TRUE(client.on_max_stream_data(MaxStreamDataFrame{id, 100}));
  auto f = client.next_stream_frame(1200);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->length(), 5u);
}

// The windows are fixed at 1500 per stream and 2000 per connection. One byte past 1500 on stream 0
// is an error. Stream 4's 500 bytes then use up the connection's 2000, so one byte on stream 8 is
// refused, and so is a reset whose final size is 1. Resending the bytes stream 4 already received
// does not raise its highest offset, so it takes no credit.
TEST(StreamMapTest, DataBeyondOurLimitsIsAFlowControlError) {
  StreamConfig config;
  config.connection_receive_window = 2000;
  config.max_connection_receive_window = 2000;
  config.stream_receive_window = 1500;
  StreamMap server(Role::Server, config);
  const auto data = bytes(1500);
  ASSERT_TRUE(server.on_frame(StreamFrame{0, 0, data, false, true})) << "up to the stream limit";
  auto r = server.on_frame(StreamFrame{0, 1500, ByteSpan(data).first(1), false, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportErrorCode::FlowControlError);

  ASSERT_TRUE(server.on_frame(StreamFrame{4, 0, ByteSpan(data).first(500), false, true}));
  r = server.on_frame(StreamFrame{8, 0, ByteSpan(data).first(1), false, true});
  ASSERT_FALSE(r) << "the connection's 2000 are used";
  EXPECT_EQ(r.error().kind(), TransportErrorCode::FlowControlError);
  r = server.on_frame(ResetStreamFrame{8, 0, 1});
  ASSERT_FALSE(r) << "a reset's final size counts too";
  EXPECT_EQ(r.error().kind(), TransportErrorCode::FlowControlError);
  EXPECT_TRUE(server.on_frame(StreamFrame{4, 0, ByteSpan(data).first(500), false, true}))
      << "retransmissions take no new credit";
}

// The default stream window admits exactly 1,250,000 bytes and refuses one more.
TEST(StreamMapTest, DefaultReceiveWindowIsEnforced) {
  StreamMap server(Role::Server);
  std::vector<std::uint8_t> big(1'250'000);
  ASSERT_TRUE(server.on_frame(StreamFrame{0, 0, big, false, true}));
  auto r = server.on_frame(StreamFrame{0, 1'250'000, ByteSpan(big).first(1), false, true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportErrorCode::FlowControlError);
}

// With a 50 ms RTT, an update sent 10 ms after the last makes the reader count as fast. The window
// then doubles on each update, 10,000 → 20,000 → 40,000 → 80,000, and stops at the configured
// maximum.
TEST(StreamMapTest, FastReaderGrowsTheStreamWindow) {
  StreamConfig config;
  config.stream_receive_window = 10'000;
  config.max_stream_receive_window = 80'000;
  StreamPair p(config, config);
  const auto id = *p.client.open(kUni);
  const auto chunk = bytes(1000);
  std::vector<std::uint8_t> buf(100'000);
  const Duration rtt = Duration::milliseconds(50);
  Instant now;
  // Each step: send what the window allows, read it all, send the update
  // 10 ms later: well within two round trips.
  for (int step = 0; step < 8; ++step) {
    // Keeps writing 1000-byte chunks until a write is short or 200,000 bytes are buffered.
    while (p.client.write(id, chunk).value() == chunk.size() &&
           p.client.find(id)->send_buffer().buffered() < 200'000) {
    }
    for (;;) {
      Packet pkt = build_packet(p.client, 1200, now, rtt);
      if (pkt.empty()) break;
      ASSERT_TRUE(deliver(p.server, pkt));
      test::ack(p.client, pkt);
    }
    while (p.server.read(id, buf)->bytes > 0) {
    }
    now += Duration::milliseconds(10);
    Packet update = build_packet(p.server, 1200, now, rtt);
    ASSERT_TRUE(deliver(p.client, update));
  }
  EXPECT_EQ(p.server.find(id)->recv_flow().window(), 80'000u) << "doubled up to the maximum";
  EXPECT_GT(p.server.find(id)->recv_flow().limit(), 300'000u);
}

// A 1000-byte send window shared by all streams: a takes 700, b gets the other 300, and a then
// gets 0. No events are raised until acknowledgments free the window. The test expects b's
// Writable before a's, b's short write having come first. After that, a may fill the whole window
// again.
TEST(StreamMapTest, WritesStopAtTheSendWindowAndResumeAfterAcks) {
  StreamConfig config;
  config.send_window = 1000;
  StreamPair p(config, {});
  const auto a = *p.client.open(kBidi);
  const auto b = *p.client.open(kBidi);
  EXPECT_EQ(*p.client.write(a, bytes(700)), 700u);
  EXPECT_EQ(*p.client.write(b, bytes(700)), 300u) << "the window is shared";
  EXPECT_EQ(*p.client.write(a, bytes(10)), 0u);
  EXPECT_TRUE(drain_events(p.client).empty());
  p.flush(p.client, p.server);  // sent and acknowledged
  const auto events = drain_events(p.client);
  std::vector<std::uint64_t> writable;
  for (const auto& e : events) {
    if (e.kind == StreamEventKind::Writable) writable.push_back(e.stream_id);
  }
  EXPECT_EQ(writable, (std::vector<std::uint64_t>{b, a}));
  EXPECT_EQ(*p.client.write(a, bytes(1200)), 1000u);
}

// ---- Control frames and their loss ----

StreamControlFrame next_control(StreamMap& map) {
  // On no frame, this records a failure and returns a default-constructed frame, so the caller's
  // comparison fails instead of dereferencing nothing.
  auto f = map.next_control_frame(100, Instant(), Duration::zero());
  EXPECT_TRUE(f.has_value());
  return f ? *f : StreamControlFrame{};
}

// Stream 2 is the client's first uni stream. Reading 600 bytes with a 1000-byte window credits
// 1600. Losing that frame resends the same limit. After 1000 more bytes are read, the credit is
// 2600, and losing the old 1600 frame queues nothing. A FIN fixes the final size at 1600, after
// which even the lost 2600 is not resent.
TEST(StreamMapTest, LostMaxStreamDataIsResentUnlessANewerOneWent) {
  StreamConfig config;
  config.stream_receive_window = 1000;
  StreamMap server(Role::Server, config);
  const auto data = bytes(1000);
  std::vector<std::uint8_t> buf(1000);
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 0, ByteSpan(data).first(600), false, true}));
  ASSERT_EQ(server.read(2, buf)->bytes, 600u);
  const auto first = next_control(server);
  EXPECT_EQ(first, StreamControlFrame(MaxStreamDataFrame{2, 1600}));
  server.on_lost(first);
  EXPECT_EQ(next_control(server), first) << "the same limit again";

  ASSERT_TRUE(server.on_frame(StreamFrame{2, 600, data, false, true}));
  ASSERT_EQ(server.read(2, buf)->bytes, 1000u);
  const auto second = next_control(server);
  EXPECT_EQ(second, StreamControlFrame(MaxStreamDataFrame{2, 2600}));
  server.on_lost(first);
  EXPECT_FALSE(server.has_control_frames()) << "an old limit lost: the newer one covers it";
  server.on_lost(second);
  EXPECT_EQ(next_control(server), second);

  ASSERT_TRUE(server.on_frame(StreamFrame{2, 1600, {}, true, true}));
  server.on_lost(second);
  EXPECT_FALSE(server.has_control_frames()) << "no credit after the final size is known";
}

// With one uni stream allowed, closing it makes the server credit a second, MAX_STREAMS {uni, 2}.
// In the second part, the client is blocked at a connection limit of 100. Its lost DATA_BLOCKED is
// resent while still blocked there, but not once MAX_DATA 200 has lifted that limit.
TEST(StreamMapTest, LostConnectionFramesAreResent) {
  StreamConfig server_config;
  server_config.max_uni_streams = 1;
  StreamPair p({}, server_config);
  // MAX_STREAMS: the server credits a closed stream.
  const auto id = *p.client.open(kUni);
  ASSERT_TRUE(p.client.write(id, as_bytes("x"), true));
  p.flush(p.client, p.server);
  read_all(p.server, id);
  const auto max_streams = next_control(p.server);
  EXPECT_EQ(max_streams, StreamControlFrame(MaxStreamsFrame{false, 2}));
  p.server.on_lost(max_streams);
  EXPECT_EQ(next_control(p.server), max_streams);

  // DATA_BLOCKED: resent only while still blocked at that limit.
  StreamMap client(Role::Client);
  client.set_peer_limits({100, 1000, 1000, 1000, 1, 1});
  const auto s = *client.open(kBidi);
  ASSERT_TRUE(client.write(s, bytes(500)));
  ASSERT_TRUE(client.next_stream_frame(1200));
  const auto blocked = next_control(client);
  EXPECT_EQ(blocked, StreamControlFrame(DataBlockedFrame{100}));
  client.on_lost(blocked);
  EXPECT_EQ(next_control(client), blocked);
  client.on_max_data(MaxDataFrame{200});
  client.on_lost(blocked);
  EXPECT_FALSE(client.next_control_frame(100, Instant(), Duration::zero()));
}

// ---- Reset and stop ----

TEST(StreamMapTest, StopSendingMakesThePeerResetWithTheSameCode) {
  // The server stops with code 7, so its own reads fail and its packet holds only STOP_SENDING.
  // The client drops its unsent data and answers with a lone RESET_STREAM, using the same code and
  // the offset sent so far as the final size. The server raises no Reset because its reader
  // stopped first. A lost reset is resent unchanged until acknowledged. The other direction
  // finishes normally, and then both maps forget the stream and free every chunk.
  StreamPair p;
  const auto id = *p.client.open(kBidi);
  ASSERT_TRUE(p.client.write(id, bytes(5000)));
  ASSERT_TRUE(deliver(p.server, build_packet(p.client, 1200)));
  drain_events(p.server);

  ASSERT_TRUE(p.server.stop_sending(id, 7));
  EXPECT_EQ(p.server.read(id, {}).error().kind(), StreamErrorKind::RecvClosed);
  const Packet stop = build_packet(p.server, 1200);
  ASSERT_EQ(stop.records.size(), 1u);
  EXPECT_EQ(std::get<StreamControlFrame>(stop.records[0]),
            StreamControlFrame(StopSendingFrame{id, 7}));
  ASSERT_TRUE(deliver(p.client, stop));

  const auto events = drain_events(p.client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (StreamEvent{StreamEventKind::Stopped, id, 7}));
  auto w = p.client.write(id, bytes(1));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), StreamErrorKind::Stopped);
  EXPECT_EQ(w.error().application_error_code(), 7u);
  EXPECT_EQ(p.client.find(id)->send_state(), SendState::ResetSent);
  EXPECT_EQ(p.client.context().send_buffered, 0u) << "unsent data is dropped";

  const Packet reset = build_packet(p.client, 1200);
  ASSERT_EQ(reset.records.size(), 1u) << "no more STREAM frames after the reset";
  const auto sent_so_far = p.client.find(id)->send_buffer().sent_offset();
  EXPECT_EQ(std::get<StreamControlFrame>(reset.records[0]),
            StreamControlFrame(ResetStreamFrame{id, 7, sent_so_far}));
  ASSERT_TRUE(deliver(p.server, reset));
  EXPECT_TRUE(drain_events(p.server).empty()) << "the reader stopped: no Reset to report";
  EXPECT_EQ(p.server.find(id)->recv_state(), RecvState::ResetRead);

  // A lost RESET_STREAM goes again, unchanged, until acknowledged.
  p.client.on_lost(std::get<StreamControlFrame>(reset.records[0]));
  EXPECT_EQ(next_control(p.client), std::get<StreamControlFrame>(reset.records[0]));
  test::ack(p.client, reset);
  EXPECT_EQ(p.client.find(id)->send_state(), SendState::ResetRecvd);

  // The other direction is unaffected until it ends too.
  ASSERT_TRUE(p.server.write(id, as_bytes("bye"), true));
  p.settle();
  EXPECT_EQ(read_all(p.client, id), "bye");
  p.settle();
  EXPECT_EQ(p.client.find(id), nullptr);
  EXPECT_EQ(p.server.find(id), nullptr);
  EXPECT_EQ(p.client.pool().in_use() + p.server.pool().in_use(), 0u);
}

// A lost STOP_SENDING is resent while data is still expected. After the peer's reset with final
// size 10, the stream is gone, so losing the stop again queues nothing. Only the closed stream's
// credit goes: 100 + 1 = 101.
TEST(StreamMapTest, StopSendingIsResentOnlyWhileDataIsStillExpected) {
  StreamPair p;
  const auto id = *p.client.open(kUni);
  ASSERT_TRUE(p.client.write(id, bytes(10)));
  ASSERT_TRUE(deliver(p.server, build_packet(p.client, 1200)));
  ASSERT_TRUE(p.server.stop_sending(id, 3));
  const auto stop = next_control(p.server);
  p.server.on_lost(stop);
  EXPECT_EQ(next_control(p.server), stop);
  ASSERT_TRUE(p.server.on_frame(ResetStreamFrame{id, 3, 10}));
  EXPECT_EQ(p.server.find(id), nullptr) << "reset and stopped: nothing left";
  p.server.on_lost(stop);
  EXPECT_EQ(next_control(p.server), StreamControlFrame(MaxStreamsFrame{false, 101}))
      << "the closed stream's credit, and no STOP_SENDING";
  EXPECT_FALSE(p.server.has_control_frames());
}

// Bytes [0,40) and [60,80) have arrived, so a final size of 70 would be below the highest offset
// received, 80. Resetting at 100 drops the buffered chunks and counts all 100 bytes as consumed,
// returning their connection credit. The first read reports the reset with code 9, and after it
// the stream is forgotten. Late duplicates of the reset and the data are accepted.
TEST(StreamMapTest, ResetReachesTheReaderOnce) {
  StreamMap server(Role::Server);
  const auto data = bytes(100);
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 0, ByteSpan(data).first(40), false, true}));
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 60, ByteSpan(data).first(20), false, true}));
  auto r = server.on_frame(ResetStreamFrame{2, 9, 70});
  ASSERT_FALSE(r) << "final size below data received";
  EXPECT_EQ(r.error().kind(), TransportErrorCode::FinalSizeError);

  ASSERT_TRUE(server.on_frame(ResetStreamFrame{2, 9, 100}));
  EXPECT_EQ(server.pool().in_use(), 0u) << "buffered data is dropped";
  EXPECT_EQ(server.context().recv_flow.consumed(), 100u) << "and its credit returned";
  auto read = server.read(2, {});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StreamErrorKind::Reset);
  EXPECT_EQ(read.error().application_error_code(), 9u);
  EXPECT_EQ(server.find(2), nullptr) << "the reader knows: the stream is done";
  const auto events = drain_events(server);
  EXPECT_EQ(kinds_for(events, 2), (std::vector<StreamEventKind>{
                                      StreamEventKind::Incoming, StreamEventKind::Readable,
                                      StreamEventKind::Reset, StreamEventKind::Closed}));
  ASSERT_TRUE(server.on_frame(ResetStreamFrame{2, 9, 100})) << "a late duplicate";
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 0, ByteSpan(data).first(40), false, true}));
}

// A reset on a stream never seen opens it, reports it and closes it. With no reader, the uni limit
// rises to 101 at once.
TEST(StreamMapTest, ResetEventClosesAStreamNobodyReads) {
  StreamMap server(Role::Server);
  ASSERT_TRUE(server.on_frame(ResetStreamFrame{2, 4, 0}));
  const auto events = drain_events(server);
  EXPECT_EQ(kinds_for(events, 2),
            (std::vector<StreamEventKind>{StreamEventKind::Incoming, StreamEventKind::Reset,
                                          StreamEventKind::Closed}));
  EXPECT_EQ(server.stream_count(), 0u);
  EXPECT_EQ(server.local_max_streams(kUni), 101u);
}

// Every byte and the FIN had arrived, so the later reset is not reported. The reader still gets
// "abc" and the FIN.
TEST(StreamMapTest, ResetAfterAllDataArrivedIsNotReported) {
  StreamMap server(Role::Server);
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 0, as_bytes("abc"), true, true}));
  ASSERT_TRUE(server.on_frame(ResetStreamFrame{2, 1, 3}));
  bool fin = false;
  EXPECT_EQ(read_all(server, 2, &fin), "abc");
  EXPECT_TRUE(fin);
  const auto events = drain_events(server);
  EXPECT_EQ(kinds_for(events, 2),
            (std::vector<StreamEventKind>{StreamEventKind::Incoming, StreamEventKind::Readable,
                                          StreamEventKind::Closed}));
}

// The reset's final size is what was sent, one frame's length. Losing that frame afterwards does
// not resend it. A second reset queues no new frame.
TEST(StreamMapTest, LocalResetSendsTheSizeSentSoFar) {
  StreamPair p;
  const auto id = *p.client.open(kUni);
  ASSERT_TRUE(p.client.write(id, bytes(3000)));
  const auto f = p.client.next_stream_frame(1000);
  ASSERT_TRUE(f);
  ASSERT_TRUE(p.client.reset(id, 5));
  EXPECT_FALSE(p.client.next_stream_frame(1000));
  EXPECT_EQ(next_control(p.client), StreamControlFrame(ResetStreamFrame{id, 5, f->length()}));
  p.client.on_lost(f->record());
  EXPECT_FALSE(p.client.has_stream_data()) << "lost data of a reset stream is not resent";
  EXPECT_EQ(p.client.write(id, bytes(1)).error().kind(), StreamErrorKind::SendClosed);
  ASSERT_TRUE(p.client.reset(id, 6)) << "a second reset changes nothing";
  EXPECT_FALSE(p.client.has_control_frames());
}

// ---- Events ----

TEST(StreamMapTest, EventsFollowAStreamsLife) {
  // The client's Finished follows the acknowledgment of its data and FIN. The server closes once
  // its FIN is acknowledged, since it had already read to the end. The client closes only after
  // reading "pong".
  StreamPair p;
  const auto id = *p.client.open(kBidi);
  ASSERT_TRUE(p.client.write(id, as_bytes("ping"), true));
  p.flush(p.client, p.server);
  EXPECT_EQ(kinds_for(drain_events(p.client), id),
            (std::vector<StreamEventKind>{StreamEventKind::Finished}));
  EXPECT_EQ(kinds_for(drain_events(p.server), id),
            (std::vector<StreamEventKind>{StreamEventKind::Incoming, StreamEventKind::Readable}));
  EXPECT_EQ(read_all(p.server, id), "ping");
  ASSERT_TRUE(p.server.write(id, as_bytes("pong"), true));
  p.flush(p.server, p.client);
  EXPECT_EQ(kinds_for(drain_events(p.server), id),
            (std::vector<StreamEventKind>{StreamEventKind::Finished, StreamEventKind::Closed}));
  EXPECT_EQ(kinds_for(drain_events(p.client), id),
            (std::vector<StreamEventKind>{StreamEventKind::Readable}));
  EXPECT_EQ(read_all(p.client, id), "pong");
  EXPECT_EQ(kinds_for(drain_events(p.client), id),
            (std::vector<StreamEventKind>{StreamEventKind::Closed}));
}

// Two frames before any read give one Readable. After a partial read, more data raises nothing.
// Only after the reader takes the remaining 25 bytes (20 − 5 + 10) does the FIN raise Readable
// again. The final read then returns 0 bytes with FIN.
TEST(StreamMapTest, ReadableIsRaisedAgainOnlyAfterTheReaderEmptiedTheStream) {
  StreamMap server(Role::Server);
  const auto data = bytes(100);
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 0, ByteSpan(data).first(10), false, true}));
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 10, ByteSpan(data).first(10), false, true}));
  EXPECT_EQ(kinds_for(drain_events(server), 2),
            (std::vector<StreamEventKind>{StreamEventKind::Incoming, StreamEventKind::Readable}));
  std::vector<std::uint8_t> buf(5);
  ASSERT_EQ(server.read(2, buf)->bytes, 5u);
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 20, ByteSpan(data).first(10), false, true}));
  EXPECT_TRUE(drain_events(server).empty()) << "the reader has not emptied it yet";
  std::vector<std::uint8_t> all(100);
  ASSERT_EQ(server.read(2, all)->bytes, 25u);
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 30, {}, true, true}));
  EXPECT_EQ(kinds_for(drain_events(server), 2),
            (std::vector<StreamEventKind>{StreamEventKind::Readable}))
      << "the end of the stream is news too";
  EXPECT_EQ(*server.read(2, all), (ReadResult{0, true}));
}

TEST(StreamMapTest, PeekAndConsumeReadInPlace) {
  // Small chunks spread the 40 bytes over several chunks. The loop peeks and consumes until an
  // empty span or FIN, and must rebuild all 40 bytes in order. Consuming through FIN forgets the
  // stream.
  StreamMap server(Role::Server, StreamConfig{.chunk_size = 16});
  const auto data = bytes(40, 3);
  ASSERT_TRUE(server.on_frame(StreamFrame{2, 0, data, true, true}));
  std::vector<std::uint8_t> got;
  for (;;) {
    auto span = server.peek(2);
    ASSERT_TRUE(span);
    if (span->empty()) break;
    got.insert(got.end(), span->begin(), span->end());
    auto r = server.consume(2, span->size());
    ASSERT_TRUE(r);
    if (r->fin) break;
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(server.find(2), nullptr);
}

// A locally opened uni stream has no receive side, and unknown IDs are refused. On the server, the
// client's uni stream has no send side. The client forgets its stream once it has been finished
// and acknowledged.
TEST(StreamMapTest, ApplicationCallsOnTheWrongStreamFail) {
  StreamPair p;
  const auto uni = *p.client.open(kUni);
  EXPECT_EQ(p.client.read(uni, {}).error().kind(), StreamErrorKind::NoRecvSide);
  EXPECT_EQ(p.client.stop_sending(uni, 0).error().kind(), StreamErrorKind::NoRecvSide);
  EXPECT_EQ(p.client.write(99, as_bytes("x")).error().kind(), StreamErrorKind::UnknownStream);
  ASSERT_TRUE(p.client.write(uni, as_bytes("x"), true));
  p.flush(p.client, p.server);
  EXPECT_EQ(p.server.write(uni, as_bytes("x")).error().kind(), StreamErrorKind::NoSendSide);
  EXPECT_EQ(p.server.reset(uni, 0).error().kind(), StreamErrorKind::NoSendSide);
  EXPECT_EQ(p.client.write(uni, as_bytes("y")).error().kind(), StreamErrorKind::UnknownStream)
      << "finished and acknowledged: forgotten";
  // The arguments are the stream ID and the application code, as the expected text shows.
  const auto e = StreamError(StreamErrorKind::Reset, 4, 9);
  EXPECT_EQ(e.to_string(), "stream 4: reset by the peer (code 9)");
}

}  // namespace stream_map_test
}  // namespace varn::quic
