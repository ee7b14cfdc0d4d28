/*
 * Builds and parses WebSocket frames for the relay connection. The writing side sizes a header,
 * appends it, masks payloads and assembles whole data or close frames, always as single final
 * frames. WsReader::next parses one frame from the front of the caller's bytes, unmasks it in
 * place and checks it. It then hands out an event that views either the caller's buffer or, for a
 * fragmented message, the reassembled copy kept in message_. Each Step reports the bytes consumed
 * or an error, and a Step that consumes nothing without an error means more bytes are needed.
 */
#include "varn-relay/src/protos/ws_framing.hpp"

#include <algorithm>
#include <cstring>

namespace varn::relay {

namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0F;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7F;
// A 7-bit length of 126 or 127 announces a 2- or 8-byte big-endian extended length.
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kMaxControlPayload = 125;
constexpr std::size_t kMaskBytes = 4;

// Bit 3 of the opcode marks the control frames Close, Ping and Pong.
bool is_control(std::uint8_t opcode) { return (opcode & 0x08) != 0; }

bool known_opcode(std::uint8_t opcode) {
  // A value matching no enumerator falls through to false, so only the six listed opcodes are
  // accepted.
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::Continuation:
    case WsOpcode::Text:
    case WsOpcode::Binary:
    case WsOpcode::Close:
    case WsOpcode::Ping:
    case WsOpcode::Pong: return true;
  }
  return false;
}

// Codes a peer may send in a close frame.
bool valid_close_code(std::uint16_t code) {
  // Codes below 1000, 1004 to 1006, 1015 to 2999 and 5000 up are refused.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

}  // namespace

std::size_t ws_header_size(std::size_t payload, bool masked) {
  const std::size_t mask = masked ? kMaskBytes : 0;
  // For example, a 200-byte payload gives 4 bytes unmasked, and a 70000-byte payload gives 14
  // bytes when masked.
  if (payload < kLength16) return 2 + mask;
  if (payload <= 0xFFFF) return 4 + mask;
  return 10 + mask;
}

void append_ws_header(std::vector<std::uint8_t>& out, WsOpcode opcode, std::size_t payload,
                      const std::optional<WsMask>& mask) {
  // FIN is always set and the reserved bits are always zero.
  out.push_back(static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode)));
  const std::uint8_t mask_bit = mask ? kMaskBit : 0;
  if (payload < kLength16) {
    out.push_back(static_cast<std::uint8_t>(mask_bit | payload));
  } else if (payload <= 0xFFFF) {
    out.push_back(mask_bit | kLength16);
    out.push_back(static_cast<std::uint8_t>(payload >> 8));
    out.push_back(static_cast<std::uint8_t>(payload));
  } else {
    out.push_back(mask_bit | kLength64);
    // The 64-bit length goes most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(payload) >> shift));
    }
  }
  if (mask) out.insert(out.end(), mask->begin(), mask->end());
}

void apply_ws_mask(std::span<std::uint8_t> payload, const WsMask& mask) {
  // Eight bytes at a time: every word starts at a multiple of the mask's
  // length, so it takes the mask twice over.
  std::array<std::uint8_t, 8> twice{};
  for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = mask[i % kMaskBytes];
  std::uint64_t word_mask = 0;
  // Mask and payload words are both loaded with memcpy, so byte order cancels out and no alignment
  // is assumed.
  std::memcpy(&word_mask, twice.data(), sizeof word_mask);
  std::size_t i = 0;
  for (; i + sizeof word_mask <= payload.size(); i += sizeof word_mask) {
    std::uint64_t word = 0;
    std::memcpy(&word, payload.data() + i, sizeof word);
    word ^= word_mask;
    std::memcpy(payload.data() + i, &word, sizeof word);
  }
  // The last fewer-than-eight bytes go one at a time, keeping the mask phase by index.
  for (; i < payload.size(); ++i) payload[i] ^= mask[i % kMaskBytes];
}

std::vector<std::uint8_t> ws_frame(WsOpcode opcode, std::span<const std::uint8_t> payload,
                                   const std::optional<WsMask>& mask) {
  std::vector<std::uint8_t> out;
  // Reserving the exact size keeps the frame to a single allocation.
  out.reserve(ws_header_size(payload.size(), mask.has_value()) + payload.size());
  append_ws_header(out, opcode, payload.size(), mask);
  const std::size_t start = out.size();
  out.insert(out.end(), payload.begin(), payload.end());
  // Only the copy in out is masked, so the caller's payload stays unchanged.
  if (mask) apply_ws_mask(std::span(out).subspan(start), *mask);
  return out;
}

std::vector<std::uint8_t> ws_close_frame(std::optional<std::uint16_t> code,
                                         const std::optional<WsMask>& mask) {
  std::vector<std::uint8_t> payload;
  // Without a code the close payload is empty; code 1000 becomes the bytes 0x03 0xE8.
  if (code) {
    payload.push_back(static_cast<std::uint8_t>(*code >> 8));
    payload.push_back(static_cast<std::uint8_t>(*code));
  }
  return ws_frame(WsOpcode::Close, payload, mask);
}

std::string_view to_string(WsReadError error) {
  switch (error) {
    case WsReadError::Unmasked: return "unmasked frame from a client";
    case WsReadError::Masked: return "masked frame from a server";
    case WsReadError::ReservedBits: return "reserved bits set without an extension";
    case WsReadError::UnknownOpcode: return "unknown opcode";
    case WsReadError::BadControlFrame: return "fragmented or oversized control frame";
    case WsReadError::BadContinuation: return "continuation out of a fragmented message";
    case WsReadError::BadClose: return "malformed close frame";
    case WsReadError::TooBig: return "message too big";
  }
  return "unknown WebSocket error";
}

std::uint16_t close_code_for(WsReadError error) {
  return error == WsReadError::TooBig ? kWsCloseTooBig : kWsCloseProtocolError;
}

WsReader::Step WsReader::next(std::span<std::uint8_t> data, WsEvent& event, bool& have_event) {
  // A reassembled message was handed out before this call: its room goes.
  if (!fragmented_ && message_.capacity() != 0) message_ = {};
  // An empty Step consumes nothing and reports no error, so the caller reads more bytes and calls
  // again.
  if (data.size() < 2) return {};
  const std::uint8_t first = data[0];
  const std::uint8_t second = data[1];
  const std::uint8_t opcode = first & kOpcodeBits;
  const bool fin = (first & kFin) != 0;
  if ((first & kReservedBits) != 0) return {0, WsReadError::ReservedBits};
  if (!known_opcode(opcode)) return {0, WsReadError::UnknownOpcode};
  const bool masked = (second & kMaskBit) != 0;
  // masked_ is the mask bit every frame must carry, and a mismatch is named after the side that
  // sent it.
  if (masked != masked_) return {0, masked_ ? WsReadError::Unmasked : WsReadError::Masked};

  std::size_t header = 2;
  std::uint64_t length = second & kLengthBits;
  if (length == kLength16) {
    if (data.size() < 4) return {};
    // For example, 0x01 0x00 after 126 gives a length of 256.
    length = (std::uint64_t{data[2]} << 8) | data[3];
    header = 4;
  } else if (length == kLength64) {
    if (data.size() < 10) return {};
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | data[i];
    header = 10;
  }
  const bool control = is_control(opcode);
  if (control && (!fin || length > kMaxControlPayload)) return {0, WsReadError::BadControlFrame};
  if (!control) {
    const auto op = static_cast<WsOpcode>(opcode);
    // A continuation frame needs a message in progress, and a new data frame may not start while
    // one is being reassembled.
    if ((op == WsOpcode::Continuation) != fragmented_.has_value()) {
      return {0, WsReadError::BadContinuation};
    }
    // Judged on the header, before the bytes arrive: the caller never holds
    // more than a message's worth.
    const std::size_t so_far = fragmented_ ? message_.size() : 0;
    // Subtracting instead of adding keeps a huge 64-bit length from overflowing: with a limit of
    // 1000 and 900 bytes held, a 200-byte fragment is TooBig.
    if (length > max_message_ - so_far) return {0, WsReadError::TooBig};
  }
  if (masked) header += kMaskBytes;
  // The size test comes first, so the subtraction cannot wrap.
  if (data.size() < header || data.size() - header < length) return {};

  const std::span<std::uint8_t> payload = data.subspan(header, static_cast<std::size_t>(length));
  if (masked) {
    WsMask mask{};
    std::copy_n(data.data() + header - kMaskBytes, kMaskBytes, mask.begin());
    // Unmasking in place means that event payloads always view plain bytes inside the caller's
    // buffer.
    apply_ws_mask(payload, mask);
  }
  // The bytes consumed: for a masked 5-byte Ping, 2 + 4 + 5 = 11.
  const Step step{header + payload.size(), std::nullopt};

  const auto op = static_cast<WsOpcode>(opcode);
  if (control) {
    // A control frame between fragments is handed out without touching message_ or fragmented_.
    event = {op, payload, std::nullopt};
    if (op == WsOpcode::Close && !payload.empty()) {
      // An empty Close payload carries no code, but a single byte cannot hold one.
      if (payload.size() < 2) return {0, WsReadError::BadClose};
      const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
      if (!valid_close_code(code)) return {0, WsReadError::BadClose};
      event.close_code = code;
    }
    have_event = true;
    return step;
  }
  if (op != WsOpcode::Continuation && fin) {
    // The common case: a whole message in one frame, handed out in place.
    event = {op, payload, std::nullopt};
    have_event = true;
    return step;
  }
  if (op != WsOpcode::Continuation) {
    // The first fragment's opcode is kept, because the final event reports it instead of
    // Continuation.
    fragmented_ = op;
    message_.clear();
  }
  message_.insert(message_.end(), payload.begin(), payload.end());
  if (fin) {
    // This view points into message_, which stays until the next call releases it.
    event = {*fragmented_, message_, std::nullopt};
    fragmented_.reset();
    have_event = true;
  }
  return step;
}

}  // namespace varn::relay
