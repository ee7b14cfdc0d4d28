/*
 * Converts between an endpoint id and the server name carrying it: lower-case unpadded
 * extended-hex base32 of the id bytes plus a fixed suffix, and back again.
 */
#include "varn/src/tls/server_name.hpp"

#include <array>

#include "varn-base/src/base32.hpp"

namespace varn::tls {

std::string encode_server_name(const EndpointId& id) {
  std::string name = base32::encode(id.bytes(), base32::Alphabet::ExtendedHex, base32::Padding::None);
  for (char& c : name) {
    // Only ASCII upper-case letters are lowered; digits pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  name += kServerNameSuffix;
  return name;
}

std::optional<EndpointId> decode_server_name(std::string_view name) {
  std::array<std::string_view, 3> labels;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // A fourth label ends the loop early. A trailing dot counts as an empty label, so
    // "x.varn.invalid." gives four labels and is refused.
    if (count == labels.size()) return std::nullopt;
    labels[count++] = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3 || labels[1] != "varn" || labels[2] != "invalid") return std::nullopt;
  // Upper-casing the first label lets either letter case decode.
  auto bytes = base32::decode_unpadded(base32::to_ascii_upper(labels[0]), base32::Alphabet::ExtendedHex);
  if (!bytes) return std::nullopt;
  auto id = PublicKey::from_bytes(*bytes);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace varn::tls
