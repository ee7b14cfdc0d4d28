// Feeds arbitrary datagrams to the QUIC wire layer: routing fields, the
// coalesced-packet splitter, header and packet protection removal, and the
// frame decoder. Nothing may crash or read out of bounds, every decoded frame
// must re-encode to at most the bytes it came from and decode back to itself,
// and a frame already in its shortest form must re-encode to the same bytes.
#include "quic/frame_codec.hpp"
#include "quic/packet_header.hpp"
#include "quic/packet_protection.hpp"
#include "quic/stateless_reset.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace varn::quic;

void check(bool condition) {
  if (!condition) std::abort();
}

void decode_and_reencode(ByteSpan payload, std::optional<PacketType> packet_type) {
  WireReader in(payload);
  while (!in.empty()) {
    const std::size_t start = in.position();
    auto frame = decode_frame(in);
    if (!frame) return;
    const std::size_t consumed = in.position() - start;
    check(consumed > 0);
    if (packet_type) (void)check_frame_allowed(frame_type_of(*frame), *packet_type);

    const std::size_t size = encoded_size(*frame);
    check(size <= consumed);
    std::vector<std::uint8_t> buf(size);
    WireWriter out(buf);
    auto written = encode_frame(out, *frame);
    check(written.has_value() && *written == size);

    WireReader again(buf);
    auto redecoded = decode_frame(again);
    check(redecoded.has_value() && again.empty() && *redecoded == *frame);
    if (size == consumed) check(std::memcmp(buf.data(), payload.data() + start, size) == 0);
  }
}

InitialProtection& initial_keys() {
  static const std::uint8_t kDcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  static InitialProtection keys = *make_initial_protection(kDcid, Role::Server);
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the receiver's settings; the rest is the datagram.
  const ParseOptions options{.short_dcid_length = static_cast<std::size_t>(data[0] % 21),
                             .accept_zero_fixed_bit = (data[0] & 0x80) != 0};
  const ByteSpan datagram(data + 1, size - 1);

  if (auto invariant = parse_invariant_header(datagram, options.short_dcid_length)) {
    check(invariant->dcid.data() >= datagram.data());
    check(invariant->scid.data() + invariant->scid.size() <= datagram.data() + datagram.size());
  }
  (void)stateless_reset_token_of(datagram);

  CoalescedPackets packets(datagram, options);
  std::size_t covered = 0;
  while (auto view = packets.next()) {
    check(view->size() > 0);
    check(view->datagram_offset >= covered);
    check(view->datagram_offset + view->size() <= datagram.size());
    covered = view->datagram_offset + view->size();
    if (!has_packet_number(view->type)) continue;
    check(view->pn_offset < view->size());

    // As if the payload were already decrypted.
    decode_and_reencode(view->packet.subspan(view->pn_offset), view->type);

    if (view->type == PacketType::Initial) {
      std::vector<std::uint8_t> packet(view->packet.begin(), view->packet.end());
      if (auto opened = open_packet(initial_keys().receive, packet, view->pn_offset, std::nullopt)) {
        check(opened->header_size + opened->payload.size() + kAeadTagSize == packet.size());
        decode_and_reencode(opened->payload, PacketType::Initial);
      }
    }
  }
  decode_and_reencode(datagram, std::nullopt);
  return 0;
}
