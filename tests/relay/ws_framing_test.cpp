// WebSocket framing for both ends of a relay connection: the frames each end
// writes, and the reader of the other end's frames, fed whole or in pieces of
// any size, with the errors that end a connection.
#include "varn-relay/src/protos/ws_framing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varn::relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Above the 66000-byte payload that the frame-kind check sends whole, so only the cases built to
// exceed the limit are refused as too big.
constexpr std::size_t kMaxMessage = 70000;

// One frame with the given first byte's bits, masked as a client's or not as
// a server's.
Bytes client_frame(std::uint8_t first_byte, const Bytes& payload, bool masked = true) {
  const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  Bytes out = {first_byte};
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Under 126 the length fits the 7-bit field; up to 65535 it takes marker 126 plus two big-endian
  // bytes; anything larger takes marker 127 plus eight. A 300-byte payload gives 126, 0x01, 0x2c.
  if (payload.size() < 126) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(payload.size()));
  } else {
    out.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload.size()) >> shift));
    }
  }
  // The masking key follows the length, and each payload byte is XORed with key byte i % 4.
  if (masked) out.insert(out.end(), mask, mask + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(masked ? static_cast<std::uint8_t>(payload[i] ^ mask[i % 4]) : payload[i]);
  }
  return out;
}

// FIN bit of the first byte; leaving it off makes a frame a non-final fragment.
constexpr std::uint8_t kFin = 0x80;

// Bytes counting up from seed and wrapping at 256, so a misplaced or reordered byte makes payloads
// differ.
Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i);
  return out;
}

// One event as the test records it, with the payload copied into a vector of its own so recorded
// events compare by value with the defaulted ==.
struct Seen {
  WsOpcode opcode;
  Bytes payload;
  std::optional<std::uint16_t> close_code;
  bool operator==(const Seen&) const = default;
};

// Feeds `wire` in pieces of `piece` bytes as a session does: the bytes a call
// leaves unread are offered again with the next piece behind them.
std::vector<Seen> feed(const Bytes& wire, std::size_t piece, std::optional<WsReadError>& error,
                       WsRole reader_role = WsRole::Server) {
  WsReader reader(reader_role, kMaxMessage);
  std::vector<Seen> seen;
  Bytes kept;
  // The loop stops at the first error, so nothing after a refused frame is fed.
  for (std::size_t at = 0; at < wire.size() && !error; at += piece) {
    kept.insert(kept.end(), wire.begin() + static_cast<std::ptrdiff_t>(at),
                wire.begin() + static_cast<std::ptrdiff_t>(std::min(wire.size(), at + piece)));
    const auto result = reader.read(kept, [&](const WsEvent& event) {
      seen.push_back({event.opcode, Bytes(event.payload.begin(), event.payload.end()), event.close_code});
      return true;
    });
    error = result.error;
    // Only the consumed prefix is dropped; a partial frame stays in kept and is read again once
    // the next piece is appended.
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(result.consumed));
  }
  return seen;
}

// Every kind of frame the other end of `reader_role` may send, and what the
// reader must hand out for them.
void check_every_frame_kind(WsRole reader_role) {
  // A server reads a client's frames, which are masked; a client reads a server's, which are not.
  const bool masked = reader_role == WsRole::Server;
  const auto frame = [masked](std::uint8_t first_byte, const Bytes& payload) {
    return client_frame(first_byte, payload, masked);
  };
  const Bytes small = filled(40, 1);
  const Bytes medium = filled(300, 2);
  const Bytes large = filled(66000, 3);
  Bytes wire;
  const auto append = [&](const Bytes& bytes) { wire.insert(wire.end(), bytes.begin(), bytes.end()); };
  append(frame(kFin | 0x2, small));
  append(frame(kFin | 0x2, {}));
  append(frame(kFin | 0x2, medium));
  // A message in three fragments with a ping between them.
  append(frame(0x2, Bytes(medium.begin(), medium.begin() + 100)));
  append(frame(kFin | 0x9, {9, 9}));
  append(frame(0x0, Bytes(medium.begin() + 100, medium.begin() + 250)));
  append(frame(kFin | 0x0, Bytes(medium.begin() + 250, medium.end())));
  append(frame(kFin | 0x2, large));
  append(frame(kFin | 0x1, {'h', 'i'}));
  append(frame(kFin | 0xA, {}));
  // A close body starts with the two-byte big-endian code, here 1000, followed by the reason.
  append(frame(kFin | 0x8, {0x03, 0xe8, 'b', 'y', 'e'}));
  const std::vector<Seen> expected = {
      {WsOpcode::Binary, small, std::nullopt},
      {WsOpcode::Binary, {}, std::nullopt},
      {WsOpcode::Binary, medium, std::nullopt},
      {WsOpcode::Ping, {9, 9}, std::nullopt},
      {WsOpcode::Binary, medium, std::nullopt},
      {WsOpcode::Binary, large, std::nullopt},
      {WsOpcode::Text, {'h', 'i'}, std::nullopt},
      {WsOpcode::Pong, {}, std::nullopt},
      {WsOpcode::Close, {0x03, 0xe8, 'b', 'y', 'e'}, std::uint16_t{1000}},
  };
  // Pieces of 1, 2 and 7 bytes split headers and length fields at every offset, 65536 cuts through
  // the 66000-byte payload, and the whole wire reads in one call.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000},
                                  std::size_t{65536}, wire.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    std::optional<WsReadError> error;
    const auto seen = feed(wire, piece, error, reader_role);
    EXPECT_FALSE(error);
    EXPECT_EQ(seen, expected);
  }
}

TEST(WsReader, HandsOutEveryMessageAndControlFrameInOrderWhateverThePieces) {
  {
    SCOPED_TRACE("a server reading a client");
    check_every_frame_kind(WsRole::Server);
  }
  {
    SCOPED_TRACE("a client reading a server");
    check_every_frame_kind(WsRole::Client);
  }
}

TEST(WsReader, StopsAfterTheEventItIsToldToAndLeavesTheRestUnread) {
  const Bytes first = client_frame(kFin | 0x2, {1, 2, 3});
  Bytes wire = first;
  const Bytes second = client_frame(kFin | 0x2, {4, 5});
  wire.insert(wire.end(), second.begin(), second.end());
  WsReader reader(WsRole::Server, kMaxMessage);
  std::vector<Bytes> seen;
  const auto once = [&](const WsEvent& event) {
    seen.emplace_back(event.payload.begin(), event.payload.end());
    // Returning false makes read stop after this event, so consumed covers exactly the first frame
    // and the second is read only in the next call.
    return false;
  };
  auto result = reader.read(wire, once);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.consumed, first.size());
  Bytes rest(wire.begin() + static_cast<std::ptrdiff_t>(result.consumed), wire.end());
  result = reader.read(rest, once);
  EXPECT_EQ(result.consumed, second.size());
  EXPECT_EQ(seen, (std::vector<Bytes>{{1, 2, 3}, {4, 5}}));
}

TEST(WsReader, RefusesFramesThatBreakTheRules) {
  struct Case {
    std::string name;
    Bytes wire;
    WsReadError error;
    // The events before the error.
    std::size_t events_before = 0;
    WsRole reader_role = WsRole::Server;
  };
  const auto cat = [](std::vector<Bytes> frames) {
    Bytes out;
    for (const auto& frame : frames) out.insert(out.end(), frame.begin(), frame.end());
    return out;
  };
  // Announces more than the limit: refused on the header alone.
  Bytes too_big_header = client_frame(kFin | 0x2, Bytes(kMaxMessage + 1, 0));
  // Two header bytes, eight length bytes and four key bytes make 14. Only the header is fed, so
  // the reader must refuse on the announced length before any payload arrives.
  too_big_header.resize(14);
  // 0x40 is the first reserved bit, opcode 3 is reserved, and control frames must be final and
  // carry at most 125 bytes. A one-byte close body cannot hold a code, and 0x03ed is 1005, a code
  // not allowed on the wire. In the last case the complete one-byte message is handed out first;
  // then fragments of kMaxMessage - 10 and 11 bytes total one byte over the limit.
  const std::vector<Case> cases = {
      {"unmasked from a client", client_frame(kFin | 0x2, {1}, false), WsReadError::Unmasked},
      {"masked from a server", client_frame(kFin | 0x2, {1}, true), WsReadError::Masked, 0, WsRole::Client},
      {"reserved bit", client_frame(kFin | 0x40 | 0x2, {1}), WsReadError::ReservedBits},
      {"unknown opcode", client_frame(kFin | 0x3, {1}), WsReadError::UnknownOpcode},
      {"fragmented ping", client_frame(0x9, {1}), WsReadError::BadControlFrame},
      {"ping of 126 bytes", client_frame(kFin | 0x9, Bytes(126, 0)), WsReadError::BadControlFrame},
      {"continuation first", client_frame(kFin | 0x0, {1}), WsReadError::BadContinuation},
      {"new message inside a fragmented one",
       cat({client_frame(0x2, {1}), client_frame(kFin | 0x2, {2})}), WsReadError::BadContinuation},
      {"close with one byte", client_frame(kFin | 0x8, {3}), WsReadError::BadClose},
      {"close with a reserved code", client_frame(kFin | 0x8, {0x03, 0xed}), WsReadError::BadClose},
      {"too big in one frame", too_big_header, WsReadError::TooBig},
      {"too big over fragments",
       cat({client_frame(kFin | 0x2, {7}), client_frame(0x2, Bytes(kMaxMessage - 10, 0)),
            client_frame(kFin | 0x0, Bytes(11, 0))}),
       WsReadError::TooBig, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is fed a byte at a time and whole, so the refusal must not depend on whether the
    // header arrives split.
    for (const std::size_t piece : {std::size_t{1}, c.wire.size()}) {
      std::optional<WsReadError> error;
      const auto seen = feed(c.wire, piece, error, c.reader_role);
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(seen.size(), c.events_before);
    }
  }
  // Too big closes with its own code, while an unmasked frame closes as a protocol error.
  EXPECT_EQ(close_code_for(WsReadError::TooBig), kWsCloseTooBig);
  EXPECT_EQ(close_code_for(WsReadError::Unmasked), kWsCloseProtocolError);
}

// Masking works a word at a time: every length around the word size, at an
// odd offset, gives what the byte-by-byte rule of the protocol gives, and
// masking twice restores the payload.
TEST(WsFraming, MaskingMatchesTheBytewiseRuleAtEveryLengthAndOffset) {
  const WsMask mask = {0xa1, 0x52, 0x03, 0xf4};
  // Offsets 0 to 2 start the span off word alignment, and sizes up to 34 cover every remainder
  // around 4- and 8-byte words. The expected bytes come from the per-byte rule: byte i XOR key
  // byte i % 4.
  for (std::size_t offset = 0; offset < 3; ++offset) {
    for (std::size_t size = 0; size <= 34; ++size) {
      SCOPED_TRACE(std::to_string(offset) + "+" + std::to_string(size));
      Bytes buffer = filled(offset + size, 3);
      const Bytes original = buffer;
      Bytes expected = buffer;
      for (std::size_t i = 0; i < size; ++i) expected[offset + i] ^= mask[i % 4];
      apply_ws_mask(std::span(buffer).subspan(offset), mask);
      EXPECT_EQ(buffer, expected);
      // XOR is its own inverse, so a second pass with the same key must give back the original.
      apply_ws_mask(std::span(buffer).subspan(offset), mask);
      EXPECT_EQ(buffer, original);
    }
  }
}

TEST(WsFraming, FramesAreFinalWithTheShortestLengthAndClientsMaskThem) {
  struct Case {
    std::size_t payload;
    Bytes header;
  };
  // Header sizes at each boundary: 0 and 125 fit the 7-bit field, 126 and 65535 need the 16-bit
  // form, and 65536 needs the 64-bit form. 0x82 is FIN plus binary with no mask bit, since no key
  // is given.
  const std::vector<Case> cases = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const Bytes payload = filled(c.payload, 5);
    const Bytes frame = ws_frame(WsOpcode::Binary, payload);
    EXPECT_EQ(ws_header_size(c.payload), c.header.size());
    ASSERT_EQ(frame.size(), c.header.size() + c.payload);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(c.header.size())), c.header);
    EXPECT_EQ(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(c.header.size()), frame.end()), payload);
  }
  // 0x88 is FIN plus close; the code is two big-endian bytes, 0x03f0 being 1008, and no code
  // leaves the body empty.
  EXPECT_EQ(ws_close_frame(kWsClosePolicyViolation), (Bytes{0x88, 2, 0x03, 0xf0}));
  EXPECT_EQ(ws_close_frame(std::nullopt), (Bytes{0x88, 0}));

  // A client's frame: the mask bit, the key, the payload masked with it; a
  // server reads it back whatever the length field's size.
  const WsMask mask = {0x11, 0x22, 0x33, 0x44};
  for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{300}, std::size_t{66000}}) {
    SCOPED_TRACE(size);
    const Bytes payload = filled(size, 9);
    Bytes frame = ws_frame(WsOpcode::Binary, payload, mask);
    // With a key the header grows by four bytes, which sit at its end, right before the masked
    // payload.
    const std::size_t header = ws_header_size(size, true);
    ASSERT_EQ(frame.size(), header + size);
    EXPECT_EQ(frame[1] & 0x80, 0x80);
    EXPECT_EQ(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(header) - 4,
                    frame.begin() + static_cast<std::ptrdiff_t>(header)),
              Bytes(mask.begin(), mask.end()));
    // The empty payload has nothing to mask, so only the others are checked to differ from the
    // plaintext.
    if (size > 4) {
      EXPECT_NE(Bytes(frame.begin() + static_cast<std::ptrdiff_t>(header), frame.end()), payload);
    }
    // A server reader undoes the mask, checking the round trip across the 7-, 16- and 64-bit
    // length forms.
    WsReader reader(WsRole::Server, kMaxMessage);
    Bytes got;
    const auto result = reader.read(frame, [&](const WsEvent& event) {
      got.assign(event.payload.begin(), event.payload.end());
      return true;
    });
    EXPECT_EQ(result.consumed, frame.size());
    EXPECT_EQ(got, payload);
  }
}

}  // namespace
}  // namespace varn::relay
