#include "varn-base/src/ed25519_point.hpp"

#include <array>

namespace varn::ed25519 {
namespace {

// An element of GF(2^255 - 19) in five limbs of 51 bits. Limbs may exceed 51
// bits by a few between reductions; `canonical()` gives the unique form.
struct Fe {
  std::array<std::uint64_t, 5> v;
};

using u128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  return w;
}

// The low 255 bits of a little-endian encoding; the sign bit is ignored.
Fe from_bytes(std::span<const std::uint8_t, 32> s) {
  const std::uint8_t* p = s.data();
  return {{load64(p) & kMask51, (load64(p + 6) >> 3) & kMask51, (load64(p + 12) >> 6) & kMask51,
           (load64(p + 19) >> 1) & kMask51, (load64(p + 24) >> 12) & kMask51}};
}

Fe carry(std::array<u128, 5> r) {
  Fe out;
  u128 c = 0;
  for (int i = 0; i < 5; ++i) {
    r[i] += c;
    out.v[i] = static_cast<std::uint64_t>(r[i]) & kMask51;
    c = r[i] >> 51;
  }
  // 2^255 = 19 (mod p).
  u128 low = static_cast<u128>(out.v[0]) + c * 19;
  out.v[0] = static_cast<std::uint64_t>(low) & kMask51;
  out.v[1] += static_cast<std::uint64_t>(low >> 51);
  return out;
}

Fe add(const Fe& a, const Fe& b) {
  return carry({a.v[0] + static_cast<u128>(b.v[0]), a.v[1] + static_cast<u128>(b.v[1]),
                a.v[2] + static_cast<u128>(b.v[2]), a.v[3] + static_cast<u128>(b.v[3]),
                a.v[4] + static_cast<u128>(b.v[4])});
}

Fe sub(const Fe& a, const Fe& b) {
  // Adds 4p first so that no limb goes below zero; inputs are carried, so
  // each limb is below 2^52.
  constexpr std::uint64_t kFourP0 = 0x1FFFFFFFFFFFB4;  // 4 * (2^51 - 19)
  constexpr std::uint64_t kFourPi = 0x1FFFFFFFFFFFFC;  // 4 * (2^51 - 1)
  return carry({static_cast<u128>(a.v[0]) + kFourP0 - b.v[0],
                static_cast<u128>(a.v[1]) + kFourPi - b.v[1],
                static_cast<u128>(a.v[2]) + kFourPi - b.v[2],
                static_cast<u128>(a.v[3]) + kFourPi - b.v[3],
                static_cast<u128>(a.v[4]) + kFourPi - b.v[4]});
}

Fe mul(const Fe& a, const Fe& b) {
  const auto& x = a.v;
  const auto& y = b.v;
  const std::uint64_t y1 = y[1] * 19, y2 = y[2] * 19, y3 = y[3] * 19, y4 = y[4] * 19;
  auto m = [](std::uint64_t p, std::uint64_t q) { return static_cast<u128>(p) * q; };
  return carry({m(x[0], y[0]) + m(x[1], y4) + m(x[2], y3) + m(x[3], y2) + m(x[4], y1),
                m(x[0], y[1]) + m(x[1], y[0]) + m(x[2], y4) + m(x[3], y3) + m(x[4], y2),
                m(x[0], y[2]) + m(x[1], y[1]) + m(x[2], y[0]) + m(x[3], y4) + m(x[4], y3),
                m(x[0], y[3]) + m(x[1], y[2]) + m(x[2], y[1]) + m(x[3], y[0]) + m(x[4], y4),
                m(x[0], y[4]) + m(x[1], y[3]) + m(x[2], y[2]) + m(x[3], y[1]) + m(x[4], y[0])});
}

Fe square(const Fe& a) {
  const auto& x = a.v;
  auto m = [](std::uint64_t p, std::uint64_t q) { return static_cast<u128>(p) * q; };
  const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1];
  const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  return carry({m(x[0], x[0]) + m(d1, x4_19) + m(2 * x[2], x3_19),
                m(d0, x[1]) + m(2 * x[2], x4_19) + m(x[3], x3_19),
                m(d0, x[2]) + m(x[1], x[1]) + m(2 * x[3], x4_19),
                m(d0, x[3]) + m(d1, x[2]) + m(x[4], x4_19),
                m(d0, x[4]) + m(d1, x[3]) + m(x[2], x[2])});
}

Fe square_times(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = square(a);
  return a;
}

// z^((p - 5) / 8) = z^(2^252 - 3), by the usual addition chain.
Fe pow_p58(const Fe& z) {
  const Fe z2 = square(z);
  const Fe z9 = mul(square_times(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z_5_0 = mul(square(z11), z9);  // z^(2^5 - 1)
  const Fe z_10_0 = mul(square_times(z_5_0, 5), z_5_0);
  const Fe z_20_0 = mul(square_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = mul(square_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = mul(square_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = mul(square_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = mul(square_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = mul(square_times(z_200_0, 50), z_50_0);
  return mul(square_times(z_250_0, 2), z);
}

// The fully reduced limbs, each below 2^51 and the value below p.
std::array<std::uint64_t, 5> canonical(const Fe& a) {
  Fe h = carry({a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]});
  h = carry({h.v[0], h.v[1], h.v[2], h.v[3], h.v[4]});
  // Now h < 2^255 + small; subtract p once if h >= p.
  std::uint64_t q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  std::array<std::uint64_t, 5> out;
  std::uint64_t c = 19 * q;
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t t = h.v[i] + c;
    out[i] = t & kMask51;
    c = t >> 51;
  }
  return out;
}

bool equal(const Fe& a, const Fe& b) { return canonical(a) == canonical(b); }
bool is_zero(const Fe& a) { return canonical(a) == std::array<std::uint64_t, 5>{}; }

constexpr std::array<std::uint8_t, 32> kD = {
    0xa3, 0x78, 0x59, 0x13, 0xca, 0x4d, 0xeb, 0x75, 0xab, 0xd8, 0x41, 0x41, 0x4d, 0x0a, 0x70, 0x00,
    0x98, 0xe8, 0x79, 0x77, 0x79, 0x40, 0xc7, 0x8c, 0x73, 0xfe, 0x6f, 0x2b, 0xee, 0x6c, 0x03, 0x52};

bool is_canonical_y(std::span<const std::uint8_t, 32> s) {
  // p = 2^255 - 19 is ed ff .. ff 7f in little-endian bytes.
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// The y coordinates of the small-order points, as 255-bit values: the two
// non-canonical ones (p and p + 1) come last.
constexpr std::array<std::array<std::uint8_t, 32>, 7> kSmallOrderY = {{
    // 0: order 4
    {0},
    // 1: the neutral element
    {1},
    // order 8, and its negation
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    // p - 1 = -1: order 2
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // p = 0 and p + 1 = 1, not canonical
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
}};

}  // namespace

bool is_valid_point(std::span<const std::uint8_t, 32> encoding) {
  if (!is_canonical_y(encoding)) return false;
  const bool x_negative = (encoding[31] & 0x80) != 0;
  const Fe one = {{1, 0, 0, 0, 0}};
  const Fe y = from_bytes(encoding);
  const Fe y2 = square(y);
  const Fe u = sub(y2, one);                   // y^2 - 1
  const Fe v = add(mul(from_bytes(kD), y2), one);  // d y^2 + 1
  // x = u v^3 (u v^7)^((p-5)/8) is a square root of u / v when one exists.
  const Fe v3 = mul(square(v), v);
  const Fe v7 = mul(square(v3), v);
  const Fe x = mul(mul(u, v3), pow_p58(mul(u, v7)));
  const Fe vx2 = mul(v, square(x));
  const Fe zero = {{0, 0, 0, 0, 0}};
  if (!equal(vx2, u) && !equal(vx2, sub(zero, u))) return false;
  // x = 0 exactly when u = 0; a set sign bit would ask for -0.
  return !(x_negative && is_zero(u));
}

bool has_small_order(std::span<const std::uint8_t, 32> encoding) {
  for (const auto& y : kSmallOrderY) {
    bool same = (encoding[31] & 0x7f) == y[31];
    for (std::size_t i = 0; i < 31 && same; ++i) same = encoding[i] == y[i];
    if (same) return true;
  }
  return false;
}

}  // namespace varn::ed25519
