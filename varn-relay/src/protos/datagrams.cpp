/*
 * Maps ECN bits to codepoints and back, and builds `Datagrams`, whose contents pointer is never
 * null and whose segment size is never zero.
 */
#include "varn-relay/src/protos/datagrams.hpp"

#include <algorithm>
#include <utility>

namespace varn::relay {

std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits) {
  // Bits above the low two are dropped: 0x06 masks to 0b10 and gives ECT(0), and 0b00 gives no
  // codepoint.
  switch (bits & 0b11) {
    case 0b01: return EcnCodepoint::Ect1;
    case 0b10: return EcnCodepoint::Ect0;
    case 0b11: return EcnCodepoint::Ce;
    default: return std::nullopt;
  }
}

std::uint8_t ecn_to_bits(std::optional<EcnCodepoint> ecn) {
  // The enumerator values are the bits themselves, so this round-trips with ecn_from_bits.
  return ecn ? static_cast<std::uint8_t>(*ecn) : 0;
}

std::string_view to_string(EcnCodepoint ecn) {
  switch (ecn) {
    case EcnCodepoint::Ect1: return "ECT(1)";
    case EcnCodepoint::Ect0: return "ECT(0)";
    case EcnCodepoint::Ce: return "CE";
  }
  return "Unknown";
}

namespace {
std::optional<std::uint16_t> nonzero(std::optional<std::uint16_t> size) {
  // An empty optional compares unequal to 0, so it passes through unchanged.
  return size == std::uint16_t{0} ? std::nullopt : size;
}
}  // namespace

Datagrams::Datagrams(std::vector<std::uint8_t> contents, std::optional<std::uint16_t> segment_size,
                     std::optional<EcnCodepoint> ecn)
    : contents_(std::make_shared<const std::vector<std::uint8_t>>(std::move(contents))),
      segment_size_(nonzero(segment_size)),
      ecn_(ecn) {}

Datagrams::Datagrams(std::shared_ptr<const std::vector<std::uint8_t>> contents,
                     std::optional<std::uint16_t> segment_size, std::optional<EcnCodepoint> ecn)
    : contents_(contents ? std::move(contents)
                         : std::make_shared<const std::vector<std::uint8_t>>()),
      segment_size_(nonzero(segment_size)),
      ecn_(ecn) {}

bool operator==(const Datagrams& a, const Datagrams& b) {
  // Two objects holding distinct buffers with the same bytes compare equal.
  return a.segment_size_ == b.segment_size_ && a.ecn_ == b.ecn_ &&
         std::ranges::equal(*a.contents_, *b.contents_);
}

}  // namespace varn::relay
