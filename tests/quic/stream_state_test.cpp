// The stream state machines: the shape of both transition tables, and a
// Stream walking through them as frames go out, arrive and are acknowledged.
#include "quic/streams/stream_state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "quic/streams/stream.hpp"

namespace varn::quic {
namespace {

// The states and events are listed by hand so the table tests can try every event in every state.
// A value missing from these lists would simply go untested.
const std::vector<SendState> kSendStates{SendState::Ready,     SendState::Send,
                                         SendState::DataSent,  SendState::DataRecvd,
                                         SendState::ResetSent, SendState::ResetRecvd};
const std::vector<SendEvent> kSendEvents{SendEvent::SendData, SendEvent::SendFin,
                                         SendEvent::AllAcked, SendEvent::SendReset,
                                         SendEvent::ResetAcked};
// The same exhaustive lists for the receiving part.
const std::vector<RecvState> kRecvStates{RecvState::Recv,     RecvState::SizeKnown,
                                         RecvState::DataRecvd, RecvState::DataRead,
                                         RecvState::ResetRecvd, RecvState::ResetRead};
const std::vector<RecvEvent> kRecvEvents{RecvEvent::RecvFin, RecvEvent::AllReceived,
                                         RecvEvent::AppReadAll, RecvEvent::RecvReset,
                                         RecvEvent::AppReadReset};

// Runs a depth-first search over a transition function that returns an empty optional for a
// disallowed event. The result is every state reachable from `from`, including `from` itself.
template <class State, class Event, class Next>
std::set<State> reachable(State from, const std::vector<Event>& events, Next next) {
  std::set<State> seen{from};
  std::vector<State> todo{from};
  while (!todo.empty()) {
    const State s = todo.back();
    todo.pop_back();
    for (Event e : events) {
      // insert().second is true only for a state not seen before, so each state is expanded once
      // and a cycle in the table cannot loop forever.
      if (auto n = next(s, e); n && seen.insert(*n).second) todo.push_back(*n);
    }
  }
  return seen;
}

TEST(StreamStateTest, TerminalStatesAreAbsorbingAndAlwaysReachable) {
  for (SendState s : kSendStates) {
    const auto r = reachable(s, kSendEvents, next_send_state);
    // A terminal state must reach only itself, a set of size 1. Any other state must reach at
    // least one of the two end states.
    if (is_terminal(s)) {
      EXPECT_EQ(r.size(), 1u) << to_string(s) << " has a way out";
    } else {
      EXPECT_TRUE(r.count(SendState::DataRecvd) || r.count(SendState::ResetRecvd))
          << to_string(s) << " cannot end";
    }
  }
  for (RecvState s : kRecvStates) {
    const auto r = reachable(s, kRecvEvents, next_recv_state);
    if (is_terminal(s)) {
      EXPECT_EQ(r.size(), 1u) << to_string(s) << " has a way out";
    } else {
      EXPECT_TRUE(r.count(RecvState::DataRead) || r.count(RecvState::ResetRead))
          << to_string(s) << " cannot end";
    }
  }
}

TEST(StreamStateTest, ResetsApplyWhereTheyShould) {
  for (SendState s : kSendStates) {
    // Resetting the sending part is allowed from Ready, Send and DataSent, always leads to
    // ResetSent, and must be rejected in the other three states.
    const bool can_reset =
        s == SendState::Ready || s == SendState::Send || s == SendState::DataSent;
    EXPECT_EQ(next_send_state(s, SendEvent::SendReset).has_value(), can_reset) << to_string(s);
    if (can_reset) {
      EXPECT_EQ(next_send_state(s, SendEvent::SendReset), SendState::ResetSent);
    }
    // ResetAcked is accepted in ResetSent and nowhere else.
    EXPECT_EQ(next_send_state(s, SendEvent::ResetAcked).has_value(), s == SendState::ResetSent)
        << to_string(s);
  }
  for (RecvState s : kRecvStates) {
    // RecvReset is accepted only in Recv and SizeKnown.
    const bool can_reset = s == RecvState::Recv || s == RecvState::SizeKnown;
    EXPECT_EQ(next_recv_state(s, RecvEvent::RecvReset).has_value(), can_reset) << to_string(s);
  }
  EXPECT_FALSE(next_send_state(SendState::ResetSent, SendEvent::SendData))
      << "nothing is sent after a reset";
  EXPECT_EQ(next_send_state(SendState::Ready, SendEvent::SendFin), SendState::DataSent)
      << "a lone FIN passes through Send";
  EXPECT_FALSE(next_recv_state(RecvState::Recv, RecvEvent::AllReceived))
      << "all data is known only once the size is";
}

// A bidirectional stream followed through both machines.
class StreamWalkTest : public ::testing::Test {
 protected:
  // The context's send flow limit is raised to 1 << 20, so these tests' frames, a few hundred
  // bytes at most, are never held back by connection flow credit.
  StreamWalkTest() : ctx_(kVarintMax, kVarintMax, 1 << 20) {
    ctx_.send_flow.raise_limit(1 << 20);
  }
  Stream make(std::uint64_t id, Role local) {
    // Every stream draws its buffers from the shared 64-byte chunk pool.
    return Stream(id, local, StreamParams{1000, 4000, 1000, 1 << 20}, pool_);
  }

  ChunkPool pool_{64};
  StreamContext ctx_;
};

TEST_F(StreamWalkTest, SendingPartFromReadyToDataRecvd) {
  // Stream 0 with the local role Client is expected to have both a sending and a receiving part.
  Stream s = make(0, Role::Client);
  ASSERT_TRUE(s.has_send_side() && s.has_recv_side());
  EXPECT_EQ(s.send_state(), SendState::Ready);
  const std::vector<std::uint8_t> data(100, 1);
  ASSERT_EQ(*s.write(data, false, ctx_), 100u);
  EXPECT_EQ(s.send_state(), SendState::Ready) << "buffered, not sent";
  // A 60-byte frame takes the first 60 of the 100 bytes and moves the state from Ready to Send.
  auto a = s.next_stream_frame(60, true, ctx_);
  ASSERT_TRUE(a);
  EXPECT_EQ(s.send_state(), SendState::Send);
  // finish() marks the end. The next frame, with room for 1000, takes the rest together with the
  // FIN and moves the state to DataSent.
  ASSERT_TRUE(s.finish());
  auto b = s.next_stream_frame(1000, true, ctx_);
  ASSERT_TRUE(b && b->fin);
  EXPECT_EQ(s.send_state(), SendState::DataSent);
  // Once the FIN is queued, further writes fail with SendClosed.
  EXPECT_EQ(s.write(data, false, ctx_).error().kind(), StreamErrorKind::SendClosed);
  s.on_data_acked(b->record(), ctx_);
  EXPECT_EQ(s.send_state(), SendState::DataSent) << "the first frame is still out";
  // The lost first frame must come back as the identical record. Acking that copy completes the
  // data and reaches DataRecvd.
  s.on_data_lost(a->record());
  auto again = s.next_stream_frame(1000, true, ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record(), a->record());
  s.on_data_acked(again->record(), ctx_);
  EXPECT_EQ(s.send_state(), SendState::DataRecvd);
  EXPECT_FALSE(s.closed()) << "the receiving part is still open";
  // send_buffered in the shared context drops back to 0 once every byte is acknowledged.
  EXPECT_EQ(ctx_.send_buffered, 0u);
}

TEST_F(StreamWalkTest, ReceivingPartFromRecvToDataRead) {
  Stream s = make(1, Role::Client);  // opened by the server
  const std::vector<std::uint8_t> data(100, 2);
  // The second half arrives first with the FIN, which fixes the final size at 100 and gives
  // SizeKnown. Filling the gap at 0 then gives DataRecvd.
  ASSERT_TRUE(s.on_stream_frame(50, ByteSpan(data).first(50), true, ctx_));
  EXPECT_EQ(s.recv_state(), RecvState::SizeKnown);
  ASSERT_TRUE(s.on_stream_frame(0, ByteSpan(data).first(50), false, ctx_));
  EXPECT_EQ(s.recv_state(), RecvState::DataRecvd);
  std::vector<std::uint8_t> out(60);
  // Reads drain 60 and then 40 bytes. Only the read that returns the last byte reports fin and
  // moves to DataRead; any later read fails with RecvClosed.
  EXPECT_EQ(*s.read(out, ctx_), (ReadResult{60, false}));
  EXPECT_EQ(s.recv_state(), RecvState::DataRecvd);
  EXPECT_EQ(*s.read(out, ctx_), (ReadResult{40, true}));
  EXPECT_EQ(s.recv_state(), RecvState::DataRead);
  EXPECT_EQ(s.read(out, ctx_).error().kind(), StreamErrorKind::RecvClosed);
}

TEST_F(StreamWalkTest, ResetAndStopInterplay) {
  // Our reset, then the peer's STOP_SENDING: the reset stands as it was.
  Stream s = make(0, Role::Client);
  ASSERT_TRUE(s.reset(4, ctx_));
  EXPECT_EQ(s.send_state(), SendState::ResetSent);
  // The peer's STOP_SENDING carries code 9 and arrives after our reset with code 4.
  s.on_stop_sending(9, ctx_);
  auto f = s.next_control_frame(100, Instant(), Duration::zero(), ctx_);
  ASSERT_TRUE(f);
  // The queued frame keeps our code 4, not the peer's 9.
  EXPECT_EQ(std::get<ResetStreamFrame>(*f), (ResetStreamFrame{0, 4, 0}));
  EXPECT_FALSE(s.next_control_frame(100, Instant(), Duration::zero(), ctx_))
      << "one RESET_STREAM";
  // Acknowledging the RESET_STREAM moves ResetSent to ResetRecvd.
  s.on_control_acked(*f);
  EXPECT_EQ(s.send_state(), SendState::ResetRecvd);

  // STOP_SENDING after all our data was acknowledged changes nothing.
  Stream t = make(4, Role::Client);
  // An empty write with fin true queues only the FIN, which goes out as a zero-length frame.
  ASSERT_TRUE(t.write({}, true, ctx_));
  auto fin = t.next_stream_frame(100, true, ctx_);
  ASSERT_TRUE(fin);
  t.on_data_acked(fin->record(), ctx_);
  EXPECT_EQ(t.send_state(), SendState::DataRecvd);
  // After DataRecvd, a STOP_SENDING leaves the state alone and queues no RESET_STREAM.
  t.on_stop_sending(9, ctx_);
  EXPECT_EQ(t.send_state(), SendState::DataRecvd);
  EXPECT_FALSE(t.control_pending());

  // Our STOP_SENDING, then the peer's FIN: nothing more is needed.
  Stream u = make(8, Role::Client);
  // Our STOP_SENDING queues a control frame. The peer's empty frame with FIN at offset 0 then
  // takes the state straight to DataRead without any read, and the queued frame is withdrawn.
  ASSERT_TRUE(u.stop_sending(3, ctx_));
  EXPECT_TRUE(u.control_pending());
  ASSERT_TRUE(u.on_stream_frame(0, {}, true, ctx_));
  EXPECT_EQ(u.recv_state(), RecvState::DataRead);
  EXPECT_FALSE(u.control_pending()) << "STOP_SENDING is moot once all data is in";
}

}  // namespace
}  // namespace varn::quic
