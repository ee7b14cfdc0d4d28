// Datagrams: a batch of QUIC datagrams as relays carry them between endpoints.
//
// The contents are one datagram or, with a segment size, several datagrams of
// that size laid end to end, the last one possibly shorter (the segmentation-
// offload convention of the socket layer). A segment size is never zero: zero
// is read as "no segment size" wherever it appears. The contents are shared
// and never change once built, so copies are cheap and may cross threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varn::relay {

// The ECN field of the IP header that the datagrams carry (RFC 3168). Not
// ECN-capable is the absence of a codepoint.
enum class EcnCodepoint : std::uint8_t { Ect1 = 0b01, Ect0 = 0b10, Ce = 0b11 };

// Only the two low bits count; 0 is no codepoint.
std::optional<EcnCodepoint> ecn_from_bits(std::uint8_t bits);
// 0 for no codepoint.
std::uint8_t ecn_to_bits(std::optional<EcnCodepoint> ecn);
// "ECT(1)", "ECT(0)", "CE".
std::string_view to_string(EcnCodepoint ecn);

class Datagrams {
 public:
  // A segment size of 0 is stored as none.
  explicit Datagrams(std::vector<std::uint8_t> contents,
                     std::optional<std::uint16_t> segment_size = std::nullopt,
                     std::optional<EcnCodepoint> ecn = std::nullopt);
  Datagrams(std::shared_ptr<const std::vector<std::uint8_t>> contents,
            std::optional<std::uint16_t> segment_size, std::optional<EcnCodepoint> ecn);

  std::span<const std::uint8_t> contents() const { return *contents_; }
  const std::shared_ptr<const std::vector<std::uint8_t>>& shared_contents() const {
    return contents_;
  }
  std::optional<std::uint16_t> segment_size() const { return segment_size_; }
  std::optional<EcnCodepoint> ecn() const { return ecn_; }

  // Equal contents (by value), segment size and codepoint.
  friend bool operator==(const Datagrams& a, const Datagrams& b);

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> contents_;
  std::optional<std::uint16_t> segment_size_;
  std::optional<EcnCodepoint> ecn_;
};

}  // namespace varn::relay
