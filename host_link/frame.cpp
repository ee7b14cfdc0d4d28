/*
 * The frame codec behind the link: write_frame turns a Request into JSON text and hands it to
 * write_frame_bytes, which checks the size, writes the 4-byte big-endian length, then the body,
 * then flushes. read_frame_bytes reads the prefix, rejects an oversized length before allocating,
 * then reads exactly that many bytes, and read_frame decodes them as a Response. JSON encoding and
 * decoding errors become InvalidData IoErrors carrying the JSON error's display text.
 */
#include "host_link/frame.hpp"

#include <array>
#include <limits>
#include <string>

namespace varn::host_link {
namespace {

IoError frame_too_large() { return IoError(IoErrorKind::InvalidData, "frame too large"); }

}  // namespace

boost::asio::awaitable<Result<void, IoError>> write_frame(AsyncByteWriter& writer,
                                                          const Request& request) {
  auto body = encode_request(request);
  if (!body) co_return fail(IoError(IoErrorKind::InvalidData, body.error().to_string()));
  const std::string& text = *body;
  co_return co_await write_frame_bytes(
      writer, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

boost::asio::awaitable<Result<void, IoError>> write_frame_bytes(
    AsyncByteWriter& writer, std::span<const std::uint8_t> body) {
  // Both size checks run before any byte is written, so a refused frame leaves the stream where it
  // was; the uint32 check also keeps the cast below from truncating.
  if (body.size() > std::numeric_limits<std::uint32_t>::max()) co_return fail(frame_too_large());
  if (body.size() > kMaxFrameSize) co_return fail(frame_too_large());
  const auto n = static_cast<std::uint32_t>(body.size());
  // Most significant byte first: a 300-byte body (0x0000012C) gives the prefix 00 00 01 2C.
  const std::array<std::uint8_t, 4> prefix = {
      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  auto wrote_prefix = co_await write_all(writer, prefix);
  if (!wrote_prefix) co_return fail(std::move(wrote_prefix).error());
  auto wrote_body = co_await write_all(writer, body);
  if (!wrote_body) co_return fail(std::move(wrote_body).error());
  // The flush pushes the whole frame to the peer before the caller goes on to wait for a reply.
  co_return co_await writer.flush();
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>, IoError>> read_frame_bytes(
    AsyncByteReader& reader) {
  std::array<std::uint8_t, 4> prefix{};
  auto got_prefix = co_await read_exact(reader, prefix);
  if (!got_prefix) co_return fail(std::move(got_prefix).error());
  const std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                          (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  // The length is checked before the vector is sized, so an announced 0xFFFFFFFF fails without
  // reserving anything.
  if (n > kMaxFrameSize) co_return fail(frame_too_large());
  // A length of 0 gives an empty body, which reaches decode_response and fails there instead of
  // counting as end of stream.
  std::vector<std::uint8_t> body(n);
  auto got_body = co_await read_exact(reader, body);
  if (!got_body) co_return fail(std::move(got_body).error());
  co_return body;
}

boost::asio::awaitable<Result<Response, IoError>> read_frame(AsyncByteReader& reader) {
  auto body = co_await read_frame_bytes(reader);
  if (!body) co_return fail(std::move(body).error());
  auto response = decode_response(std::span<const std::uint8_t>(*body));
  if (!response) co_return fail(IoError(IoErrorKind::InvalidData, response.error().to_string()));
  co_return std::move(response).value();
}

}  // namespace varn::host_link
