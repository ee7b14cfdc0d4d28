// The in-order data path allocates nothing once warmed up: writing, building
// STREAM frames, receiving them, reading, acknowledging and the window
// updates that go with them all reuse memory. Global operator new is replaced
// in this binary to count allocations.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <variant>

#include "quic/frame_codec.hpp"
#include "quic/streams/stream_map.hpp"
#include "tests/quic/stream_harness.hpp"

#include "tests/support/allocation_counter.hpp"

namespace varn::quic {
namespace {

// One direction of a connection, without the harness's vectors.
class Path {
 public:
  Path(StreamMap& from, StreamMap& to) : from_(from), to_(to) {}

  // Builds one packet from `from`, delivers it to `to` and acknowledges it.
  // Returns false on any failure; `sent` counts the packets that carried frames.
  bool send_one(Instant now) {
    WireWriter out(packet_);
    record_count_ = 0;
    while (auto f = from_.next_control_frame(out.remaining(), now, Duration::milliseconds(20))) {
      if (!encode_frame(out, to_frame(*f)) || record_count_ == records_.size()) return false;
      records_[record_count_++] = *f;
    }
    if (auto f = from_.next_stream_frame(out.remaining())) {
      if (!f->encode(out) || record_count_ == records_.size()) return false;
      records_[record_count_++] = f->record();
    }
    if (record_count_ == 0) return true;
    ++sent;
    WireReader in(ByteSpan(packet_).first(out.position()));
    while (!in.empty()) {
      auto frame = decode_frame(in);
      if (!frame) return false;
      auto handled = to_.on_frame(*frame);
      if (!handled || !*handled) return false;
    }
    for (std::size_t i = 0; i < record_count_; ++i) {
      std::visit([this](const auto& r) { from_.on_acked(r); }, records_[i]);
    }
    return true;
  }

  int sent = 0;

 private:
  StreamMap& from_;
  StreamMap& to_;
  std::array<std::uint8_t, 1200> packet_{};
  std::array<test::SentRecord, 16> records_{};
  std::size_t record_count_ = 0;
};

TEST(StreamAllocationTest, SteadyInOrderTransferAllocatesNothing) {
  test::StreamPair pair;
  const std::uint64_t id = *pair.client.open(StreamDirection::Unidirectional);
  Path forward(pair.client, pair.server);
  Path backward(pair.server, pair.client);
  std::array<std::uint8_t, 1100> chunk{};
  std::array<std::uint8_t, 4096> sink{};
  Instant now;
  bool ok = true;

  auto run = [&](int packets) {
    for (int i = 0; i < packets && ok; ++i) {
      chunk[0] = static_cast<std::uint8_t>(i);
      auto w = pair.client.write(id, chunk);
      ok = ok && w && *w == chunk.size();
      ok = ok && forward.send_one(now);
      for (;;) {
        auto r = pair.server.read(id, sink);
        ok = ok && r;
        if (!r || r->bytes == 0) break;
      }
      ok = ok && backward.send_one(now);  // window updates, when due
      while (pair.client.poll_event()) {
      }
      while (pair.server.poll_event()) {
      }
      now += Duration::microseconds(100);
    }
  };

  run(5000);  // warm up: pools, queues and range sets reach their sizes
  ASSERT_TRUE(ok);
  g_allocations = 0;
  g_counting = true;
  run(5000);  // about 5.5 MB more, several stream and connection window updates
  g_counting = false;
  ASSERT_TRUE(ok);
  EXPECT_EQ(g_allocations.load(), 0u);
  EXPECT_GE(forward.sent, 10000);
  EXPECT_GT(backward.sent, 4) << "window updates flowed back during the run";
  EXPECT_EQ(pair.server.find(id)->recv_buffer().read_offset(), 10000u * chunk.size());
}

TEST(StreamAllocationTest, CounterSeesAllocations) {
  g_allocations = 0;
  g_counting = true;
  auto* p = new int(3);
  g_counting = false;
  delete p;
  EXPECT_EQ(g_allocations.load(), 1u) << "the replacement is in effect";
}

}  // namespace
}  // namespace varn::quic
