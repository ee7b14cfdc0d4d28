// TokenError: why an address-validation token was not made or not accepted.
//
// A client may present anything as a token, so every kind but SealFailed is
// an ordinary outcome of checking one, not a fault of this endpoint: the
// caller decides whether the client is answered with INVALID_TOKEN or simply
// treated as having no token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::quic {

enum class TokenErrorKind {
  SealFailed,         // the sealer could not seal (a crypto library failure)
  Malformed,          // not a token of ours: wrong size or layout
  WrongKind,          // a Retry token where a NEW_TOKEN one was due, or the reverse
  Forged,             // the sealer's authentication failed: made or changed by someone else
  Expired,            // older than its lifetime, or issued after `now`
  WrongAddress,       // issued to another client address
  WrongConnectionId,  // a Retry token for another Retry's connection ID
  Replayed,           // a NEW_TOKEN token already used for a connection
};

class TokenError : public ErrorRecord<TokenError, TokenErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "TokenError";

  static std::string_view kind_name(TokenErrorKind kind) {
    switch (kind) {
      case TokenErrorKind::SealFailed: return "SealFailed";
      case TokenErrorKind::Malformed: return "Malformed";
      case TokenErrorKind::WrongKind: return "WrongKind";
      case TokenErrorKind::Forged: return "Forged";
      case TokenErrorKind::Expired: return "Expired";
      case TokenErrorKind::WrongAddress: return "WrongAddress";
      case TokenErrorKind::WrongConnectionId: return "WrongConnectionId";
      case TokenErrorKind::Replayed: return "Replayed";
    }
    return "?";
  }

  std::optional<std::string> message() const {
    switch (kind()) {
      case TokenErrorKind::SealFailed: return "address token could not be sealed";
      case TokenErrorKind::Malformed: return "address token is malformed";
      case TokenErrorKind::WrongKind: return "address token is of the wrong kind";
      case TokenErrorKind::Forged: return "address token failed authentication";
      case TokenErrorKind::Expired: return "address token has expired";
      case TokenErrorKind::WrongAddress: return "address token was issued to another address";
      case TokenErrorKind::WrongConnectionId: return "retry token was issued for another connection ID";
      case TokenErrorKind::Replayed: return "address token was already used";
    }
    return std::nullopt;
  }
};

}  // namespace varn::quic
