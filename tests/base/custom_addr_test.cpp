/*
 * Tests the custom transport address. Its bytes are kept inline up to 30 and on the heap beyond
 * that. Its text form is the id in lower-case hex without leading zeros, then '_', then the data
 * as lower-case hex pairs. Parse must invert to_string, including for the largest id and a
 * heap-sized payload.
 */
#include "varn-base/src/custom_addr.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace varn {
namespace {

// Fills 1, 2, 3 and up, so stored data is never mistaken for the zero fill of unused inline bytes.
std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

TEST(CustomAddrBytes, InlineUpToThirtyHeapBeyond) {
  // The sizes straddle the boundary: 30 is the largest inline size and 31 the smallest on the
  // heap.
  for (std::size_t n : {0u, 1u, 29u, 30u, 31u, 64u}) {
    const auto bytes = iota_bytes(n);
    auto stored = CustomAddrBytes::from_bytes(bytes);
    EXPECT_EQ(stored.is_inline(), n <= 30) << n;
    auto back = stored.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes) << n;
  }
  // Unused inline bytes stay zero.
  auto stored = CustomAddrBytes::from_bytes(iota_bytes(3));
  const auto& in = std::get<CustomAddrBytes::Inline>(stored.storage());
  EXPECT_EQ(in.size, 3);
  for (std::size_t i = 3; i < 30; ++i) EXPECT_EQ(in.data[i], 0) << i;
}

TEST(CustomAddr, TextFormRoundTrips) {
  const std::uint8_t b[] = {0x01, 0x02};
  auto addr = CustomAddr::make(255, b);
  EXPECT_EQ(addr.to_string(), "ff_0102");
  EXPECT_EQ(*CustomAddr::parse("ff_0102"), addr);
  EXPECT_EQ(CustomAddr::make(0, {}).to_string(), "0_");
  EXPECT_EQ(CustomAddr::make(0x10, {}).to_string(), "10_");
  EXPECT_EQ(CustomAddr::make(UINT64_MAX, b).to_string(), "ffffffffffffffff_0102");
  EXPECT_EQ(*CustomAddr::parse("ffffffffffffffff_0102"), CustomAddr::make(UINT64_MAX, b));
  auto big = CustomAddr::make(7, iota_bytes(40));
  EXPECT_EQ(*CustomAddr::parse(big.to_string()), big);
}

// A missing '_' is MissingSeparator. An empty id, a non-hex id or one over 64 bits (17 digits) is
// InvalidId. Upper-case hex, an odd digit count or a second '_' in the data is InvalidData.
TEST(CustomAddr, RefusesMalformedText) {
  const std::pair<const char*, CustomAddrParseErrorKind> cases[] = {
      {"ff0102", CustomAddrParseErrorKind::MissingSeparator},
      {"_0102", CustomAddrParseErrorKind::InvalidId},
      {"xyz_0102", CustomAddrParseErrorKind::InvalidId},
      {"10000000000000000_01", CustomAddrParseErrorKind::InvalidId},
      {"ff_01A2", CustomAddrParseErrorKind::InvalidData},
      {"ff_012", CustomAddrParseErrorKind::InvalidData},
      {"ff_01_02", CustomAddrParseErrorKind::InvalidData},
  };
  for (const auto& [text, kind] : cases) {
    auto parsed = CustomAddr::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind(), kind) << text;
  }
}

}  // namespace
}  // namespace varn
