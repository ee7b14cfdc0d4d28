/*
 * Decodes QUIC frames from a reader and encodes them into a writer. `decode_frame` reads the type
 * varint and rejects non-minimal type encodings. It then dispatches to a per-frame decoder, which
 * reports either a truncated frame or a malformed field. Encoding uses three overload sets chosen
 * through `std::visit`: `validate`, `body_size` and `write_body`. `encode_frame` runs them in that
 * order, so the body writers may assume a valid frame and enough space. `max_stream_data` and
 * `max_crypto_data` size payloads with the same header arithmetic that `body_size` uses.
 */
#include "quic/frame_codec.hpp"

#include <algorithm>
#include <type_traits>

namespace varn::quic {

namespace ft = frame_type;

namespace {

using DecodeResult = Result<Frame, TransportError>;

// The default `source_location` argument is evaluated at the call site, so each error records the
// decoder line that detected the cut-off frame rather than this helper.
TransportError truncated(std::uint64_t type,
                         std::source_location where = std::source_location::current()) {
  return TransportError(TransportErrorCode::FrameEncodingError, "frame truncated", type, where);
}

// Same error code as `truncated`, but with a caller-supplied reason; it is used for fields that
// were fully read yet are out of range.
TransportError malformed(std::uint64_t type, std::string_view reason,
                         std::source_location where = std::source_location::current()) {
  return TransportError(TransportErrorCode::FrameEncodingError, reason, type, where);
}

// Reads `count` varints into `out`, all or nothing.
template <std::size_t N>
bool read_varints(WireReader& in, std::uint64_t (&out)[N]) {
  // The array length N fixes how many varints are read. Reading stops at the first failure, and
  // callers use the array only when this returns true.
  for (auto& v : out) {
    const auto read = in.read_varint();
    if (!read) return false;
    v = *read;
  }
  return true;
}

// --- decoding, one function per frame; `type` is the wire type just read ---

DecodeResult decode_padding(WireReader& in) {
  // The type byte is already consumed; absorb the rest of the run.
  std::size_t length = 1;
  // Example: payload bytes 00 00 00 01 with the first 00 already consumed as the type leave `rest`
  // = 00 00 01. `find_if` stops at index 2, so `extra` is 2 and `length` is 3. The skip cannot run
  // past the end because `extra` never exceeds `rest.size()`.
  const ByteSpan rest = in.rest();
  const auto run = std::find_if(rest.begin(), rest.end(), [](std::uint8_t b) { return b != 0; });
  const auto extra = static_cast<std::size_t>(run - rest.begin());
  (void)in.skip(extra);
  length += extra;
  return Frame(PaddingFrame{length});
}

// `f` holds largest acknowledged, ACK delay, additional range count and first range length.
// `is_valid_wire` checks the remaining gap/length pairs against `rest()` and reports their byte
// size in `pairs_size`; the reader itself does not move until the skip below.
DecodeResult decode_ack(WireReader& in, std::uint64_t type) {
  std::uint64_t f[4];  // largest, delay, range count, first range
  if (!read_varints(in, f)) return fail(truncated(type));
  std::size_t pairs_size = 0;
  const ByteSpan pairs = in.rest();
  if (!AckRanges::is_valid_wire(f[0], f[3], pairs, f[2], pairs_size)) {
    // Distinguish a frame cut short from one whose ranges go below zero.
    WireReader probe(pairs);
    // Each additional range is two varints (gap, length), so range count 1 means two reads. If
    // every pair can be read, the validity check must have failed because a range went below zero
    // rather than because the bytes ran out.
    for (std::uint64_t i = 0; i < 2 * f[2]; ++i) {
      if (!probe.read_varint()) return fail(truncated(type));
    }
    return fail(malformed(type, "ACK range below packet number 0"));
  }
  (void)in.skip(pairs_size);
  AckFrame ack;
  // `pairs` covers everything left in the payload, so it is cut to `pairs_size`. Without that cut,
  // the ECN counts and any following frames would be parsed as ranges.
  ack.ranges = AckRanges::from_wire(f[0], f[3], pairs.first(pairs_size), f[2]);
  ack.ack_delay = f[1];
  // Only the ECN variant carries the three counts, and they come after the ranges.
  if (type == ft::kAckEcn) {
    std::uint64_t ecn[3];
    if (!read_varints(in, ecn)) return fail(truncated(type));
    ack.ecn = EcnCounts{ecn[0], ecn[1], ecn[2]};
  }
  return Frame(std::move(ack));
}

DecodeResult decode_reset_stream(WireReader& in, std::uint64_t type) {
  std::uint64_t f[3];
  if (!read_varints(in, f)) return fail(truncated(type));
  return Frame(ResetStreamFrame{f[0], f[1], f[2]});
}

DecodeResult decode_stop_sending(WireReader& in, std::uint64_t type) {
  std::uint64_t f[2];
  if (!read_varints(in, f)) return fail(truncated(type));
  return Frame(StopSendingFrame{f[0], f[1]});
}

DecodeResult decode_crypto(WireReader& in, std::uint64_t type) {
  std::uint64_t f[2];  // offset, length
  if (!read_varints(in, f)) return fail(truncated(type));
  // The data is read before the range check, so a frame that is both cut short and out of range is
  // reported as truncated.
  const auto data = in.read_bytes(f[1]);
  if (!data) return fail(truncated(type));
  // The check `offset + length <= kVarintMax` is written as a subtraction so the sum cannot wrap.
  if (f[1] > kVarintMax - f[0]) return fail(malformed(type, "CRYPTO data beyond 2^62-1"));
  return Frame(CryptoFrame{f[0], *data});
}

DecodeResult decode_new_token(WireReader& in, std::uint64_t type) {
  const auto length = in.read_varint();
  // A missing length and a short token both end up as `nullopt`, and both are reported as
  // truncated.
  const auto token = length ? in.read_bytes(*length) : std::nullopt;
  if (!token) return fail(truncated(type));
  if (token->empty()) return fail(malformed(type, "empty NEW_TOKEN"));
  return Frame(NewTokenFrame{*token});
}

// The low three bits of the STREAM type are flags: FIN, a Length field present, and an Offset
// field present.
DecodeResult decode_stream(WireReader& in, std::uint64_t type) {
  StreamFrame frame;
  frame.fin = (type & ft::kStreamFin) != 0;
  frame.has_length = (type & ft::kStreamLen) != 0;
  const auto id = in.read_varint();
  if (!id) return fail(truncated(type));
  frame.stream_id = *id;
  // When the OFF bit is clear, `frame.offset` keeps the value `StreamFrame` starts with.
  if ((type & ft::kStreamOff) != 0) {
    const auto offset = in.read_varint();
    if (!offset) return fail(truncated(type));
    frame.offset = *offset;
  }
  // Without a Length field the data runs to the end of the payload, so this frame consumes
  // everything that remains.
  std::uint64_t length = in.remaining();
  if (frame.has_length) {
    const auto field = in.read_varint();
    if (!field) return fail(truncated(type));
    length = *field;
  }
  const auto data = in.read_bytes(length);
  if (!data) return fail(truncated(type));
  // This is the same no-wrap end-offset check as in CRYPTO; it also runs after the read, so
  // truncation takes precedence.
  if (length > kVarintMax - frame.offset) return fail(malformed(type, "STREAM data beyond 2^62-1"));
  frame.data = *data;
  return Frame(frame);
}

// `make` turns the single varint into the concrete frame struct; its result is wrapped in `Frame`.
template <class F>
DecodeResult decode_one_varint(WireReader& in, std::uint64_t type, F make) {
  const auto v = in.read_varint();
  if (!v) return fail(truncated(type));
  return Frame(make(*v));
}

DecodeResult decode_streams_limit(WireReader& in, std::uint64_t type, bool blocked) {
  const auto v = in.read_varint();
  if (!v) return fail(truncated(type));
  if (*v > kMaxStreamCount) return fail(malformed(type, "stream count above 2^60"));
  // The one function serves four types. The type code picks bidirectional or unidirectional, and
  // `blocked` picks STREAMS_BLOCKED over MAX_STREAMS.
  const bool bidi = type == ft::kMaxStreamsBidi || type == ft::kStreamsBlockedBidi;
  if (blocked) return Frame(StreamsBlockedFrame{bidi, *v});
  return Frame(MaxStreamsFrame{bidi, *v});
}

DecodeResult decode_new_connection_id(WireReader& in, std::uint64_t type) {
  std::uint64_t f[2];  // sequence, retire prior to
  if (!read_varints(in, f)) return fail(truncated(type));
  // The connection ID length is a single byte, not a varint.
  const auto length = in.read_u8();
  if (!length) return fail(truncated(type));
  if (*length < 1 || *length > ConnectionId::kMaxSize) {
    return fail(malformed(type, "connection ID length not in 1..20"));
  }
  const auto id = in.read_bytes(*length);
  // The token is read only when the ID was read, so either shortage yields the one truncated error
  // below.
  const auto token = id ? in.read_bytes(StatelessResetToken::kSize) : std::nullopt;
  if (!token) return fail(truncated(type));
  // This ordering rule is checked only after every field is read, again letting truncation win.
  if (f[1] > f[0]) return fail(malformed(type, "retire_prior_to above sequence number"));
  NewConnectionIdFrame frame;
  frame.sequence_number = f[0];
  frame.retire_prior_to = f[1];
  // Both dereferences rely on the checks above: the ID length lies in 1..`kMaxSize`, and the token
  // slice is exactly `kSize` bytes.
  frame.connection_id = *ConnectionId::from(*id);
  frame.stateless_reset_token = *StatelessResetToken::from(*token);
  return Frame(frame);
}

template <class F>
DecodeResult decode_path_data(WireReader& in, std::uint64_t type) {
  F frame;
  // `read_into` fills the frame's fixed-size data array in place, so the array's size sets how
  // many bytes are consumed.
  if (!in.read_into(frame.data)) return fail(truncated(type));
  return Frame(frame);
}

DecodeResult decode_connection_close(WireReader& in, std::uint64_t type) {
  ConnectionCloseFrame frame;
  // The application-level close has no frame type field; only the transport close reads one.
  frame.application = type == ft::kConnectionCloseApplication;
  const auto code = in.read_varint();
  if (!code) return fail(truncated(type));
  frame.error_code = *code;
  if (!frame.application) {
    const auto frame_type = in.read_varint();
    if (!frame_type) return fail(truncated(type));
    frame.frame_type = *frame_type;
  }
  const auto length = in.read_varint();
  const auto reason = length ? in.read_bytes(*length) : std::nullopt;
  if (!reason) return fail(truncated(type));
  frame.reason = *reason;
  return Frame(frame);
}

DecodeResult decode_datagram(WireReader& in, std::uint64_t type) {
  DatagramFrame frame;
  // As with STREAM, a datagram without a Length field takes the rest of the payload.
  frame.has_length = type == ft::kDatagramWithLength;
  std::uint64_t length = in.remaining();
  if (frame.has_length) {
    const auto field = in.read_varint();
    if (!field) return fail(truncated(type));
    length = *field;
  }
  const auto data = in.read_bytes(length);
  if (!data) return fail(truncated(type));
  frame.data = *data;
  return Frame(frame);
}

// --- sizes ---

std::size_t vs(std::uint64_t v) { return varint_size(v); }

// `PaddingFrame::length` counts the type byte too, so the body is one byte shorter. `validate`
// rejects length 0, which would wrap here.
std::size_t body_size(const PaddingFrame& f) { return f.length - 1; }
std::size_t body_size(const PingFrame&) { return 0; }
// Ranges are ordered from highest to lowest. The first range is written as a largest value plus a
// length, and each later range as a gap from the previous smallest plus a length. Example: ranges
// 10..8 and 5..5 encode largest 10, count 1, first length 2, then gap 8-5-2=1 and length 0.
std::size_t body_size(const AckFrame& f) {
  if (f.ranges.empty()) return 0;
  auto it = f.ranges.begin();
  const AckRange first = *it;
  std::size_t size = vs(first.largest) + vs(f.ack_delay) + vs(f.ranges.size() - 1) +
                     vs(first.largest - first.smallest);
  std::uint64_t previous_smallest = first.smallest;
  for (++it; it != f.ranges.end(); ++it) {
    size += vs(previous_smallest - it->largest - 2) + vs(it->largest - it->smallest);
    previous_smallest = it->smallest;
  }
  if (f.ecn) size += vs(f.ecn->ect0) + vs(f.ecn->ect1) + vs(f.ecn->ce);
  return size;
}
std::size_t body_size(const ResetStreamFrame& f) {
  return vs(f.stream_id) + vs(f.application_error_code) + vs(f.final_size);
}
std::size_t body_size(const StopSendingFrame& f) {
  return vs(f.stream_id) + vs(f.application_error_code);
}
std::size_t body_size(const CryptoFrame& f) {
  return vs(f.offset) + vs(f.data.size()) + f.data.size();
}
std::size_t body_size(const NewTokenFrame& f) { return vs(f.token.size()) + f.token.size(); }
// The Offset and Length fields are counted only when present, matching what `write_body` emits.
std::size_t body_size(const StreamFrame& f) {
  return vs(f.stream_id) + (f.offset != 0 ? vs(f.offset) : 0) +
         (f.has_length ? vs(f.data.size()) : 0) + f.data.size();
}
std::size_t body_size(const MaxDataFrame& f) { return vs(f.maximum_data); }
std::size_t body_size(const MaxStreamDataFrame& f) {
  return vs(f.stream_id) + vs(f.maximum_stream_data);
}
std::size_t body_size(const MaxStreamsFrame& f) { return vs(f.maximum_streams); }
std::size_t body_size(const DataBlockedFrame& f) { return vs(f.maximum_data); }
std::size_t body_size(const StreamDataBlockedFrame& f) {
  return vs(f.stream_id) + vs(f.maximum_stream_data);
}
std::size_t body_size(const StreamsBlockedFrame& f) { return vs(f.maximum_streams); }
std::size_t body_size(const NewConnectionIdFrame& f) {
  // The 1 is the connection ID's one-byte length prefix.
  return vs(f.sequence_number) + vs(f.retire_prior_to) + 1 + f.connection_id.size() +
         StatelessResetToken::kSize;
}
std::size_t body_size(const RetireConnectionIdFrame& f) { return vs(f.sequence_number); }
std::size_t body_size(const PathChallengeFrame& f) { return f.data.size(); }
std::size_t body_size(const PathResponseFrame& f) { return f.data.size(); }
std::size_t body_size(const ConnectionCloseFrame& f) {
  return vs(f.error_code) + (f.application ? 0 : vs(f.frame_type)) + vs(f.reason.size()) +
         f.reason.size();
}
std::size_t body_size(const HandshakeDoneFrame&) { return 0; }
std::size_t body_size(const DatagramFrame& f) {
  return (f.has_length ? vs(f.data.size()) : 0) + f.data.size();
}

// --- validation before writing: the receiver's rules, plus varint range ---

using Check = std::optional<EncodeErrorKind>;

Check too_large_if(bool condition) {
  return condition ? Check(EncodeErrorKind::ValueTooLarge) : std::nullopt;
}
Check invalid_if(bool condition) {
  return condition ? Check(EncodeErrorKind::InvalidValue) : std::nullopt;
}
// The fold expression is true when any argument exceeds `kVarintMax`; with no ECN counts it
// degenerates to a single comparison.
template <class... V>
bool any_too_large(V... values) {
  return ((values > kVarintMax) || ...);
}

// A zero length would wrap the `length - 1` that `body_size` and `write_body` compute.
Check validate(const PaddingFrame& f) { return invalid_if(f.length == 0); }
Check validate(const PingFrame&) { return std::nullopt; }
// Only `largest` is range-checked, because `smallest <= largest` follows. Each range must end at
// least two below the previous range's smallest, so the encoded gap `previous_smallest - largest -
// 2` is non-negative. Example: after a range whose smallest is 8, the next largest may be at most
// 6. The `< 2` test keeps `smallest - 2` from wrapping.
Check validate(const AckFrame& f) {
  if (f.ranges.empty()) return EncodeErrorKind::InvalidValue;
  std::optional<AckRange> previous;
  for (const AckRange& r : f.ranges) {
    if (r.largest > kVarintMax) return EncodeErrorKind::ValueTooLarge;
    if (r.smallest > r.largest) return EncodeErrorKind::InvalidValue;
    if (previous && (previous->smallest < 2 || r.largest > previous->smallest - 2)) {
      return EncodeErrorKind::InvalidValue;
    }
    previous = r;
  }
  if (f.ecn) return too_large_if(any_too_large(f.ack_delay, f.ecn->ect0, f.ecn->ect1, f.ecn->ce));
  return too_large_if(any_too_large(f.ack_delay));
}
Check validate(const ResetStreamFrame& f) {
  return too_large_if(any_too_large(f.stream_id, f.application_error_code, f.final_size));
}
Check validate(const StopSendingFrame& f) {
  return too_large_if(any_too_large(f.stream_id, f.application_error_code));
}
Check validate(const CryptoFrame& f) {
  if (any_too_large(f.offset)) return EncodeErrorKind::ValueTooLarge;
  // This mirrors `decode_crypto`: the last data byte must stay within `kVarintMax`. Checking
  // `offset` first keeps the subtraction from wrapping.
  return invalid_if(f.data.size() > kVarintMax - f.offset);
}
Check validate(const NewTokenFrame& f) { return invalid_if(f.token.empty()); }
Check validate(const StreamFrame& f) {
  if (any_too_large(f.stream_id, f.offset)) return EncodeErrorKind::ValueTooLarge;
  return invalid_if(f.data.size() > kVarintMax - f.offset);
}
Check validate(const MaxDataFrame& f) { return too_large_if(any_too_large(f.maximum_data)); }
Check validate(const MaxStreamDataFrame& f) {
  return too_large_if(any_too_large(f.stream_id, f.maximum_stream_data));
}
// The stream count limit matches the decoder's check in `decode_streams_limit`, but it is reported
// as `InvalidValue` rather than `ValueTooLarge`.
Check validate(const MaxStreamsFrame& f) { return invalid_if(f.maximum_streams > kMaxStreamCount); }
Check validate(const DataBlockedFrame& f) { return too_large_if(any_too_large(f.maximum_data)); }
Check validate(const StreamDataBlockedFrame& f) {
  return too_large_if(any_too_large(f.stream_id, f.maximum_stream_data));
}
Check validate(const StreamsBlockedFrame& f) {
  return invalid_if(f.maximum_streams > kMaxStreamCount);
}
Check validate(const NewConnectionIdFrame& f) {
  if (any_too_large(f.sequence_number, f.retire_prior_to)) return EncodeErrorKind::ValueTooLarge;
  // This mirrors `decode_new_connection_id`, which rejects an empty ID and `retire_prior_to` above
  // the sequence number.
  return invalid_if(f.connection_id.empty() || f.retire_prior_to > f.sequence_number);
}
Check validate(const RetireConnectionIdFrame& f) {
  return too_large_if(any_too_large(f.sequence_number));
}
Check validate(const PathChallengeFrame&) { return std::nullopt; }
Check validate(const PathResponseFrame&) { return std::nullopt; }
Check validate(const ConnectionCloseFrame& f) {
  // The application close writes no frame type, so 0 stands in for it and always passes.
  return too_large_if(any_too_large(f.error_code, f.application ? 0 : f.frame_type));
}
Check validate(const HandshakeDoneFrame&) { return std::nullopt; }
Check validate(const DatagramFrame&) { return std::nullopt; }

// --- writing the body after the type; space is checked by the caller ---

bool write_body(WireWriter&, const PingFrame&) { return true; }
bool write_body(WireWriter& out, const PaddingFrame& f) { return out.write_zeros(f.length - 1); }
// `begin()` is dereferenced without a check because `validate` rejects empty ranges. This layout
// must match `body_size` exactly, or `encode_frame`'s up-front space check would be wrong.
bool write_body(WireWriter& out, const AckFrame& f) {
  auto it = f.ranges.begin();
  const AckRange first = *it;
  bool ok = out.write_varint(first.largest) && out.write_varint(f.ack_delay) &&
            out.write_varint(f.ranges.size() - 1) &&
            out.write_varint(first.largest - first.smallest);
  std::uint64_t previous_smallest = first.smallest;
  for (++it; ok && it != f.ranges.end(); ++it) {
    ok = out.write_varint(previous_smallest - it->largest - 2) &&
         out.write_varint(it->largest - it->smallest);
    previous_smallest = it->smallest;
  }
  if (ok && f.ecn) {
    ok = out.write_varint(f.ecn->ect0) && out.write_varint(f.ecn->ect1) &&
         out.write_varint(f.ecn->ce);
  }
  return ok;
}
bool write_body(WireWriter& out, const ResetStreamFrame& f) {
  return out.write_varint(f.stream_id) && out.write_varint(f.application_error_code) &&
         out.write_varint(f.final_size);
}
bool write_body(WireWriter& out, const StopSendingFrame& f) {
  return out.write_varint(f.stream_id) && out.write_varint(f.application_error_code);
}
bool write_body(WireWriter& out, const CryptoFrame& f) {
  return out.write_varint(f.offset) && out.write_varint(f.data.size()) && out.write_bytes(f.data);
}
bool write_body(WireWriter& out, const NewTokenFrame& f) {
  return out.write_varint(f.token.size()) && out.write_bytes(f.token);
}
bool write_body(WireWriter& out, const StreamFrame& f) {
  bool ok = out.write_varint(f.stream_id);
  // A zero offset is left out of the body entirely.
  if (ok && f.offset != 0) ok = out.write_varint(f.offset);
  if (ok && f.has_length) ok = out.write_varint(f.data.size());
  return ok && out.write_bytes(f.data);
}
bool write_body(WireWriter& out, const MaxDataFrame& f) { return out.write_varint(f.maximum_data); }
bool write_body(WireWriter& out, const MaxStreamDataFrame& f) {
  return out.write_varint(f.stream_id) && out.write_varint(f.maximum_stream_data);
}
bool write_body(WireWriter& out, const MaxStreamsFrame& f) {
  return out.write_varint(f.maximum_streams);
}
bool write_body(WireWriter& out, const DataBlockedFrame& f) {
  return out.write_varint(f.maximum_data);
}
bool write_body(WireWriter& out, const StreamDataBlockedFrame& f) {
  return out.write_varint(f.stream_id) && out.write_varint(f.maximum_stream_data);
}
bool write_body(WireWriter& out, const StreamsBlockedFrame& f) {
  return out.write_varint(f.maximum_streams);
}
bool write_body(WireWriter& out, const NewConnectionIdFrame& f) {
  // The one-byte length prefix matches what the decoder reads with `read_u8`.
  return out.write_varint(f.sequence_number) && out.write_varint(f.retire_prior_to) &&
         out.write_u8(static_cast<std::uint8_t>(f.connection_id.size())) &&
         out.write_bytes(f.connection_id.bytes()) &&
         out.write_bytes(f.stateless_reset_token.bytes());
}
bool write_body(WireWriter& out, const RetireConnectionIdFrame& f) {
  return out.write_varint(f.sequence_number);
}
bool write_body(WireWriter& out, const PathChallengeFrame& f) { return out.write_bytes(f.data); }
bool write_body(WireWriter& out, const PathResponseFrame& f) { return out.write_bytes(f.data); }
bool write_body(WireWriter& out, const ConnectionCloseFrame& f) {
  bool ok = out.write_varint(f.error_code);
  if (ok && !f.application) ok = out.write_varint(f.frame_type);
  return ok && out.write_varint(f.reason.size()) && out.write_bytes(f.reason);
}
bool write_body(WireWriter&, const HandshakeDoneFrame&) { return true; }
bool write_body(WireWriter& out, const DatagramFrame& f) {
  if (f.has_length && !out.write_varint(f.data.size())) return false;
  return out.write_bytes(f.data);
}

}  // namespace

// `read_varint_with_length` gives both the value and how many bytes encoded it. Example: type 1
// sent as the two bytes 40 01 has length 2, but `varint_size(1)` is 1, which is a protocol
// violation. When not even the type can be read, the error carries type 0.
Result<Frame, TransportError> decode_frame(WireReader& in) {
  const auto read = in.read_varint_with_length();
  if (!read) return fail(truncated(0));
  const std::uint64_t type = read->value;
  if (read->length != varint_size(type)) {
    return fail(TransportError(TransportErrorCode::ProtocolViolation,
                               "frame type not minimally encoded", type));
  }
  // The eight STREAM types `kStream`..`kStream|0x07` differ only in flag bits, so they are matched
  // as a range before the switch.
  if (type >= ft::kStream && type <= (ft::kStream | 0x07)) return decode_stream(in, type);
  switch (type) {
    case ft::kPadding:
      return decode_padding(in);
    case ft::kPing:
      return Frame(PingFrame{});
    case ft::kAck:
    case ft::kAckEcn:
      return decode_ack(in, type);
    case ft::kResetStream:
      return decode_reset_stream(in, type);
    case ft::kStopSending:
      return decode_stop_sending(in, type);
    case ft::kCrypto:
      return decode_crypto(in, type);
    case ft::kNewToken:
      return decode_new_token(in, type);
    case ft::kMaxData:
      return decode_one_varint(in, type, [](std::uint64_t v) { return MaxDataFrame{v}; });
    case ft::kMaxStreamData: {
      std::uint64_t f[2];
      if (!read_varints(in, f)) return fail(truncated(type));
      return Frame(MaxStreamDataFrame{f[0], f[1]});
    }
    case ft::kMaxStreamsBidi:
    case ft::kMaxStreamsUni:
      return decode_streams_limit(in, type, false);
    case ft::kDataBlocked:
      return decode_one_varint(in, type, [](std::uint64_t v) { return DataBlockedFrame{v}; });
    case ft::kStreamDataBlocked: {
      std::uint64_t f[2];
      if (!read_varints(in, f)) return fail(truncated(type));
      return Frame(StreamDataBlockedFrame{f[0], f[1]});
    }
    case ft::kStreamsBlockedBidi:
    case ft::kStreamsBlockedUni:
      return decode_streams_limit(in, type, true);
    case ft::kNewConnectionId:
      return decode_new_connection_id(in, type);
    case ft::kRetireConnectionId:
      return decode_one_varint(in, type,
                               [](std::uint64_t v) { return RetireConnectionIdFrame{v}; });
    case ft::kPathChallenge:
      return decode_path_data<PathChallengeFrame>(in, type);
    case ft::kPathResponse:
      return decode_path_data<PathResponseFrame>(in, type);
    case ft::kConnectionCloseTransport:
    case ft::kConnectionCloseApplication:
      return decode_connection_close(in, type);
    case ft::kHandshakeDone:
      return Frame(HandshakeDoneFrame{});
    case ft::kDatagram:
    case ft::kDatagramWithLength:
      return decode_datagram(in, type);
    default:
      return fail(malformed(type, "unknown frame type"));
  }
}

// The size is the type varint plus the body, with `body_size` chosen by the frame's alternative.
std::size_t encoded_size(const Frame& frame) {
  return varint_size(frame_type_of(frame)) +
         std::visit([](const auto& f) { return body_size(f); }, frame);
}

Result<std::size_t, EncodeError> encode_frame(WireWriter& out, const Frame& frame) {
  // Validation comes first because `body_size` and `write_body` assume a valid frame, such as
  // non-empty ACK ranges or a padding length of at least 1.
  if (const Check problem = std::visit([](const auto& f) { return validate(f); }, frame)) {
    return fail(EncodeError(*problem));
  }
  const std::size_t size = encoded_size(frame);
  // Checking the space before writing anything keeps the buffer free of partial frames.
  if (out.remaining() < size) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  const bool ok = out.write_varint(frame_type_of(frame)) &&
                  std::visit([&out](const auto& f) { return write_body(out, f); }, frame);
  if (!ok) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));  // unreachable: size checked
  return size;
}

namespace {

// The most data bytes n such that, with `header` bytes before them and an
// optional Length field for n, they fit in `space`.
std::optional<std::size_t> max_data(std::size_t space, std::size_t header, bool has_length) {
  // The width of the Length field depends on n, so each width (1, 2, 4, 8) is tried, capping n at
  // what that width can hold, and the largest n wins. Example: space 100 and header 3 leave 97.
  // Width 1 gives min(96, 63) = 63, width 2 gives min(95, 16383) = 95, and the result is 95.
  if (space < header) return std::nullopt;
  const std::size_t available = space - header;
  if (!has_length) return available;
  std::optional<std::size_t> best;
  for (const std::size_t field : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    // The widths are tried in increasing order, so once one no longer fits in `available`, none of
    // the wider ones can either.
    if (available < field) break;
    const std::size_t n = std::min<std::uint64_t>(available - field, varint_max_for_length(field));
    if (!best || n > *best) best = n;
  }
  return best;
}

}  // namespace

std::optional<std::size_t> max_stream_data(std::size_t space, std::uint64_t stream_id,
                                           std::uint64_t offset, bool has_length) {
  // The 1 is the STREAM type byte. The Offset field is counted only for a non-zero offset, as in
  // `body_size`.
  const std::size_t header = 1 + varint_size(stream_id) + (offset != 0 ? varint_size(offset) : 0);
  return max_data(space, header, has_length);
}

std::optional<std::size_t> max_crypto_data(std::size_t space, std::uint64_t offset) {
  // A CRYPTO frame always carries its Length field and an Offset field, even when the offset is 0.
  return max_data(space, 1 + varint_size(offset), true);
}

}  // namespace varn::quic
