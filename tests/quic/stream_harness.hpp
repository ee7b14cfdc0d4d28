// A client and a server StreamMap joined by hand-carried packets, for stream
// tests: packets are filled the way a connection fills them (control frames,
// then STREAM frames), really encoded and decoded, and their fate (delivery,
// acknowledgment, loss) is up to the test.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "quic/frame_codec.hpp"
#include "quic/streams/stream_map.hpp"
#include "quic/transport_parameters.hpp"

namespace varn::quic::test {

using SentRecord = std::variant<SentStreamData, StreamControlFrame>;

struct Packet {
  std::vector<std::uint8_t> bytes;
  std::vector<SentRecord> records;
  bool empty() const { return records.empty(); }
};

inline PeerStreamLimits limits_of(const StreamMap& map) {
  TransportParameters tp;
  map.fill_transport_parameters(tp);
  return PeerStreamLimits::from(tp);
}

// Fills one packet of at most `size` bytes from `from`.
inline Packet build_packet(StreamMap& from, std::size_t size, Instant now = Instant(),
                           Duration rtt = Duration::zero()) {
  Packet p;
  p.bytes.resize(size);
  WireWriter out(p.bytes);
  while (auto f = from.next_control_frame(out.remaining(), now, rtt)) {
    if (!encode_frame(out, to_frame(*f))) break;
    p.records.emplace_back(*f);
  }
  while (auto f = from.next_stream_frame(out.remaining())) {
    if (!f->encode(out)) break;
    p.records.emplace_back(f->record());
  }
  p.bytes.resize(out.position());
  return p;
}

// Decodes the packet's frames and hands them to `to`.
inline Result<void, TransportError> deliver(StreamMap& to, const Packet& p) {
  WireReader in(p.bytes);
  while (!in.empty()) {
    VARN_TRY(frame, decode_frame(in));
    VARN_TRY(handled, to.on_frame(frame));
    if (!handled) return TransportError(TransportErrorCode::InternalError, "unexpected frame");
  }
  return {};
}

inline void ack(StreamMap& from, const Packet& p) {
  for (const SentRecord& r : p.records) std::visit([&](const auto& x) { from.on_acked(x); }, r);
}

inline void lose(StreamMap& from, const Packet& p) {
  for (const SentRecord& r : p.records) std::visit([&](const auto& x) { from.on_lost(x); }, r);
}

// Both maps, each knowing the other's limits.
struct StreamPair {
  explicit StreamPair(StreamConfig client_config = {}, StreamConfig server_config = {})
      : client(Role::Client, client_config), server(Role::Server, server_config) {
    client.set_peer_limits(limits_of(server));
    server.set_peer_limits(limits_of(client));
  }
  StreamMap client;
  StreamMap server;

  // Sends packets from `from` to `to`, acknowledging each at once, until
  // nothing is left to send; returns how many packets went.
  int flush(StreamMap& from, StreamMap& to, std::size_t size = 1200) {
    int n = 0;
    for (;;) {
      Packet p = build_packet(from, size);
      if (p.empty()) return n;
      if (!deliver(to, p)) return -1;
      ack(from, p);
      ++n;
    }
  }
  // Flushes both ways until both are quiet.
  void settle() {
    while (flush(client, server) + flush(server, client) > 0) {
    }
  }
};

inline std::vector<StreamEvent> drain_events(StreamMap& map) {
  std::vector<StreamEvent> out;
  while (auto e = map.poll_event()) out.push_back(*e);
  return out;
}

inline std::string read_all(StreamMap& map, std::uint64_t id, bool* fin = nullptr) {
  std::string out;
  std::uint8_t buf[4096];
  for (;;) {
    auto r = map.read(id, buf);
    if (!r) break;
    out.append(reinterpret_cast<const char*>(buf), r->bytes);
    if (fin) *fin = r->fin;
    if (r->bytes == 0 || r->fin) break;
  }
  return out;
}

inline ByteSpan as_bytes(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

}  // namespace varn::quic::test
