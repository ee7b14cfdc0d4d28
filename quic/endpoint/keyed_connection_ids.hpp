// Connection IDs whose stateless reset tokens are derived from a key.
//
// The endpoint issues every connection ID through one of these, so it can
// compute the token for any ID it ever issued, even after the connection
// that used it is gone: the token is HMAC-SHA256(key, id) cut to 16 bytes.
// IDs are random bytes of a fixed length. The key must stay secret and the
// same for as long as the IDs it covered may still arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quic/connection/connection_id_source.hpp"

namespace varn::quic {

using ResetKey = std::array<std::uint8_t, 32>;

// `length` must be 1..20 (short headers need a non-empty ID to route).
std::shared_ptr<ConnectionIdSource> keyed_connection_ids(std::size_t length, std::shared_ptr<Entropy> entropy,
                                                         const ResetKey& key);

}  // namespace varn::quic
