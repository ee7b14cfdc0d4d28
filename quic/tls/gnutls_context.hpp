// GnuTlsContext: the GnuTLS state a configuration prepares once and every
// session made from it shares: credentials, priorities, the server's ticket
// key and replay window, and the upper layer's verifiers, store and key log.
//
// Internal to this library: it exposes GnuTLS types, so only .cpp files of
// quic/tls include it. Immutable after creation; GnuTLS allows credentials,
// priorities and ticket keys to be used by many sessions at once, and the
// replay window locks itself.
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "quic/tls/tls_config.hpp"

namespace varn::quic::tls::detail {

// The ClientHellos with early data seen within the replay window. GnuTLS
// asks it to add each one; a hit (or a full window) rejects the early data.
class AntiReplayWindow {
 public:
  static constexpr std::size_t kMaxEntries = 1 << 16;
  static constexpr unsigned kWindowSeconds = 10;

  // A gnutls_db_add_func; `self` is the window.
  static int add(void* self, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t* data);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> keys_;
  std::multimap<std::time_t, std::string> by_expiry_;
};

struct GnuTlsContext {
  GnuTlsContext() = default;
  GnuTlsContext(const GnuTlsContext&) = delete;
  GnuTlsContext& operator=(const GnuTlsContext&) = delete;
  ~GnuTlsContext();

  static Result<std::shared_ptr<const GnuTlsContext>, TlsError> create_client(const ClientOptions& options);
  static Result<std::shared_ptr<const GnuTlsContext>, TlsError> create_server(const ServerOptions& options);

  bool is_client = true;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::shared_ptr<const PeerVerifier> raw_key_verifier;
  std::shared_ptr<const PeerVerifier> x509_verifier;
  std::shared_ptr<KeyLog> key_log;

  // Client.
  std::shared_ptr<SessionTicketStore> ticket_store;
  bool offer_early_data = false;

  // Server.
  gnutls_certificate_request_t client_certificate_request = GNUTLS_CERT_IGNORE;
  bool send_session_tickets = false;
  bool accept_early_data = false;
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  std::unique_ptr<AntiReplayWindow> replay_window;
};

}  // namespace varn::quic::tls::detail
