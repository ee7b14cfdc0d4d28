/*
 * Decodes and encodes the transport parameters block, a sequence of entries made of an id varint,
 * a length varint and the value bytes. decode_transport_parameters splits the input into entries
 * and rejects duplicates and server-only ids sent by a client. It hands each known id to apply,
 * which validates and stores the value, and keeps unreserved unknown ids as extensions. Required
 * connection IDs are checked only once the whole block is read. On the encode side,
 * for_each_parameter drives both encoded_size and encode_transport_parameters, so the size checked
 * against the buffer matches the bytes written.
 */
#include "quic/transport_parameters.hpp"

#include <algorithm>

namespace varn::quic {

namespace id = transport_parameter_id;

namespace {

// Covers everything in preferred_address except the connection ID bytes: IPv4 address and port,
// IPv6 address and port, the one-byte connection ID length, and the reset token. A value carrying
// an 8-byte connection ID must be exactly this plus 8.
constexpr std::size_t kPreferredAddressFixedSize = 4 + 2 + 16 + 2 + 1 + StatelessResetToken::kSize;

// Every decode failure in this file uses TRANSPORT_PARAMETER_ERROR with no frame type. `where`
// defaults at the call site, so the record names the failing check rather than this helper.
TransportError param_error(std::string_view reason,
                           std::source_location where = std::source_location::current()) {
  return TransportError(TransportErrorCode::TransportParameterError, reason, 0, where);
}

// Known identifiers map to bits 0-18 of a mask, for duplicate detection.
int known_bit(std::uint64_t param) {
  // Ids 0x00 to 0x10 use their own value as the bit index; 0x20 and 0x2ab2 take bits 17 and 18.
  // Every other id returns -1, and the decoder treats it as unknown.
  if (param <= id::kRetrySourceConnectionId) return static_cast<int>(param);
  if (param == id::kMaxDatagramFrameSize) return 17;
  if (param == id::kGreaseQuicBit) return 18;
  return -1;
}

// These are the four ids that only a server may send; the decoder rejects them from a client.
bool server_only(std::uint64_t param) {
  return param == id::kOriginalDestinationConnectionId || param == id::kStatelessResetToken ||
         param == id::kPreferredAddress || param == id::kRetrySourceConnectionId;
}

// An integer parameter: exactly one varint filling the value.
std::optional<std::uint64_t> integer_value(ByteSpan value) {
  // A single varint must use up the value exactly. The two bytes 0x40 0x19 decode to 25. The same
  // bytes followed by a third byte are malformed, and so is an empty value.
  const auto decoded = decode_varint(value);
  if (!decoded || decoded->length != value.size()) return std::nullopt;
  return decoded->value;
}

Result<PreferredAddress, TransportError> decode_preferred_address(ByteSpan value) {
  // Each read runs only if the previous one succeeded, so the first shortfall leaves the chain
  // empty. The total-size check below also covers the trailing connection ID and token, which is
  // why the later read_bytes results can be dereferenced.
  WireReader in(value);
  PreferredAddress address;
  const bool ok = in.read_into(address.ipv4_address);
  const auto ipv4_port = ok ? in.read_u16() : std::nullopt;
  const bool ok6 = ipv4_port && in.read_into(address.ipv6_address);
  const auto ipv6_port = ok6 ? in.read_u16() : std::nullopt;
  const auto cid_length = ipv6_port ? in.read_u8() : std::nullopt;
  if (!cid_length || value.size() != kPreferredAddressFixedSize + *cid_length) {
    return fail(param_error("malformed preferred_address"));
  }
  // A zero-length connection ID passes the size check, so it is rejected separately here.
  if (*cid_length == 0 || *cid_length > ConnectionId::kMaxSize) {
    return fail(param_error("preferred_address connection ID length not in 1..20"));
  }
  address.ipv4_port = *ipv4_port;
  address.ipv6_port = *ipv6_port;
  address.connection_id = *ConnectionId::from(*in.read_bytes(*cid_length));
  address.stateless_reset_token =
      *StatelessResetToken::from(*in.read_bytes(StatelessResetToken::kSize));
  return address;
}

Result<void, TransportError> apply(TransportParameters& params, std::uint64_t param,
                                   ByteSpan value) {
  // The first switch handles parameters whose values are not integers, and each of its cases
  // returns. Every other known id falls through to the integer parse below.
  switch (param) {
    case id::kOriginalDestinationConnectionId:
    case id::kInitialSourceConnectionId:
    case id::kRetrySourceConnectionId: {
      const auto cid = ConnectionId::from(value);
      if (!cid) return fail(param_error("connection ID longer than 20 bytes"));
      if (param == id::kOriginalDestinationConnectionId) {
        params.original_destination_connection_id = cid;
      } else if (param == id::kInitialSourceConnectionId) {
        params.initial_source_connection_id = cid;
      } else {
        params.retry_source_connection_id = cid;
      }
      return {};
    }
    case id::kStatelessResetToken: {
      params.stateless_reset_token = StatelessResetToken::from(value);
      if (!params.stateless_reset_token)
        return fail(param_error("stateless_reset_token not 16 bytes"));
      return {};
    }
    case id::kDisableActiveMigration:
    case id::kGreaseQuicBit:
      // A flag carries meaning by its presence alone, so any value bytes are an error. A
      // zero-length value sets the matching field to true.
      if (!value.empty()) return fail(param_error("flag parameter with a value"));
      (param == id::kDisableActiveMigration ? params.disable_active_migration
                                            : params.grease_quic_bit) = true;
      return {};
    case id::kPreferredAddress: {
      auto address = decode_preferred_address(value);
      if (!address) return fail(std::move(address).error());
      params.preferred_address = *address;
      return {};
    }
    default:
      break;
  }

  // Only integer ids reach this point. A malformed value is rejected before the id is looked at.
  const auto v = integer_value(value);
  if (!v) return fail(param_error("malformed integer parameter"));
  switch (param) {
    case id::kMaxIdleTimeout:
      params.max_idle_timeout_ms = *v;
      break;
    case id::kMaxUdpPayloadSize:
      // Each value is stored only after it passes its range check. After a failure, params keeps
      // what earlier entries set, but the decoder discards it along with the error.
      if (*v < kMinMaxUdpPayloadSize) return fail(param_error("max_udp_payload_size below 1200"));
      params.max_udp_payload_size = *v;
      break;
    case id::kInitialMaxData:
      params.initial_max_data = *v;
      break;
    case id::kInitialMaxStreamDataBidiLocal:
      params.initial_max_stream_data_bidi_local = *v;
      break;
    case id::kInitialMaxStreamDataBidiRemote:
      params.initial_max_stream_data_bidi_remote = *v;
      break;
    case id::kInitialMaxStreamDataUni:
      params.initial_max_stream_data_uni = *v;
      break;
    case id::kInitialMaxStreamsBidi:
    case id::kInitialMaxStreamsUni:
      // The bound is inclusive: 2^60 is accepted and 2^60 + 1 is not. The ternary picks which of
      // the two fields receives the value.
      if (*v > (std::uint64_t{1} << 60)) return fail(param_error("stream limit above 2^60"));
      (param == id::kInitialMaxStreamsBidi ? params.initial_max_streams_bidi
                                           : params.initial_max_streams_uni) = *v;
      break;
    case id::kAckDelayExponent:
      if (*v > kMaxAckDelayExponent) return fail(param_error("ack_delay_exponent above 20"));
      params.ack_delay_exponent = *v;
      break;
    case id::kMaxAckDelay:
      // kMaxMaxAckDelayMs is 2^14 - 1 = 16383, so 16383 ms is the largest accepted value and 16384
      // fails.
      if (*v > kMaxMaxAckDelayMs) return fail(param_error("max_ack_delay of 2^14 ms or more"));
      params.max_ack_delay_ms = *v;
      break;
    case id::kActiveConnectionIdLimit:
      if (*v < kMinActiveConnectionIdLimit) {
        return fail(param_error("active_connection_id_limit below 2"));
      }
      params.active_connection_id_limit = *v;
      break;
    case id::kMaxDatagramFrameSize:
      params.max_datagram_frame_size = *v;
      break;
    default:
      break;
  }
  return {};
}

}  // namespace

bool is_known_transport_parameter(std::uint64_t param) { return known_bit(param) >= 0; }

Duration TransportParameters::max_idle_timeout() const {
  // The value is clamped to kVarintMax, so the cast to int64 can never turn a large directly-set
  // field negative. Decoded values never exceed that bound.
  return Duration::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(max_idle_timeout_ms, kVarintMax)));
}

Duration TransportParameters::max_ack_delay() const {
  return Duration::milliseconds(static_cast<std::int64_t>(max_ack_delay_ms));
}

const TransportParameterExtension* TransportParameters::find_extension(std::uint64_t param) const {
  // A linear search that returns the first matching entry. The pointer points into extensions, and
  // any change that reallocates or erases that vector invalidates it.
  const auto it = std::find_if(extensions.begin(), extensions.end(),
                               [param](const auto& e) { return e.id == param; });
  return it == extensions.end() ? nullptr : &*it;
}

Result<TransportParameters, TransportError> decode_transport_parameters(ByteSpan bytes,
                                                                        Role sender) {
  TransportParameters params;
  // seen_known records known ids by their known_bit. seen_other lists every other id met so far,
  // reserved ones included, so a repeated unknown id is also a duplicate.
  std::uint32_t seen_known = 0;
  std::vector<std::uint64_t> seen_other;
  WireReader in(bytes);
  while (!in.empty()) {
    // Id, length and value are read as a chain. If any one runs past the end, including a length
    // larger than what is left, the chain is empty and the whole block fails.
    const auto param = in.read_varint();
    const auto length = param ? in.read_varint() : std::nullopt;
    const auto value = length ? in.read_bytes(*length) : std::nullopt;
    if (!value) return fail(param_error("transport parameters truncated"));

    // The duplicate check comes before the role check, so a client that repeats a server-only id
    // gets the duplicate error.
    if (const int bit = known_bit(*param); bit >= 0) {
      if ((seen_known & (std::uint32_t{1} << bit)) != 0) {
        return fail(param_error("duplicate transport parameter"));
      }
      seen_known |= std::uint32_t{1} << bit;
      if (sender == Role::Client && server_only(*param)) {
        return fail(param_error("server-only transport parameter from a client"));
      }
      VARN_TRY_VOID(apply(params, *param, *value));
      continue;
    }
    if (std::find(seen_other.begin(), seen_other.end(), *param) != seen_other.end()) {
      return fail(param_error("duplicate transport parameter"));
    }
    seen_other.push_back(*param);
    // Reserved ids such as 27 or 58 are still checked for duplicates above, but they are not
    // stored.
    if (!is_reserved_transport_parameter(*param)) {
      params.extensions.push_back(
          {*param, std::vector<std::uint8_t>(value->begin(), value->end())});
    }
  }
  // Required ids are checked only after the loop, because they may appear anywhere in the block.
  if (!params.initial_source_connection_id) {
    return fail(param_error("initial_source_connection_id missing"));
  }
  if (sender == Role::Server && !params.original_destination_connection_id) {
    return fail(param_error("original_destination_connection_id missing"));
  }
  return params;
}

namespace {

// Calls `emit(id, value_size, write_value)` for each parameter to encode, in
// order; `write_value(WireWriter&)` writes the value. Shared by the size
// computation and the encoder so they cannot disagree.
template <class Emit>
bool for_each_parameter(const TransportParameters& p, Emit&& emit) {
  // An integer is written only when it differs from its default. For example, ack_delay_exponent 3
  // is omitted, while 4 is emitted with a value length of 1.
  const auto integer = [&](std::uint64_t param, std::uint64_t v, std::uint64_t fallback) {
    if (v == fallback) return true;
    return emit(param, varint_size(v), [v](WireWriter& out) { return out.write_varint(v); });
  };
  const auto bytes = [&](std::uint64_t param, ByteSpan v) {
    return emit(param, v.size(), [v](WireWriter& out) { return out.write_bytes(v); });
  };
  // A set flag is emitted with an empty value. A clear flag emits nothing and counts as success.
  const auto flag = [&](std::uint64_t param, bool set) {
    return !set || emit(param, 0, [](WireWriter&) { return true; });
  };

  // Each step is joined with ok &&, so once an emit returns false no later emit runs. Known
  // parameters go out in ascending id order, then the extensions in their stored order.
  bool ok = true;
  if (p.original_destination_connection_id) {
    ok = ok &&
         bytes(id::kOriginalDestinationConnectionId, p.original_destination_connection_id->bytes());
  }
  ok = ok && integer(id::kMaxIdleTimeout, p.max_idle_timeout_ms, 0);
  if (p.stateless_reset_token) {
    ok = ok && bytes(id::kStatelessResetToken, p.stateless_reset_token->bytes());
  }
  ok = ok && integer(id::kMaxUdpPayloadSize, p.max_udp_payload_size, kDefaultMaxUdpPayloadSize);
  ok = ok && integer(id::kInitialMaxData, p.initial_max_data, 0);
  ok = ok && integer(id::kInitialMaxStreamDataBidiLocal, p.initial_max_stream_data_bidi_local, 0);
  ok = ok && integer(id::kInitialMaxStreamDataBidiRemote, p.initial_max_stream_data_bidi_remote, 0);
  ok = ok && integer(id::kInitialMaxStreamDataUni, p.initial_max_stream_data_uni, 0);
  ok = ok && integer(id::kInitialMaxStreamsBidi, p.initial_max_streams_bidi, 0);
  ok = ok && integer(id::kInitialMaxStreamsUni, p.initial_max_streams_uni, 0);
  ok = ok && integer(id::kAckDelayExponent, p.ack_delay_exponent, kDefaultAckDelayExponent);
  ok = ok && integer(id::kMaxAckDelay, p.max_ack_delay_ms, kDefaultMaxAckDelayMs);
  ok = ok && flag(id::kDisableActiveMigration, p.disable_active_migration);
  if (p.preferred_address) {
    const PreferredAddress& a = *p.preferred_address;
    // The announced length is the fixed part plus the connection ID size, the same sum the decoder
    // requires.
    ok = ok && emit(id::kPreferredAddress, kPreferredAddressFixedSize + a.connection_id.size(),
                    [&a](WireWriter& out) {
                      return out.write_bytes(a.ipv4_address) && out.write_u16(a.ipv4_port) &&
                             out.write_bytes(a.ipv6_address) && out.write_u16(a.ipv6_port) &&
                             out.write_u8(static_cast<std::uint8_t>(a.connection_id.size())) &&
                             out.write_bytes(a.connection_id.bytes()) &&
                             out.write_bytes(a.stateless_reset_token.bytes());
                    });
  }
  ok = ok && integer(id::kActiveConnectionIdLimit, p.active_connection_id_limit,
                     kMinActiveConnectionIdLimit);
  if (p.initial_source_connection_id) {
    ok = ok && bytes(id::kInitialSourceConnectionId, p.initial_source_connection_id->bytes());
  }
  if (p.retry_source_connection_id) {
    ok = ok && bytes(id::kRetrySourceConnectionId, p.retry_source_connection_id->bytes());
  }
  // This is emitted whenever set, even as 0, because presence alone signals that DATAGRAM frames
  // are accepted.
  if (p.max_datagram_frame_size) {
    const std::uint64_t v = *p.max_datagram_frame_size;
    ok = ok && emit(id::kMaxDatagramFrameSize, varint_size(v),
                    [v](WireWriter& out) { return out.write_varint(v); });
  }
  ok = ok && flag(id::kGreaseQuicBit, p.grease_quic_bit);
  for (const auto& e : p.extensions) ok = ok && bytes(e.id, e.value);
  return ok;
}

std::optional<EncodeErrorKind> check_encodable(const TransportParameters& p) {
  // Every integer field must fit a varint, because varint_size returns 0 above kVarintMax and
  // write_varint would then fail mid-encoding. An absent max_datagram_frame_size is checked as 0.
  const std::uint64_t integers[] = {p.max_idle_timeout_ms,
                                    p.max_udp_payload_size,
                                    p.initial_max_data,
                                    p.initial_max_stream_data_bidi_local,
                                    p.initial_max_stream_data_bidi_remote,
                                    p.initial_max_stream_data_uni,
                                    p.initial_max_streams_bidi,
                                    p.initial_max_streams_uni,
                                    p.ack_delay_exponent,
                                    p.max_ack_delay_ms,
                                    p.active_connection_id_limit,
                                    p.max_datagram_frame_size.value_or(0)};
  for (const std::uint64_t v : integers) {
    if (v > kVarintMax) return EncodeErrorKind::ValueTooLarge;
  }
  if (p.preferred_address && p.preferred_address->connection_id.empty()) {
    return EncodeErrorKind::InvalidValue;
  }
  // Each extension id must fit a varint and must not be a known id, since a receiving decoder
  // treats those as fields and rejects repeats. It must also be unique, which is checked by
  // comparing it with every earlier id.
  for (std::size_t i = 0; i < p.extensions.size(); ++i) {
    const std::uint64_t param = p.extensions[i].id;
    if (param > kVarintMax) return EncodeErrorKind::ValueTooLarge;
    if (is_known_transport_parameter(param)) return EncodeErrorKind::InvalidValue;
    for (std::size_t j = 0; j < i; ++j) {
      if (p.extensions[j].id == param) return EncodeErrorKind::InvalidValue;
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t encoded_size(const TransportParameters& params) {
  std::size_t size = 0;
  // Each entry costs varint(id) + varint(length) + length bytes. For example, max_idle_timeout
  // 30000 takes 1 + 1 + 4 = 6. The value writer is not called here.
  for_each_parameter(params, [&size](std::uint64_t param, std::size_t length, const auto&) {
    size += varint_size(param) + varint_size(length) + length;
    return true;
  });
  return size;
}

Result<std::size_t, EncodeError> encode_transport_parameters(WireWriter& out,
                                                             const TransportParameters& params) {
  // Validation, size and capacity are all checked before the first write, so these error returns
  // leave out untouched.
  if (const auto problem = check_encodable(params)) return fail(EncodeError(*problem));
  const std::size_t size = encoded_size(params);
  if (out.remaining() < size) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  const bool ok = for_each_parameter(
      params, [&out](std::uint64_t param, std::size_t length, const auto& write_value) {
        return out.write_varint(param) && out.write_varint(length) && write_value(out);
      });
  if (!ok) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));  // unreachable: size checked
  // The returned count equals the bytes just written, because both come from the same
  // for_each_parameter sequence.
  return size;
}

}  // namespace varn::quic
