// WebSocket framing (RFC 6455) after the upgrade, for both ends of a relay
// connection: the frames each end writes, and a reader for the frames the
// other end sends.
//
// Each end writes whole, final frames, so that a frame of the relay protocol
// is one WebSocket message and many of them can leave in one write; a client
// masks its frames, a server does not. The reader takes the bytes of a
// connection in chunks of any size and hands
// out each complete message or control frame in order; a message split into
// fragments comes out whole. It keeps only a message being reassembled from
// fragments between calls: the bytes of a frame not yet complete stay with
// the caller, who offers them again with more behind them.
//
// What the other end must keep to (and the reader's error when it does not):
// a client's frames masked (Unmasked), a server's not (Masked), no reserved bits since no extension is
// negotiated (ReservedBits), known opcodes (UnknownOpcode), control frames
// unfragmented and at most 125 bytes (BadControlFrame), continuations only
// inside a fragmented message and no new message inside one (BadContinuation),
// a close payload of none, or a valid code and reason (BadClose), and
// messages no longer than the limit (TooBig). After an error the reader's
// state is unspecified: the caller closes the connection with
// `close_code_for(error)`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace varn::relay {

enum class WsOpcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The end a reader or writer works for.
enum class WsRole { Client, Server };

// The key a client masks one frame's payload with.
using WsMask = std::array<std::uint8_t, 4>;

// The close codes sent.
inline constexpr std::uint16_t kWsCloseNormal = 1000;
inline constexpr std::uint16_t kWsCloseProtocolError = 1002;
inline constexpr std::uint16_t kWsClosePolicyViolation = 1008;
inline constexpr std::uint16_t kWsCloseTooBig = 1009;

// The bytes of the header of a frame with `payload` bytes, the mask key
// included when `masked`.
std::size_t ws_header_size(std::size_t payload, bool masked = false);
// Appends the header of one final frame, masked with `mask` when given: the
// payload that follows must then be masked with it (`apply_ws_mask`).
void append_ws_header(std::vector<std::uint8_t>& out, WsOpcode opcode, std::size_t payload,
                      const std::optional<WsMask>& mask = std::nullopt);
// Masks or unmasks `payload` in place.
void apply_ws_mask(std::span<std::uint8_t> payload, const WsMask& mask);
// One final frame, masked when `mask` is given. Control frames: `payload`
// at most 125 bytes.
std::vector<std::uint8_t> ws_frame(WsOpcode opcode, std::span<const std::uint8_t> payload,
                                   const std::optional<WsMask>& mask = std::nullopt);
// A close frame with `code` (none when nullopt) and no reason.
std::vector<std::uint8_t> ws_close_frame(std::optional<std::uint16_t> code,
                                         const std::optional<WsMask>& mask = std::nullopt);

enum class WsReadError {
  Unmasked,
  Masked,
  ReservedBits,
  UnknownOpcode,
  BadControlFrame,
  BadContinuation,
  BadClose,
  TooBig,
};

std::string_view to_string(WsReadError error);
std::uint16_t close_code_for(WsReadError error);

// A whole message (Text or Binary) or a control frame (Close, Ping, Pong).
// `payload` is unmasked and valid until the next call to `read` or until the
// bytes given to it change.
struct WsEvent {
  WsOpcode opcode;
  std::span<const std::uint8_t> payload;
  // For Close: the code, when the payload has one.
  std::optional<std::uint16_t> close_code;
};

struct WsReadResult {
  // Bytes of `data` used: whole frames, up to the error when there is one.
  std::size_t consumed = 0;
  std::optional<WsReadError> error;
};

class WsReader {
 public:
  // Reads what the other end of `own` sends.
  WsReader(WsRole own, std::size_t max_message_bytes)
      : masked_(own == WsRole::Server), max_message_(max_message_bytes) {}

  // Reads the whole frames at the front of `data`, unmasking them in place,
  // and calls `on_event(const WsEvent&)` for each message or control frame
  // completed; `on_event` returns false to stop after that one (the frames
  // behind it stay unread). Stops too at a frame not yet complete.
  template <class OnEvent>
  WsReadResult read(std::span<std::uint8_t> data, OnEvent&& on_event) {
    WsReadResult result;
    for (;;) {
      WsEvent event{};
      bool have_event = false;
      const Step step = next(data.subspan(result.consumed), event, have_event);
      if (step.error) {
        result.error = step.error;
        return result;
      }
      if (step.consumed == 0) return result;
      result.consumed += step.consumed;
      if (have_event && !on_event(static_cast<const WsEvent&>(event))) return result;
    }
  }

  // Whether a fragmented message is half read.
  bool in_message() const { return fragmented_.has_value(); }

 private:
  struct Step {
    std::size_t consumed = 0;
    std::optional<WsReadError> error;
  };
  // Reads one frame at the front of `data`: consumed 0 when it is not all
  // there. Sets `event` when the frame completes something.
  Step next(std::span<std::uint8_t> data, WsEvent& event, bool& have_event);

  // Whether the other end masks its frames.
  bool masked_;
  std::size_t max_message_;
  // The opcode of a fragmented message being reassembled, and its bytes.
  std::optional<WsOpcode> fragmented_;
  std::vector<std::uint8_t> message_;
};

}  // namespace varn::relay
