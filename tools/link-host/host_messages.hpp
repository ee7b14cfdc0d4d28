// The host's half of the link codec: requests are decoded, responses encoded
// (the client in host_link/ does the reverse), in the same JSON forms and
// frames as host_link/messages.hpp and host_link/frame.hpp describe.
//
// Requests decode strictly by the rules of varn-base/src/json/decode.hpp: an
// object whose "rpc" member names the request, its other members in any
// order, unknown members ignored, "after" optional (absent or null). A
// response encodes as a compact object that starts with its "result" tag,
// members in declared order, optional members only when present; `Direction`
// is "in" or "out".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "host_link/messages.hpp"
#include "runtime/io/byte_stream.hpp"
#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/json/error.hpp"

namespace varn::link_host {

Result<host_link::Request, json::Error> decode_request(std::string_view text);

// Fails only for strings that are not valid UTF-8.
Result<std::string, json::Error> encode_response(const host_link::Response& response);

// The token every request carries.
const std::string& request_token(const host_link::Request& request);

// Reads one frame and decodes it as a request. Errors as read_frame_bytes
// gives them (UnexpectedEof when the stream ends, InvalidData "frame too
// large"), and InvalidData with the decoder's display text for a body that
// is not a request.
boost::asio::awaitable<Result<host_link::Request, IoError>> read_request(AsyncByteReader& reader);

// Encodes `response` and writes it as one frame, then flushes. A response
// that cannot be encoded is InvalidData with the encoder's message, and
// nothing is written.
boost::asio::awaitable<Result<void, IoError>> write_response(AsyncByteWriter& writer,
                                                             const host_link::Response& response);

}  // namespace varn::link_host
