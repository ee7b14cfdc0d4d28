/*
 * Fills a buffer from the crypto library's nonce-grade random generator; an empty buffer succeeds
 * at once.
 */
#include "quic/crypto/system_random.hpp"

#include <gnutls/crypto.h>

namespace varn::quic {

bool fill_system_random(std::span<std::uint8_t> out) {
  if (out.empty()) return true;
  return gnutls_rnd(GNUTLS_RND_NONCE, out.data(), out.size()) == 0;
}

}  // namespace varn::quic
