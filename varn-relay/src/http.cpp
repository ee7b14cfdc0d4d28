/*
 * Builds the CONNECT target and Basic authorization values that a relay connection writes through
 * a proxy, using its own base64 encoder.
 */
#include "varn-relay/src/http.hpp"

#include <cstddef>

namespace varn::relay::http {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes whole 3-byte groups as four 6-bit indices, then pads a tail of one or two bytes with
// "==" or "=", e.g. "Ma" gives "TWE=". The reserve is exact: 5 bytes give (5 + 2) / 3 * 4 = 8
// characters.
std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 |
                            static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 0x3f];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 0x3f];
    out += kBase64Alphabet[(v >> 12) & 0x3f];
    out += left == 2 ? kBase64Alphabet[(v >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// No brackets are added, so "[::1]" and port 443 give "[::1]:443".
std::string connect_target(std::string_view host, std::uint16_t port) {
  std::string target(host);
  target += ':';
  target += std::to_string(port);
  return target;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + base64(credentials);
}

}  // namespace varn::relay::http
