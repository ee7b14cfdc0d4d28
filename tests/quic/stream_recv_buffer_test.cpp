// Reassembly: out-of-order, overlapping and duplicated ranges delivered in
// order; final-size and flow-control rules; chunk reuse and release.
#include "quic/streams/recv_buffer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/frame.hpp"

namespace varn::quic {
namespace {

// The byte at stream offset i: every frame cut from it agrees with every other.
std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + i / 251 + 3); }

// Builds the bytes a sender would put at [offset, offset + length) using pattern, so two pieces
// that overlap carry identical bytes in their shared range and any reassembly can be checked
// against one slice from zero.
std::vector<std::uint8_t> slice(std::uint64_t offset, std::uint64_t length) {
  std::vector<std::uint8_t> out(length);
  for (std::uint64_t i = 0; i < length; ++i) out[i] = pattern(offset + i);
  return out;
}

// A frame to insert: fin marks offset + length as the stream's final size, even when length is
// zero.
struct Piece {
  std::uint64_t offset;
  std::uint64_t length;
  bool fin = false;
};

// Every frame is tagged kStream, which RecvErrorTest expects to see echoed back in the error's
// frame_type.
Result<void, TransportError> insert(RecvBuffer& buf, Piece p) {
  const auto data = slice(p.offset, p.length);
  return buf.insert(p.offset, data, p.fin, frame_type::kStream);
}

// A 16-byte chunk size makes almost every case cross chunk boundaries.
constexpr std::size_t kSmallChunk = 16;

// The readable field counts contiguous bytes from offset 0 after all pieces arrive; a nullopt fin
// means no piece ever set a final size.
struct ReassemblyCase {
  const char* name;
  std::vector<Piece> pieces;
  std::uint64_t readable;            // contiguous bytes at the end
  std::optional<std::uint64_t> fin;  // final size known at the end
};

class ReassemblyTest : public ::testing::TestWithParam<ReassemblyCase> {};

// The inner block destroys buf before the check at the end, so pool.in_use() must drop to zero
// once the buffer releases every chunk it still holds.
TEST_P(ReassemblyTest, DeliversTheBytesInOrder) {
  const ReassemblyCase& c = GetParam();
  ChunkPool pool(kSmallChunk);
  {
    RecvBuffer buf(pool, 1000);
    for (const Piece& p : c.pieces) ASSERT_TRUE(insert(buf, p)) << c.name;
    EXPECT_EQ(buf.readable(), c.readable);
    EXPECT_EQ(buf.final_size(), c.fin);

    // 2000 bytes is more than any case supplies, so read is limited only by what is readable,
    // never by the output size.
    std::vector<std::uint8_t> got(2000);
    const std::size_t n = buf.read(got);
    ASSERT_EQ(n, c.readable);
    got.resize(n);
    EXPECT_EQ(got, slice(0, n));
    EXPECT_EQ(buf.read_offset(), n);
    // Finished needs a known final size and every byte up to it read: "fin below a gap" knows size
    // 25 but reads only 5, so it is not finished.
    EXPECT_EQ(buf.finished(), c.fin && *c.fin == n);
    if (buf.finished()) {
      EXPECT_EQ(buf.chunks(), 0u) << "a finished stream holds no memory";
    }
  }
  EXPECT_EQ(pool.in_use(), 0u);
}

// Example "overlap at both ends": {10,20} covers 10–30, {0,15} adds 0–10 and {25,15} adds 30–40,
// giving 40 readable bytes with no final size.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReassemblyTest,
    ::testing::Values(
        ReassemblyCase{"in order", {{0, 10}, {10, 30}, {40, 5, true}}, 45, 45},
        ReassemblyCase{"reversed", {{40, 5, true}, {10, 30}, {0, 10}}, 45, 45},
        ReassemblyCase{"gap stays closed", {{0, 10}, {20, 10}}, 10, std::nullopt},
        ReassemblyCase{"gap filled later", {{0, 10}, {20, 10}, {10, 10}}, 30, std::nullopt},
        ReassemblyCase{"overlap at both ends", {{10, 20}, {0, 15}, {25, 15}}, 40, std::nullopt},
        ReassemblyCase{"contained duplicate", {{0, 50}, {10, 5}, {0, 50}}, 50, std::nullopt},
        ReassemblyCase{"one range covers many", {{5, 2}, {9, 2}, {13, 2}, {0, 40}}, 40,
                       std::nullopt},
        ReassemblyCase{"fin first, data after", {{30, 0, true}, {0, 30}}, 30, 30},
        ReassemblyCase{"fin repeated with data", {{0, 20, true}, {10, 10, true}}, 20, 20},
        ReassemblyCase{"empty stream", {{0, 0, true}}, 0, 0},
        ReassemblyCase{"zero-length frames in the middle", {{0, 10}, {10, 0}, {50, 0}}, 10,
                       std::nullopt},
        ReassemblyCase{"fin below a gap", {{0, 5}, {20, 5, true}}, 5, 25}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "in order" becomes
      // "in_order"; the cast to unsigned char keeps isalnum defined for negative char values.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The accepted pieces must all succeed before the rejected one is tried.
struct ErrorCase {
  const char* name;
  std::vector<Piece> accepted;
  Piece rejected;
  TransportErrorCode code;
};

class RecvErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Besides the error code, a refused frame must leave highest offset, final size and readable count
// exactly as they were.
TEST_P(RecvErrorTest, RefusesAndChangesNothing) {
  const ErrorCase& c = GetParam();
  ChunkPool pool(kSmallChunk);
  // The limit of 100 is the highest stream offset the peer may send up to.
  RecvBuffer buf(pool, 100);
  for (const Piece& p : c.accepted) ASSERT_TRUE(insert(buf, p)) << c.name;
  const auto highest = buf.highest_offset();
  const auto final_size = buf.final_size();
  const auto readable = buf.readable();

  auto r = insert(buf, c.rejected);
  ASSERT_FALSE(r) << c.name;
  EXPECT_EQ(r.error().kind(), c.code) << c.name;
  EXPECT_EQ(r.error().frame_type(), frame_type::kStream);
  EXPECT_EQ(buf.highest_offset(), highest);
  EXPECT_EQ(buf.final_size(), final_size);
  EXPECT_EQ(buf.readable(), readable);
}

// Example "fin below data received": bytes reach offset 40 (30 + 10), so a final size of 20
// contradicts data already seen; "data past the limit" ends at 90 + 11 = 101, one past 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecvErrorTest,
    ::testing::Values(
        ErrorCase{"final size grows", {{0, 10, true}}, {0, 12, true},
                  TransportErrorCode::FinalSizeError},
        ErrorCase{"final size shrinks", {{0, 10, true}}, {0, 8, true},
                  TransportErrorCode::FinalSizeError},
        ErrorCase{"fin below data received", {{0, 5}, {30, 10}}, {0, 20, true},
                  TransportErrorCode::FinalSizeError},
        ErrorCase{"data beyond the final size", {{0, 10, true}}, {8, 4},
                  TransportErrorCode::FinalSizeError},
        ErrorCase{"empty frame beyond the final size", {{0, 10, true}}, {11, 0},
                  TransportErrorCode::FinalSizeError},
        ErrorCase{"data past the limit", {{0, 10}}, {90, 11},
                  TransportErrorCode::FlowControlError},
        ErrorCase{"fin past the limit", {}, {101, 0, true}, TransportErrorCode::FlowControlError}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// A frame ending exactly at offset 100 is within a limit of 100; set_limit only raises the limit.
TEST(RecvBufferTest, DataUpToTheLimitIsAccepted) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer buf(pool, 100);
  ASSERT_TRUE(insert(buf, {90, 10, true}));
  EXPECT_EQ(buf.highest_offset(), 100u);
  buf.set_limit(50);  // lowering is ignored
  EXPECT_EQ(buf.limit(), 100u);
  buf.set_limit(200);
  EXPECT_EQ(buf.limit(), 200u);
}

// A reset's final size must be at least the 30 bytes received (29 fails) and within the limit (101
// fails); once set to 40 it raises highest_offset without data, repeats of 40 pass, and any other
// size, including a stream fin at 10, is a FinalSizeError.
TEST(RecvBufferTest, ResetFinalSizeMustAgree) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer buf(pool, 100);
  ASSERT_TRUE(insert(buf, {0, 30}));
  EXPECT_EQ(buf.set_final_size(29, frame_type::kResetStream).error().kind(),
            TransportErrorCode::FinalSizeError);
  EXPECT_EQ(buf.set_final_size(101, frame_type::kResetStream).error().kind(),
            TransportErrorCode::FlowControlError);
  ASSERT_TRUE(buf.set_final_size(40, frame_type::kResetStream));
  EXPECT_EQ(buf.highest_offset(), 40u);
  EXPECT_TRUE(buf.set_final_size(40, frame_type::kResetStream)) << "a repeated reset is fine";
  EXPECT_EQ(buf.set_final_size(41, frame_type::kResetStream).error().kind(),
            TransportErrorCode::FinalSizeError);
  EXPECT_EQ(insert(buf, {0, 10, true}).error().kind(), TransportErrorCode::FinalSizeError);
}

// With 16-byte chunks, bytes 0–39 occupy chunks starting at 0, 16 and 32, hence three chunks.
TEST(RecvBufferTest, PeekAndConsumeWalkTheChunksAndReleaseThem) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer buf(pool, 1000);
  ASSERT_TRUE(insert(buf, {0, 40}));
  EXPECT_EQ(buf.chunks(), 3u);

  // peek stops at the chunk's end; the bytes are the stream's.
  ByteSpan first = buf.peek();
  // peek returns only the contiguous bytes inside the current chunk: 16 at first, then 6 after
  // consuming 10.
  ASSERT_EQ(first.size(), kSmallChunk);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()), slice(0, kSmallChunk));
  buf.consume(10);
  EXPECT_EQ(buf.peek().size(), 6u);
  EXPECT_EQ(buf.chunks(), 3u);
  buf.consume(6);
  EXPECT_EQ(buf.chunks(), 2u) << "the first chunk is released once read past";
  EXPECT_EQ(pool.in_use(), 2u);
  ByteSpan next = buf.peek();
  EXPECT_EQ(std::vector<std::uint8_t>(next.begin(), next.end()), slice(16, 16));
  // Consuming 24 more reaches offset 40; the chunk spanning 32–47 stays because bytes 40–47 have
  // not yet arrived.
  buf.consume(24);
  EXPECT_EQ(buf.readable(), 0u);
  EXPECT_TRUE(buf.peek().empty());
  EXPECT_EQ(buf.chunks(), 1u) << "the chunk holding offset 40 may still receive data";
}

// After reading 20 bytes, only the chunk covering 16–31 is held, since offset 20 falls inside it;
// a zero-length fin at 20 ends the stream and lets that chunk go.
TEST(RecvBufferTest, LateFinReleasesTheLastChunk) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer buf(pool, 1000);
  ASSERT_TRUE(insert(buf, {0, 20}));
  std::vector<std::uint8_t> out(20);
  ASSERT_EQ(buf.read(out), 20u);
  EXPECT_EQ(pool.in_use(), 1u);
  ASSERT_TRUE(insert(buf, {20, 0, true}));
  EXPECT_TRUE(buf.finished());
  EXPECT_EQ(pool.in_use(), 0u);
}

// 250 rounds of 40 bytes, each read at once; 40 bytes touch at most four 16-byte chunks, so four
// chunks in total shows released chunks being acquired again.
TEST(RecvBufferTest, InOrderStreamReusesChunks) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer buf(pool, 1'000'000);
  std::vector<std::uint8_t> out(64);
  for (std::uint64_t off = 0; off < 10'000; off += 40) {
    ASSERT_TRUE(insert(buf, {off, 40}));
    ASSERT_EQ(buf.read(out), 40u);
  }
  EXPECT_LE(pool.in_use() + pool.free_count(), 4u) << "chunks are recycled, not accumulated";
}

// Each acquire in a round must return a pointer not already lent; although max_free is 2, ten
// chunks stay free after release, matching the ten that were lent at once.
TEST(RecvBufferTest, PoolKeepsItsPeakAndNeverLendsAChunkTwice) {
  ChunkPool pool(kSmallChunk, /*max_free=*/2);
  for (int round = 0; round < 2; ++round) {
    std::set<std::uint8_t*> lent;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(lent.insert(pool.acquire()).second) << "round " << round;
    for (std::uint8_t* chunk : lent) pool.release(chunk);
    EXPECT_EQ(pool.in_use(), 0u);
    EXPECT_EQ(pool.free_count(), 10u) << "the pool keeps as many as were in use at once";
  }
}

// Bytes 999,990–999,999 fit in the one chunk starting at 999,984, and the byte at 500,000 takes a
// second; the untouched gap gets no memory, and nothing is readable without offset 0.
TEST(RecvBufferTest, OutOfOrderDataTakesOnlyTheChunksItLandsIn) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer buf(pool, 1'000'000);
  ASSERT_TRUE(insert(buf, {999'990, 10}));
  EXPECT_EQ(buf.chunks(), 1u);
  ASSERT_TRUE(insert(buf, {500'000, 1}));
  EXPECT_EQ(buf.chunks(), 2u);
  EXPECT_EQ(buf.readable(), 0u);
}

// After discard, read_offset jumps to the highest received offset, 120, and later arrivals such as
// 200–250 advance it without storing bytes, while final-size checks still apply.
TEST(RecvBufferTest, DiscardReleasesMemoryAndCountsArrivalsAsConsumed) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer buf(pool, 1000);
  ASSERT_TRUE(insert(buf, {0, 20}));
  ASSERT_TRUE(insert(buf, {100, 20}));
  buf.discard();
  EXPECT_EQ(pool.in_use(), 0u);
  EXPECT_EQ(buf.read_offset(), 120u) << "everything received counts as consumed";
  ASSERT_TRUE(insert(buf, {200, 50, true}));
  EXPECT_EQ(buf.read_offset(), 250u);
  EXPECT_EQ(pool.in_use(), 0u);
  EXPECT_TRUE(buf.finished());
  EXPECT_EQ(insert(buf, {250, 1}).error().kind(), TransportErrorCode::FinalSizeError)
      << "sizes are still checked";
}

// Single bytes at odd offsets never touch each other, so each adds a separate range until the
// buffer refuses with InternalError after kMinRanges of them.
TEST(RecvBufferTest, DeliberateFragmentationIsBounded) {
  ChunkPool pool(1024);
  // window / kBytesPerRange is below kMinRanges here, so kMinRanges applies.
  RecvBuffer buf(pool, 100'000);
  std::uint64_t accepted = 0;
  // Declared outside the loop so the refused result can be inspected after the break.
  Result<void, TransportError> r;
  for (std::uint64_t off = 1; off < 100'000; off += 2) {
    r = insert(buf, {off, 1});
    if (!r) break;
    ++accepted;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportErrorCode::InternalError);
  EXPECT_EQ(accepted, RecvBuffer::kMinRanges);
  // Filling gaps still works: it never adds ranges.
  EXPECT_TRUE(insert(buf, {0, 1}));
}

// Moving a buffer hands its stored bytes to the new one, which reads them back unchanged.
TEST(RecvBufferTest, MovedBufferKeepsItsData) {
  ChunkPool pool(kSmallChunk);
  RecvBuffer a(pool, 100);
  ASSERT_TRUE(insert(a, {0, 30}));
  RecvBuffer b(std::move(a));
  std::vector<std::uint8_t> out(30);
  EXPECT_EQ(b.read(out), 30u);
  EXPECT_EQ(out, slice(0, 30));
}

}  // namespace
}  // namespace varn::quic
