/*
 * Text names for encryption levels and key directions.
 */
#include "quic/tls/encryption_level.hpp"

namespace varn::quic::tls {

std::string_view to_string(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial: return "Initial";
    case EncryptionLevel::EarlyData: return "EarlyData";
    case EncryptionLevel::Handshake: return "Handshake";
    case EncryptionLevel::Application: return "Application";
  }
  // Reached only for a value outside the enumerators.
  return "Unknown";
}

// Any value other than Read is named "Write".
std::string_view to_string(Direction direction) { return direction == Direction::Read ? "Read" : "Write"; }

}  // namespace varn::quic::tls
