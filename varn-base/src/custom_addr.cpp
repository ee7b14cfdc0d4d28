/*
 * Stores custom transport addresses as an identifier plus opaque bytes, and converts them to and
 * from text. CustomAddrBytes keeps up to 30 bytes inline and longer byte strings in a vector.
 * Comparison and equality go through bytes(), so the storage form never affects them. parse splits
 * the text at the first underscore, reads the identifier as 1 to 16 hex digits and the data as
 * lower-case hex pairs, then builds the value through make(). to_string writes the identifier
 * without leading zeros.
 */
#include "varn-base/src/custom_addr.hpp"

#include <algorithm>
#include <cstring>

namespace varn {

CustomAddrBytes CustomAddrBytes::from_bytes(std::span<const std::uint8_t> bytes) {
  // Exactly 30 bytes still fit inline, while 31 go to the heap. Unused inline bytes stay zero from
  // Inline's initializer.
  if (bytes.size() <= kInlineCapacity) {
    Inline value;
    value.size = static_cast<std::uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), value.data.begin());
    return CustomAddrBytes(value);
  }
  return CustomAddrBytes(Heap(bytes.begin(), bytes.end()));
}

std::span<const std::uint8_t> CustomAddrBytes::bytes() const {
  if (const auto* in = std::get_if<Inline>(&storage_)) {
    // The size is clamped to 30, so an inline value from from_inline whose size exceeds the
    // capacity still yields a span inside data.
    return std::span<const std::uint8_t>(in->data.data(), std::min<std::size_t>(in->size, kInlineCapacity));
  }
  return std::get<Heap>(storage_);
}

bool operator==(const CustomAddrBytes& a, const CustomAddrBytes& b) {
  auto x = a.bytes(), y = b.bytes();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

std::strong_ordering operator<=>(const CustomAddrBytes& a, const CustomAddrBytes& b) {
  auto x = a.bytes(), y = b.bytes();
  // Bytes are compared in order, and a proper prefix orders before the longer value: {1} < {1,0} <
  // {2}.
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::string_view CustomAddrParseError::kind_name(CustomAddrParseErrorKind kind) {
  switch (kind) {
    case CustomAddrParseErrorKind::MissingSeparator: return "MissingSeparator";
    case CustomAddrParseErrorKind::InvalidId: return "InvalidId";
    case CustomAddrParseErrorKind::InvalidData: return "InvalidData";
  }
  return "InvalidData";
}

namespace {

// The identifier accepts upper-case digits, but data bytes accept only lower case, so "FF_0a"
// parses and "ff_0A" does not.
int hex_value(char c, bool allow_upper) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (allow_upper && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

Result<CustomAddr, CustomAddrParseError> CustomAddr::parse(std::string_view text) {
  const auto sep = text.find('_');
  if (sep == std::string_view::npos)
    return fail(CustomAddrParseError(CustomAddrParseErrorKind::MissingSeparator));
  const auto id_text = text.substr(0, sep);
  const auto data_text = text.substr(sep + 1);

  // At most 16 hex digits fit in 64 bits, so the shifts below cannot drop digits. Leading zeros
  // are accepted, so "00ff_01" parses but prints back as "ff_01".
  if (id_text.empty() || id_text.size() > 16)
    return fail(CustomAddrParseError(CustomAddrParseErrorKind::InvalidId));
  std::uint64_t id = 0;
  for (char c : id_text) {
    const int v = hex_value(c, true);
    if (v < 0) return fail(CustomAddrParseError(CustomAddrParseErrorKind::InvalidId));
    id = (id << 4) | static_cast<std::uint64_t>(v);
  }

  // An empty data part is valid: "1_" gives id 1 and no bytes.
  if (data_text.size() % 2 != 0)
    return fail(CustomAddrParseError(CustomAddrParseErrorKind::InvalidData));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(data_text.size() / 2);
  for (std::size_t i = 0; i < data_text.size(); i += 2) {
    const int hi = hex_value(data_text[i], false), lo = hex_value(data_text[i + 1], false);
    if (hi < 0 || lo < 0) return fail(CustomAddrParseError(CustomAddrParseErrorKind::InvalidData));
    bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return CustomAddr::make(id, bytes);
}

std::string CustomAddr::to_string() const {
  const auto bytes = data.bytes();
  std::string out;
  out.reserve(17 + bytes.size() * 2);
  // Leading zero nibbles are skipped, but the loop stops at shift 0, so id 0 prints "0". For
  // example, id 255 starts at shift 4 and prints "ff".
  int shift = 60;
  while (shift > 0 && ((id >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHexDigits[(id >> shift) & 0xf]);
  out.push_back('_');
  for (auto b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xf]);
  }
  return out;
}

}  // namespace varn
