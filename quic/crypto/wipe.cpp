/*
 * Zeroes a byte range through the crypto library's memset; an empty range is skipped.
 */
#include "quic/crypto/wipe.hpp"

#include <gnutls/gnutls.h>

namespace varn::quic {

void secure_zero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) gnutls_memset(bytes.data(), 0, bytes.size());
}

}  // namespace varn::quic
