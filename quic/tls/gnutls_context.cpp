/*
 * Builds the read-only GnuTLS state shared by connections: a priority cache, certificate
 * credentials and, for servers, a session-ticket key and an anti-replay store for 0-RTT.
 * create_client and create_server set priorities first, then credentials, then copy verifiers and
 * callbacks from the options. A failure returns early; members already allocated stay in the
 * context and the destructor releases them. The anti-replay callback keeps its own bounded,
 * mutex-guarded record of seen keys.
 */
#include "quic/tls/gnutls_context.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace varn::quic::tls::detail {
namespace {

// PKCS#8 PrivateKeyInfo of an Ed25519 key (RFC 8410) up to the 32-byte seed.
constexpr std::array<std::uint8_t, 16> kEd25519Pkcs8Prefix = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                              0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// The default argument captures the caller's location, so the error points at the failing call
// site rather than here.
TlsError gnutls_failure(TlsErrorKind kind, int rc, std::string_view what,
                        std::source_location where = std::source_location::current()) {
  std::string text(what);
  text += ": ";
  text += gnutls_strerror(rc);
  return TlsError(kind, where).caused_by(AnyError::from_message(std::move(text), where));
}

// Tokens for the GnuTLS priority syntax; the leading plus enables the algorithm.
std::string_view cipher_token(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: return "+AES-128-GCM";
    case CipherSuite::Aes256GcmSha384: return "+AES-256-GCM";
    case CipherSuite::Chacha20Poly1305Sha256: return "+CHACHA20-POLY1305";
  }
  return "";
}

std::string_view group_token(KeyExchangeGroup group) {
  switch (group) {
    case KeyExchangeGroup::X25519: return "+GROUP-X25519";
    case KeyExchangeGroup::Secp256r1: return "+GROUP-SECP256R1";
    case KeyExchangeGroup::Secp384r1: return "+GROUP-SECP384R1";
  }
  return "";
}

// Which certificate types one side uses: Ed25519 raw public keys, X.509, either or both.
struct CertificateTypes {
  bool raw = false;
  bool x509 = false;
};

// TLS 1.3 only, the provider's suites and groups in its order, no middlebox
// compatibility mode (QUIC forbids the fake session id and ChangeCipherSpec),
// and the certificate types each side uses.
std::string priority_string(const CryptoProvider& provider, bool client, CertificateTypes own, CertificateTypes peer) {
  // With the standard provider, a client with no certificate that only verifies X.509 gets this
  // base, then ":+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305", ":-GROUP-ALL", the three group
  // tokens in order, ":%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL", and finally ":+CTYPE-SRV-X509".
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  for (CipherSuite suite : provider.cipher_suites) (p += ':') += cipher_token(suite);
  p += ":-GROUP-ALL";
  for (KeyExchangeGroup group : provider.groups) (p += ':') += group_token(group);
  p += ":%DISABLE_TLS13_COMPAT_MODE:-CTYPE-ALL";
  // Priority tokens name client and server types, not own and peer, so the pair is swapped for a
  // server.
  const CertificateTypes& client_types = client ? own : peer;
  const CertificateTypes& server_types = client ? peer : own;
  if (client_types.raw) p += ":+CTYPE-CLI-RAWPK";
  if (client_types.x509) p += ":+CTYPE-CLI-X509";
  if (server_types.raw) p += ":+CTYPE-SRV-RAWPK";
  if (server_types.x509) p += ":+CTYPE-SRV-X509";
  // Without X.509 on either side only raw keys remain, and those are Ed25519, so signatures are
  // limited to Ed25519.
  if (!own.x509 && !peer.x509) p += ":-SIGN-ALL:+SIGN-EDDSA-ED25519";
  return p;
}

// An empty suite list is reported first when both lists are empty.
Result<void, TlsError> check_provider(const CryptoProvider& provider) {
  if (provider.cipher_suites.empty() || provider.groups.empty()) {
    return fail(TlsError(TlsErrorKind::IncompatibleProvider)
                    .caused_by(AnyError::from_message(provider.cipher_suites.empty() ? "no TLS 1.3 cipher suite"
                                                                                     : "no key-exchange group")));
  }
  return {};
}

// QUIC protects Initial packets with this suite, so a provider without it cannot complete a
// handshake.
Result<void, TlsError> check_initial_suite(const CryptoProvider& provider) {
  if (std::find(provider.cipher_suites.begin(), provider.cipher_suites.end(), CipherSuite::Aes128GcmSha256) ==
      provider.cipher_suites.end()) {
    return fail(TlsError(TlsErrorKind::MissingInitialCipherSuite)
                    .caused_by(AnyError::from_message("TLS_AES_128_GCM_SHA256 is not among the cipher suites")));
  }
  return {};
}

// The emptiness check runs before GnuTLS sees the string. The initial-suite check runs only after
// the priority is stored, so on that failure the priority stays in the context for the destructor.
Result<void, TlsError> set_priority(GnuTlsContext& context, const CryptoProvider& provider, CertificateTypes own,
                                    CertificateTypes peer) {
  VARN_TRY_VOID(check_provider(provider));
  const std::string text = priority_string(provider, context.is_client, own, peer);
  const char* error_position = nullptr;
  const int rc = gnutls_priority_init2(&context.priority, text.c_str(), &error_position, 0);
  if (rc < 0) {
    // Reset so the destructor does not release a priority that was never initialized.
    context.priority = nullptr;
    std::string why = "GnuTLS refused the priorities \"" + text + "\": " + gnutls_strerror(rc);
    return fail(TlsError(TlsErrorKind::IncompatibleProvider).caused_by(AnyError::from_message(std::move(why))));
  }
  return check_initial_suite(provider);
}

// The fixed prefix followed by the 32-byte seed forms a 48-byte DER PKCS#8 key. From it the public
// key is derived and exported as a DER SubjectPublicKeyInfo, and the credentials get both halves.
Result<void, TlsError> add_raw_key(gnutls_certificate_credentials_t credentials,
                                   const std::array<std::uint8_t, 32>& seed) {
  std::array<std::uint8_t, kEd25519Pkcs8Prefix.size() + 32> pkcs8{};
  std::copy(kEd25519Pkcs8Prefix.begin(), kEd25519Pkcs8Prefix.end(), pkcs8.begin());
  std::copy(seed.begin(), seed.end(), pkcs8.begin() + kEd25519Pkcs8Prefix.size());
  gnutls_datum_t key_der{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};

  gnutls_x509_privkey_t x509_key = nullptr;
  gnutls_privkey_t private_key = nullptr;
  gnutls_pubkey_t public_key = nullptr;
  gnutls_datum_t spki{};
  // Default-constructed, this is success; it becomes a failure only if some step below returned a
  // negative code.
  Result<void, TlsError> result;
  int rc = gnutls_x509_privkey_init(&x509_key);
  if (rc >= 0)
    rc = gnutls_x509_privkey_import_pkcs8(x509_key, &key_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rc >= 0) rc = gnutls_privkey_init(&private_key);
  if (rc >= 0) rc = gnutls_privkey_import_x509(private_key, x509_key, 0);
  if (rc >= 0) rc = gnutls_pubkey_init(&public_key);
  if (rc >= 0) rc = gnutls_pubkey_import_privkey(public_key, private_key, 0, 0);
  if (rc >= 0) rc = gnutls_pubkey_export2(public_key, GNUTLS_X509_FMT_DER, &spki);
  if (rc >= 0) {
    rc = gnutls_certificate_set_rawpk_key_mem(credentials, &spki, &key_der, GNUTLS_X509_FMT_DER, nullptr, 0, nullptr, 0,
                                              0);
  }
  // One message covers every step; the GnuTLS text tells which went wrong.
  if (rc < 0) result = fail(gnutls_failure(TlsErrorKind::InvalidCredentials, rc, "Ed25519 raw key"));
  // Cleanup runs whatever the outcome, in reverse order of setup. The stack copy of the key is
  // wiped last.
  gnutls_free(spki.data);
  if (public_key != nullptr) gnutls_pubkey_deinit(public_key);
  if (private_key != nullptr) gnutls_privkey_deinit(private_key);
  if (x509_key != nullptr) gnutls_x509_privkey_deinit(x509_key);
  gnutls_memset(pkcs8.data(), 0, pkcs8.size());
  return result;
}

Result<void, TlsError> add_x509(gnutls_certificate_credentials_t credentials, const X509Credentials& x509) {
  // The datums point into the caller's strings without copying. The const_cast is needed only
  // because gnutls_datum_t holds a non-const pointer.
  gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(x509.certificate_chain_pem.data())),
                       static_cast<unsigned>(x509.certificate_chain_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(x509.private_key_pem.data())),
                     static_cast<unsigned>(x509.private_key_pem.size())};
  const int rc = gnutls_certificate_set_x509_key_mem2(credentials, &chain, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return fail(gnutls_failure(TlsErrorKind::InvalidCredentials, rc, "X.509 certificate and key"));
  return {};
}

// The raw key is added before X.509, into the same credentials object. On a failure the allocated
// credentials stay in the context and the destructor frees them.
Result<void, TlsError> set_credentials(GnuTlsContext& context, const OwnCertificates& own) {
  const int rc = gnutls_certificate_allocate_credentials(&context.credentials);
  if (rc < 0) {
    context.credentials = nullptr;
    return fail(gnutls_failure(TlsErrorKind::Internal, rc, "allocating credentials"));
  }
  // A server holding both kinds uses this one credentials object for each.
  if (own.ed25519_raw_key_seed) VARN_TRY_VOID(add_raw_key(context.credentials, *own.ed25519_raw_key_seed));
  if (own.x509) VARN_TRY_VOID(add_x509(context.credentials, *own.x509));
  return {};
}

CertificateTypes own_types(const OwnCertificates& own) {
  return {own.ed25519_raw_key_seed.has_value(), own.x509.has_value()};
}

}  // namespace

// GnuTLS calls this for each 0-RTT attempt with `self` set to the window and `key` identifying the
// attempt. Zero accepts the early data; GNUTLS_E_DB_ENTRY_EXISTS rejects it.
int AntiReplayWindow::add(void* self, std::time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  auto& window = *static_cast<AntiReplayWindow*>(self);
  std::string entry(reinterpret_cast<const char*>(key->data), key->size);
  std::lock_guard lock(window.mutex_);
  // GnuTLS files each entry to expire one window after it was seen, so any
  // entry expiring a window before this one has expired by now.
  const std::time_t now = expires - static_cast<std::time_t>(kWindowSeconds);
  while (!window.by_expiry_.empty() && window.by_expiry_.begin()->first < now) {
    window.keys_.erase(window.by_expiry_.begin()->second);
    window.by_expiry_.erase(window.by_expiry_.begin());
  }
  // A full window cannot tell a replay apart, so it turns the early data
  // away; the handshake itself goes on.
  if (window.keys_.size() >= kMaxEntries || window.keys_.contains(entry)) return GNUTLS_E_DB_ENTRY_EXISTS;
  // The key goes into both containers, so lookups by key and pruning by expiry stay in step.
  window.keys_.insert(entry);
  window.by_expiry_.emplace(expires, std::move(entry));
  return 0;
}

// The ticket key is wiped before it is freed. Each member is released only if it was set, so a
// context left half built by a failed create is handled.
GnuTlsContext::~GnuTlsContext() {
  if (anti_replay != nullptr) gnutls_anti_replay_deinit(anti_replay);
  if (ticket_key.data != nullptr) {
    gnutls_memset(ticket_key.data, 0, ticket_key.size);
    gnutls_free(ticket_key.data);
  }
  if (priority != nullptr) gnutls_priority_deinit(priority);
  if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
}

// The peer types come from which verifiers are present: a verifier for a type lets the server
// present that type.
Result<std::shared_ptr<const GnuTlsContext>, TlsError> GnuTlsContext::create_client(const ClientOptions& options) {
  auto context = std::make_shared<GnuTlsContext>();
  context->is_client = true;
  const CertificateTypes peer{options.raw_key_verifier != nullptr, options.x509_verifier != nullptr};
  VARN_TRY_VOID(set_priority(*context, options.provider, own_types(options.certificates), peer));
  VARN_TRY_VOID(set_credentials(*context, options.certificates));
  context->raw_key_verifier = options.raw_key_verifier;
  context->x509_verifier = options.x509_verifier;
  context->key_log = options.key_log;
  context->ticket_store = options.ticket_store;
  // Early data is offered only when there is a ticket store to resume from.
  context->offer_early_data = options.enable_early_data && options.ticket_store != nullptr;
  return std::shared_ptr<const GnuTlsContext>(std::move(context));
}

// The priority is set before the credential checks, so the checks below fail with a priority
// already allocated.
Result<std::shared_ptr<const GnuTlsContext>, TlsError> GnuTlsContext::create_server(const ServerOptions& options) {
  auto context = std::make_shared<GnuTlsContext>();
  context->is_client = false;
  const CertificateTypes peer{options.raw_key_verifier != nullptr, options.x509_verifier != nullptr};
  VARN_TRY_VOID(set_priority(*context, options.provider, own_types(options.certificates), peer));
  if (options.certificates.empty()) {
    return fail(TlsError(TlsErrorKind::InvalidCredentials)
                    .caused_by(AnyError::from_message("a server needs a certificate or raw key")));
  }
  // A required client certificate needs a verifier for at least one type.
  if (options.require_client_certificate && !peer.raw && !peer.x509) {
    return fail(TlsError(TlsErrorKind::InvalidCredentials)
                    .caused_by(AnyError::from_message("client certificates are required but none can be verified")));
  }
  VARN_TRY_VOID(set_credentials(*context, options.certificates));
  context->raw_key_verifier = options.raw_key_verifier;
  context->x509_verifier = options.x509_verifier;
  context->key_log = options.key_log;
  // A required certificate demands one. Otherwise any verifier makes the server request a
  // certificate without demanding it, and with no verifier none is asked for.
  context->client_certificate_request = options.require_client_certificate ? GNUTLS_CERT_REQUIRE
                                        : (peer.raw || peer.x509)          ? GNUTLS_CERT_REQUEST
                                                                           : GNUTLS_CERT_IGNORE;
  context->send_session_tickets = options.send_session_tickets;
  // 0-RTT depends on resumption, so it is accepted only when tickets are sent.
  context->accept_early_data = options.send_session_tickets && options.accept_early_data;
  if (context->send_session_tickets) {
    const int rc = gnutls_session_ticket_key_generate(&context->ticket_key);
    if (rc < 0) {
      context->ticket_key = {};
      return fail(gnutls_failure(TlsErrorKind::Internal, rc, "generating the ticket key"));
    }
  }
  if (context->accept_early_data) {
    const int rc = gnutls_anti_replay_init(&context->anti_replay);
    if (rc < 0) {
      context->anti_replay = nullptr;
      return fail(gnutls_failure(TlsErrorKind::Internal, rc, "setting up replay protection"));
    }
    context->replay_window = std::make_unique<AntiReplayWindow>();
    // GnuTLS takes the window in milliseconds; the seconds constant is scaled to match.
    gnutls_anti_replay_set_window(context->anti_replay, AntiReplayWindow::kWindowSeconds * 1000);
    gnutls_anti_replay_set_add_function(context->anti_replay, &AntiReplayWindow::add);
    // The context owns the window through a unique_ptr, so the raw pointer given to GnuTLS lives
    // as long as the anti-replay handle.
    gnutls_anti_replay_set_ptr(context->anti_replay, context->replay_window.get());
  }
  return std::shared_ptr<const GnuTlsContext>(std::move(context));
}

}  // namespace varn::quic::tls::detail
