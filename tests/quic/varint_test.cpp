// Variable-length integers and the wire reader/writer built on them.
#include "quic/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quic/wire_buffer.hpp"
#include "tests/quic/hex.hpp"

namespace varn::quic {
namespace {

using test::from_hex;
using test::to_hex;

// One row of kCases: a value and its shortest encoding as lowercase hex, compared as text with
// to_hex output.
struct VarintCase {
  std::uint64_t value;
  const char* minimal;  // hex
};

// The published samples, then both sides of every length boundary.
constexpr VarintCase kCases[] = {
    {151288809941952652u, "c2197c5eff14e88c"},
    {494878333, "9d7f3e7d"},
    {15293, "7bbd"},
    {37, "25"},
    {0, "00"},
    {63, "3f"},
    {64, "4040"},
    {16383, "7fff"},
    {16384, "80004000"},
    {1073741823, "bfffffff"},
    {1073741824, "c000000040000000"},
    {kVarintMax, "ffffffffffffffff"},
};

// Each row is checked both ways: encoding picks the shortest length and writes exactly the listed
// bytes, and decoding those bytes returns the value and the byte count and consumes all the input.
TEST(Varint, MinimalEncodingAndDecoding) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto expected = from_hex(c.minimal);
    EXPECT_EQ(varint_size(c.value), expected.size());
    std::vector<std::uint8_t> buf(8);
    WireWriter out(buf);
    ASSERT_TRUE(out.write_varint(c.value));
    EXPECT_EQ(to_hex(out.written()), c.minimal);

    WireReader in(expected);
    const auto decoded = in.read_varint_with_length();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value, c.value);
    EXPECT_EQ(decoded->length, expected.size());
    EXPECT_TRUE(in.empty());
  }
}

// A forced length must still decode to 37, and the decoder must report that forced length, not the
// minimal one.
TEST(Varint, LongerEncodingsDecodeToTheSameValue) {
  // 37 on two bytes is the published example of a non-minimal encoding.
  const auto two = from_hex("4025");
  EXPECT_EQ(decode_varint(two)->value, 37u);
  for (const std::size_t length : {1u, 2u, 4u, 8u}) {
    std::vector<std::uint8_t> buf(8);
    ASSERT_EQ(encode_varint(buf, 37, length), length);
    const auto decoded = decode_varint(buf);
    EXPECT_EQ(decoded->value, 37u);
    EXPECT_EQ(decoded->length, length);
  }
}

TEST(Varint, ValuesThatDoNotFitAreRefusedWithoutWriting) {
  struct Case {
    std::uint64_t value;
    std::size_t length;
  };
  // The first four values are each one past what their length holds, such as 64 against the
  // one-byte maximum of 63; lengths 3 and 0 must be refused outright.
  const Case cases[] = {{64, 1}, {16384, 2}, {1073741824, 4}, {kVarintMax + 1, 8}, {1, 3}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " on " << c.length);
    // Filled with 0xee so that the comparison below catches any byte written before the refusal.
    std::vector<std::uint8_t> buf(8, 0xee);
    WireWriter out(buf);
    EXPECT_FALSE(out.write_varint(c.value, c.length));
    EXPECT_EQ(out.position(), 0u);
    EXPECT_EQ(buf, std::vector<std::uint8_t>(8, 0xee));
  }
  // varint_size gives 0 for a value above kVarintMax, and a write with the default length refuses
  // it too.
  EXPECT_EQ(varint_size(kVarintMax + 1), 0u);
  std::vector<std::uint8_t> buf(8);
  WireWriter out(buf);
  EXPECT_FALSE(out.write_varint(kVarintMax + 1));
  EXPECT_EQ(out.position(), 0u);
}

TEST(Varint, TruncatedInputLeavesTheReaderInPlace) {
  // Each first byte announces more bytes than follow it.
  for (const char* hex : {"40", "80ffff", "c0ffffffffffff"}) {
    SCOPED_TRACE(hex);
    // The inputs hold 1 of 2, 3 of 4 and 7 of 8 announced bytes; a failed read must leave the
    // position at 0.
    const auto bytes = from_hex(hex);
    WireReader in(bytes);
    EXPECT_FALSE(in.read_varint());
    EXPECT_EQ(in.position(), 0u);
  }
  WireReader empty(ByteSpan{});
  EXPECT_FALSE(empty.read_varint());
}

TEST(WireWriter, WritesAllOrNothing) {
  // After the one-byte write two bytes remain, and each refused write needs three or four (16384
  // takes the four-byte form), so the position stays 1.
  std::vector<std::uint8_t> buf(3);
  WireWriter out(buf);
  ASSERT_TRUE(out.write_u8(0xaa));
  EXPECT_FALSE(out.write_u32(1));  // 2 bytes left
  EXPECT_FALSE(out.write_varint(16384));
  EXPECT_FALSE(out.write_bytes(from_hex("010203")));
  EXPECT_FALSE(out.write_zeros(3));
  EXPECT_EQ(out.position(), 1u);
  ASSERT_TRUE(out.write_u16(0xbbcc));
  EXPECT_EQ(to_hex(out.written()), "aabbcc");
  EXPECT_EQ(out.remaining(), 0u);
  EXPECT_FALSE(out.write_u8(0));
}

TEST(WireReader, ReadsAreBoundedByTheSpan) {
  // Of five bytes, read_u16 leaves three, so the four-byte read, the huge read and skip(4) all
  // fail without consuming, and read_uint(3) then takes 03 04 05 big-endian.
  const auto bytes = from_hex("0102030405");
  WireReader in(bytes);
  EXPECT_EQ(*in.read_u16(), 0x0102);
  EXPECT_FALSE(in.read_u32());  // 3 left
  EXPECT_FALSE(in.read_bytes(std::uint64_t{1} << 63));
  EXPECT_FALSE(in.skip(4));
  EXPECT_EQ(in.position(), 2u);
  EXPECT_EQ(*in.read_uint(3), 0x030405u);
  EXPECT_TRUE(in.empty());
  EXPECT_FALSE(in.read_u8());
  EXPECT_FALSE(in.peek_u8());
  // A zero-length read succeeds even at the end and yields an empty result.
  ASSERT_TRUE(in.read_bytes(0));
  EXPECT_TRUE(in.read_bytes(0)->empty());
}

}  // namespace
}  // namespace varn::quic
