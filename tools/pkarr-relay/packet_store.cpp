/*
 * Keeps one signed packet per z-base-32 key and serves it two ways: get returns its relay payload
 * over HTTP, and answer_dns turns its TXT records into a DNS answer under the configured origin.
 * put checks the path key, then the body size, then the packet decoding, before comparing
 * timestamps with any stored packet. answer_dns decodes the query, builds the response header and
 * EDNS echo, and picks an rcode from the opcode and the name. It re-encodes without answers when a
 * UDP reply would exceed the client's size.
 */
#include "tools/pkarr-relay/packet_store.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "varn-base/src/endpoint_info/txt_attrs.hpp"

namespace varn::pkarr_relay {

namespace wire = address_lookup::dns_wire;
using address_lookup::SignedPacket;

namespace {

// The rcode values are ORed into the low four bits of the response flags.
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kTypeAny = 255;
constexpr std::uint16_t kFlagAuthoritative = 0x0400;
constexpr std::uint16_t kFlagTruncated = 0x0200;
constexpr std::uint16_t kFlagRecursionDesired = 0x0100;
constexpr std::uint16_t kRcodeNxDomain = 3;
constexpr std::uint16_t kRcodeNotImplemented = 4;
constexpr std::uint16_t kRcodeRefused = 5;
constexpr std::size_t kClassicUdpLimit = 512;

std::string lower(std::string_view text) {
  std::string out(text);
  // Each char goes through unsigned char, since std::tolower is undefined for negative values
  // other than EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool same_label(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The last path segment, if the path has one.
std::string_view last_segment(std::string_view path) {
  // Example: "/relay/abc?x=1" loses "?x=1", then the slash search leaves "abc"; a path with no
  // slash is returned whole.
  if (const auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<PublicKey> key_of(std::string_view path) {
  auto key = PublicKey::from_z32(last_segment(path));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace

PacketStore::PacketStore(std::string origin) {
  auto name = wire::name_from_text(origin);
  // origin_ is set only when the text parses as a DNS name.
  if (name) origin_ = std::move(*name);
}

HttpAnswer PacketStore::put(std::string_view path, std::span<const std::uint8_t> body) {
  const auto key = key_of(path);
  if (!key) return {400, "the last path segment is not a z-base-32 public key", {}};
  if (body.size() < kMinBody) {
    return {400, "signed packet too short: " + std::to_string(body.size()) + " bytes (min " +
                     std::to_string(kMinBody) + ")", {}};
  }
  if (body.size() > kMaxBody) {
    return {413, "signed packet too large: " + std::to_string(body.size()) + " bytes (max " +
                     std::to_string(kMaxBody) + ")", {}};
  }
  auto packet = SignedPacket::from_relay_payload(*key, body);
  if (!packet) return {400, packet.error().to_string(), {}};
  const auto z32 = key->to_z32();
  const auto stored = packets_.find(z32);
  if (stored != packets_.end()) {
    const auto& current = stored->second;
    // Example: with timestamp 100 stored, a packet stamped 99 gets 409; one stamped 100 with the
    // same bytes gets 204 and changes nothing; one stamped 100 with other bytes gets 409; one
    // stamped 101 replaces it.
    if (packet->timestamp() < current.timestamp()) {
      return {409, "older than the stored packet (timestamp " + std::to_string(current.timestamp()) + ")", {}};
    }
    if (packet->timestamp() == current.timestamp()) {
      const auto a = packet->bytes();
      const auto b = current.bytes();
      if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return {204, {}, {}};
      return {409, "another packet with the same timestamp is stored", {}};
    }
    stored->second = std::move(*packet);
  } else {
    packets_.emplace(z32, std::move(*packet));
  }
  return {204, {}, {}};
}

HttpAnswer PacketStore::get(std::string_view path) const {
  const auto key = key_of(path);
  if (!key) return {400, "the last path segment is not a z-base-32 public key", {}};
  const auto stored = packets_.find(key->to_z32());
  if (stored == packets_.end()) return {404, "no packet stored for this key", {}};
  const auto payload = stored->second.relay_payload();
  return {200, {}, {payload.begin(), payload.end()}};
}

std::optional<std::vector<std::uint8_t>> PacketStore::answer_dns(std::span<const std::uint8_t> query,
                                                                 Transport transport) const {
  auto decoded = wire::decode(query);
  // Undecodable bytes, responses, and queries with zero or several questions get no reply at all.
  if (!decoded || (decoded->flags & wire::kFlagResponse) != 0 || decoded->questions.size() != 1) {
    return std::nullopt;
  }
  const auto& question = decoded->questions.front();
  wire::Message answer;
  answer.id = decoded->id;
  // 0x7800 keeps the query's opcode bits (11 to 14) and RD is copied; every other bit, the rcode
  // among them, starts cleared.
  answer.flags = static_cast<std::uint16_t>(wire::kFlagResponse | (decoded->flags & 0x7800) |
                                            (decoded->flags & kFlagRecursionDesired));
  answer.questions.push_back(question);

  std::size_t udp_limit = kClassicUdpLimit;
  for (const auto& extra : decoded->additionals) {
    if (extra.type != kTypeOpt) continue;
    // An OPT record's class field carries the client's UDP size. Example: 1232 stays 1232, 100 is
    // raised to 512, and 65535 is lowered to 4096.
    udp_limit = std::clamp<std::size_t>(extra.klass, kClassicUdpLimit, 4096);
    // Echo the option so the client knows its size was heard.
    wire::Record opt;
    opt.type = kTypeOpt;
    opt.klass = 4096;
    answer.additionals.push_back(opt);
  }

  const auto opcode = (decoded->flags >> 11) & 0xF;
  const auto& name = question.name;
  // Compares the name's last origin_.size() labels with the origin's, ignoring letter case; the
  // size check first keeps end() minus that size inside the name.
  const bool under_origin =
      name.size() >= origin_.size() &&
      std::equal(origin_.begin(), origin_.end(), name.end() - static_cast<std::ptrdiff_t>(origin_.size()),
                 [](const std::string& a, const std::string& b) { return same_label(a, b); });
  if (opcode != 0) {
    answer.flags |= kRcodeNotImplemented;
  } else if (!under_origin) {
    answer.flags |= kRcodeRefused;
  } else {
    answer.flags |= kFlagAuthoritative;
    const SignedPacket* packet = nullptr;
    // Only names with exactly two labels before the origin match: the record label, then the key,
    // which is lowercased before the lookup.
    if (name.size() == origin_.size() + 2 && same_label(name[0], address_lookup::kRecordLabel)) {
      const auto stored = packets_.find(lower(name[1]));
      if (stored != packets_.end()) packet = &stored->second;
    }
    if (!packet) {
      answer.flags |= kRcodeNxDomain;
    } else if (question.type == wire::kTypeTxt || question.type == kTypeAny) {
      const auto relative = address_lookup::relative_record_name(packet->public_key());
      for (const auto& record : packet->decoded_message().answers) {
        // Only TXT records named with the key's relative record name are served, each renamed to
        // the name as asked, in the query's letter case.
        if (record.type != wire::kTypeTxt || !same_label(wire::name_to_text(record.name), relative)) continue;
        auto served = record;
        served.name = name;
        answer.answers.push_back(std::move(served));
      }
    }
  }

  auto bytes = wire::encode(answer);
  if (!bytes) return std::nullopt;
  // TCP answers are never cut. After the cut, the question and any OPT echo remain, with TC set.
  if (transport == Transport::Udp && bytes->size() > udp_limit) {
    answer.answers.clear();
    answer.flags |= kFlagTruncated;
    bytes = wire::encode(answer);
    if (!bytes) return std::nullopt;
  }
  return std::move(*bytes);
}

}  // namespace varn::pkarr_relay
