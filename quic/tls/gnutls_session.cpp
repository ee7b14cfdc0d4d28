/*
 * Adapts a GnuTLS session to the QUIC handshake: QUIC hands in handshake bytes per encryption
 * level, and GnuTLS hands back outgoing bytes, traffic secrets, alerts and transport parameters
 * through callbacks. Each callback finds its GnuTlsSession through the session pointer and records
 * into per-level output buffers, a FIFO of TlsEvents, or the refusal and alert slots. The caller
 * must run start or provide, then drain poll_event and take_output after each call. Refusals
 * raised inside callbacks are held in refusal_ and surface as the error of the public call that
 * triggered them. Any failure clears pending output and events, and every later start or provide
 * fails with UnexpectedCall.
 */
#include "quic/tls/gnutls_session.hpp"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "quic/tls/gnutls_context.hpp"

namespace varn::quic::tls::detail {
namespace {

// Extension code registered for the QUIC transport parameters in init_common.
constexpr std::uint16_t kTransportParametersExtension = 0x39;
// First byte of every ticket encode_ticket writes; decode_ticket rejects any other value, so
// tickets in another layout are dropped instead of misread.
constexpr std::uint8_t kTicketFormat = 1;

// Values outside the four listed levels fall through to Initial.
EncryptionLevel level_of(gnutls_record_encryption_level_t level) {
  switch (level) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return EncryptionLevel::Initial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY: return EncryptionLevel::EarlyData;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return EncryptionLevel::Handshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return EncryptionLevel::Application;
  }
  return EncryptionLevel::Initial;
}

gnutls_record_encryption_level_t gnutls_level(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case EncryptionLevel::EarlyData: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case EncryptionLevel::Handshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case EncryptionLevel::Application: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
  return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
}

// Maps GnuTLS's negotiated cipher and PRF hash onto the three suites QUIC can use; any other pair
// yields nullopt, which makes on_secret fail the handshake.
std::optional<CipherSuite> suite_of(gnutls_cipher_algorithm_t cipher, gnutls_digest_algorithm_t hash) {
  if (cipher == GNUTLS_CIPHER_AES_128_GCM && hash == GNUTLS_DIG_SHA256) return CipherSuite::Aes128GcmSha256;
  if (cipher == GNUTLS_CIPHER_AES_256_GCM && hash == GNUTLS_DIG_SHA384) return CipherSuite::Aes256GcmSha384;
  if (cipher == GNUTLS_CIPHER_CHACHA20_POLY1305 && hash == GNUTLS_DIG_SHA256) {
    return CipherSuite::Chacha20Poly1305Sha256;
  }
  return std::nullopt;
}

// The size check keeps room for the terminating zero inet_pton needs; with INET6_ADDRSTRLEN of 46,
// a 45-character name fits and a 46-character one is taken as not an address. A name matching
// neither family counts as a DNS name.
bool is_ip_literal(std::string_view name) {
  if (name.size() >= INET6_ADDRSTRLEN) return false;
  std::array<char, INET6_ADDRSTRLEN> text{};
  std::copy(name.begin(), name.end(), text.begin());
  std::array<unsigned char, 16> address{};
  return inet_pton(AF_INET, text.data(), address.data()) == 1 || inet_pton(AF_INET6, text.data(), address.data()) == 1;
}

// Writes the low 32 bits of value big-endian: 300 becomes 00 00 01 2C.
void append_u32(std::vector<std::uint8_t>& out, std::size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A stored ticket: format byte, then GnuTLS's session data and the server's
// transport parameters, each behind a 32-bit length.
std::vector<std::uint8_t> encode_ticket(std::span<const std::uint8_t> session_data,
                                        std::span<const std::uint8_t> transport_parameters) {
  // Example: 3 bytes of session data and 2 of parameters give 1 + 4 + 3 + 4 + 2 = 14 bytes, the 9
  // fixed bytes being the format byte and two lengths.
  std::vector<std::uint8_t> out;
  out.reserve(9 + session_data.size() + transport_parameters.size());
  out.push_back(kTicketFormat);
  append_u32(out, session_data.size());
  out.insert(out.end(), session_data.begin(), session_data.end());
  append_u32(out, transport_parameters.size());
  out.insert(out.end(), transport_parameters.begin(), transport_parameters.end());
  return out;
}

// Both spans point into the buffer given to decode_ticket, so that buffer must outlive them.
struct DecodedTicket {
  std::span<const std::uint8_t> session_data;
  std::span<const std::uint8_t> transport_parameters;
};

// Rejects a wrong format byte, a length field cut short, a length past the end, and trailing bytes
// after the second part.
std::optional<DecodedTicket> decode_ticket(std::span<const std::uint8_t> in) {
  if (in.empty() || in[0] != kTicketFormat) return std::nullopt;
  in = in.subspan(1);
  std::array<std::span<const std::uint8_t>, 2> parts;
  for (auto& part : parts) {
    if (in.size() < 4) return std::nullopt;
    const std::size_t length =
        (std::size_t{in[0]} << 24) | (std::size_t{in[1]} << 16) | (std::size_t{in[2]} << 8) | std::size_t{in[3]};
    in = in.subspan(4);
    if (in.size() < length) return std::nullopt;
    part = in.first(length);
    in = in.subspan(length);
  }
  if (!in.empty()) return std::nullopt;
  return DecodedTicket{parts[0], parts[1]};
}

// Handshake bytes travel through on_handshake_data and gnutls_handshake_write, never GnuTLS's
// record transport, so any attempt to send records fails.
ssize_t refuse_push(gnutls_transport_ptr_t, const void*, size_t) {
  errno = EIO;
  return -1;
}

// EAGAIN makes gnutls_handshake stop with GNUTLS_E_AGAIN when it runs out of input, which drive
// treats as waiting for more.
ssize_t refuse_pull(gnutls_transport_ptr_t, void*, size_t) {
  errno = EAGAIN;
  return -1;
}

// One QUIC handshake over a context that sessions share; the object must not move after
// init_common, because GnuTLS keeps its address for the callbacks.
class GnuTlsSession final : public TlsSession {
 public:
  GnuTlsSession(std::shared_ptr<const GnuTlsContext> context, const std::vector<std::string>& alpn,
                std::optional<std::vector<std::uint8_t>> transport_parameters)
      : context_(std::move(context)), alpn_offered_(alpn), local_parameters_(std::move(transport_parameters)) {}

  // Secrets still queued as events are wiped so they do not linger in freed memory.
  ~GnuTlsSession() override {
    if (session_ != nullptr) gnutls_deinit(session_);
    for (auto& event : events_) gnutls_memset(event.secret.bytes.data(), 0, event.secret.bytes.size());
  }

  GnuTlsSession(const GnuTlsSession&) = delete;
  GnuTlsSession& operator=(const GnuTlsSession&) = delete;

  Result<void, TlsError> init_client(std::string_view server_name);
  Result<void, TlsError> init_server();

  Result<void, TlsError> start() override;
  Result<void, TlsError> provide(EncryptionLevel level, std::span<const std::uint8_t> data) override;
  std::optional<TlsEvent> poll_event() override;
  bool take_output(EncryptionLevel level, std::vector<std::uint8_t>& out) override;

  bool is_handshake_complete() const override { return complete_; }
  std::optional<CipherSuite> cipher_suite() const override { return suite_; }
  std::span<const std::uint8_t> peer_transport_parameters() const override { return peer_parameters_; }
  std::optional<std::string_view> alpn() const override {
    if (!alpn_) return std::nullopt;
    return std::string_view(*alpn_);
  }
  std::string_view server_name() const override { return server_name_; }
  std::optional<CertificateType> peer_certificate_type() const override { return peer_type_; }
  std::span<const std::vector<std::uint8_t>> peer_certificates() const override { return peer_certificates_; }
  bool is_resumed() const override { return resumed_; }
  EarlyDataStatus early_data() const override { return early_data_; }
  std::span<const std::uint8_t> resumption_transport_parameters() const override { return resumption_parameters_; }
  Result<void, TlsError> export_keying_material(std::span<std::uint8_t> out, std::string_view label,
                                                std::span<const std::uint8_t> context) const override;

 private:
  // Valid only after init_common stored this pointer in the session.
  static GnuTlsSession& self(gnutls_session_t session) {
    return *static_cast<GnuTlsSession*>(gnutls_session_get_ptr(session));
  }

  // GnuTLS callbacks.
  static int on_handshake_data(gnutls_session_t session, gnutls_record_encryption_level_t level,
                               gnutls_handshake_description_t type, const void* data, size_t size);
  static int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* read,
                       const void* write, size_t size);
  static int on_alert(gnutls_session_t session, gnutls_record_encryption_level_t level,
                      gnutls_alert_level_t alert_level, gnutls_alert_description_t alert);
  static int on_handshake_message(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                                  const gnutls_datum_t* message);
  static int on_verify(gnutls_session_t session);
  static int on_key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);
  static int on_receive_parameters(gnutls_session_t session, const unsigned char* data, size_t size);
  static int on_send_parameters(gnutls_session_t session, gnutls_buffer_t out);

  // Applies the context's shared priorities and credentials, registers the transport-parameter
  // extension and ALPN list, and installs every callback.
  Result<void, TlsError> init_common(unsigned flags);
  // Runs gnutls_handshake over the bytes already written; completion goes to finish_handshake,
  // waiting returns success.
  Result<void, TlsError> drive();
  Result<void, TlsError> finish_handshake();
  // Turns a GnuTLS error into the failure, preferring a callback's refusal and then the alert
  // GnuTLS sent.
  TlsError fail_handshake(int rc);
  // Records the failure, clears pending output and wipes queued secrets.
  TlsError fail_with(TlsError error);
  // Refuses the handshake from inside a callback with our own alert; the
  // callback then returns an error to GnuTLS.
  int refuse(std::uint8_t alert, std::string reason);
  // Returns 0 or GNUTLS_E_USER_ERROR with refusal_ set; may run several times, each run refreshing
  // alpn_.
  int check_peer_extensions();
  int verify_peer();
  void store_ticket();
  void read_server_name();
  void read_peer_certificates();
  // Events are queued in order and handed out by poll_event.
  void push_event(TlsEvent event) { events_.push_back(event); }

  std::shared_ptr<const GnuTlsContext> context_;
  gnutls_session_t session_ = nullptr;
  bool is_client_ = true;
  std::vector<std::string> alpn_offered_;
  std::optional<std::vector<std::uint8_t>> local_parameters_;
  // The peer's latest parameters; on a client these are the server's and go into stored tickets.
  std::vector<std::uint8_t> peer_parameters_;
  // Separate from peer_parameters_ being empty, because an empty parameter list is valid.
  bool have_peer_parameters_ = false;
  // Server parameters remembered with the ticket this client resumes, empty when none was usable.
  std::vector<std::uint8_t> resumption_parameters_;

  // Bytes GnuTLS produced and take_output has not yet handed out, one buffer per encryption level.
  std::array<std::vector<std::uint8_t>, kEncryptionLevelCount> output_;
  std::vector<TlsEvent> events_;
  // Index of the next event poll_event returns; events before it have been handed out and wiped.
  std::size_t next_event_ = 0;
  // Highest level with a read secret; provide drops input below it.
  EncryptionLevel read_level_ = EncryptionLevel::Initial;

  bool started_ = false;
  bool complete_ = false;
  bool resumed_ = false;
  // Set only by an early-data write secret, so only a client that sent 0-RTT reports Rejected.
  bool offered_early_data_ = false;
  EarlyDataStatus early_data_ = EarlyDataStatus::NotOffered;
  std::optional<CipherSuite> suite_;
  std::optional<std::string> alpn_;
  std::string server_name_;
  ServerNameType server_name_type_ = ServerNameType::None;
  std::optional<CertificateType> peer_type_;
  std::vector<std::vector<std::uint8_t>> peer_certificates_;

  // The first refusal from a callback, waiting to become the result of the call that ran it.
  std::optional<TlsError> refusal_;
  // The first alert GnuTLS handed to on_alert.
  std::optional<std::uint8_t> sent_alert_;
  // Once set, start and provide fail with UnexpectedCall.
  std::optional<TlsError> failure_;
};

Result<void, TlsError> GnuTlsSession::init_common(unsigned flags) {
  // Raw public keys are enabled for every session; EndOfEarlyData is turned off because QUIC does
  // not send that message.
  flags |= GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  int rc = gnutls_init(&session_, flags);
  if (rc < 0) {
    // Reset so the destructor never deinitializes a session that was not created.
    session_ = nullptr;
    return fail(TlsError(TlsErrorKind::Internal).caused_by(AnyError::from_message(gnutls_strerror(rc))));
  }
  // Must come before any GnuTLS call that can run a callback, since self() reads it.
  gnutls_session_set_ptr(session_, this);
  rc = gnutls_priority_set(session_, context_->priority);
  if (rc >= 0) rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, context_->credentials);
  if (rc >= 0) {
    // The flags make the parameters travel in the ClientHello and in EncryptedExtensions.
    rc = gnutls_session_ext_register(session_, "quic_transport_parameters", kTransportParametersExtension,
                                     GNUTLS_EXT_TLS, &on_receive_parameters, &on_send_parameters, nullptr, nullptr,
                                     nullptr, GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  }
  // With no protocols offered, no ALPN is set, and check_peer_extensions accepts the absence of a
  // selected one.
  if (rc >= 0 && !alpn_offered_.empty()) {
    std::vector<gnutls_datum_t> protocols;
    protocols.reserve(alpn_offered_.size());
    for (const std::string& id : alpn_offered_) {
      protocols.push_back(
          {reinterpret_cast<unsigned char*>(const_cast<char*>(id.data())), static_cast<unsigned>(id.size())});
    }
    // The datums point into alpn_offered_, whose strings stay alive as long as the session.
    rc = gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                   GNUTLS_ALPN_MANDATORY);
  }
  if (rc < 0) {
    return fail(TlsError(TlsErrorKind::Internal).caused_by(AnyError::from_message(gnutls_strerror(rc))));
  }
  gnutls_handshake_set_read_function(session_, &on_handshake_data);
  gnutls_handshake_set_secret_function(session_, &on_secret);
  gnutls_alert_set_read_function(session_, &on_alert);
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, &on_handshake_message);
  gnutls_session_set_verify_function(session_, &on_verify);
  // Installed even without a key log: GnuTLS's own writes to SSLKEYLOGFILE.
  gnutls_session_set_keylog_function(session_, &on_key_log);
  gnutls_transport_set_push_function(session_, &refuse_push);
  gnutls_transport_set_pull_function(session_, &refuse_pull);
  return {};
}

Result<void, TlsError> GnuTlsSession::init_client(std::string_view server_name) {
  is_client_ = true;
  unsigned flags = GNUTLS_CLIENT;
  // Without a store, the session does not take tickets, since nothing could keep them.
  if (context_->ticket_store == nullptr) flags |= GNUTLS_NO_TICKETS;
  if (context_->offer_early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  VARN_TRY_VOID(init_common(flags));
  server_name_ = std::string(server_name);
  server_name_type_ = is_ip_literal(server_name) ? ServerNameType::IpAddress : ServerNameType::Dns;
  // IP literals and an empty name are never sent as SNI; server_name_ still keeps them for
  // certificate checks.
  if (server_name_type_ == ServerNameType::Dns && !server_name.empty()) {
    const int rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rc < 0) {
      return fail(TlsError(TlsErrorKind::Internal).caused_by(AnyError::from_message(gnutls_strerror(rc))));
    }
  }
  if (context_->ticket_store != nullptr) {
    // A stored ticket that fails to decode or that GnuTLS refuses just leads to a full handshake
    // with no resumption parameters.
    if (auto stored = context_->ticket_store->take(server_name)) {
      if (auto ticket = decode_ticket(*stored)) {
        if (gnutls_session_set_data(session_, ticket->session_data.data(), ticket->session_data.size()) >= 0) {
          resumption_parameters_.assign(ticket->transport_parameters.begin(), ticket->transport_parameters.end());
        }
      }
    }
  }
  return {};
}

Result<void, TlsError> GnuTlsSession::init_server() {
  is_client_ = false;
  // Automatic tickets are off so finish_handshake sends exactly one after its checks pass.
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET;
  if (!context_->send_session_tickets) flags |= GNUTLS_NO_TICKETS;
  if (context_->accept_early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
  VARN_TRY_VOID(init_common(flags));
  gnutls_certificate_server_set_request(session_, context_->client_certificate_request);
  if (context_->send_session_tickets) {
    // Every session of this context shares the key, so a ticket from one connection resumes on
    // another.
    const int rc = gnutls_session_ticket_enable_server(session_, &context_->ticket_key);
    if (rc < 0) {
      return fail(TlsError(TlsErrorKind::Internal).caused_by(AnyError::from_message(gnutls_strerror(rc))));
    }
  }
  if (context_->accept_early_data) {
    // The context's shared window rejects a ClientHello with early data it has seen before.
    gnutls_anti_replay_enable(session_, context_->anti_replay);
    // QUIC carries 0-RTT data outside TLS; the only limit it allows is none.
    gnutls_record_set_max_early_data_size(session_, 0xffffffffu);
  }
  return {};
}

Result<void, TlsError> GnuTlsSession::start() {
  // A failed session stays failed; calling start again reports the misuse.
  if (failure_) return fail(TlsError(TlsErrorKind::UnexpectedCall));
  // Repeated calls do nothing.
  if (started_) return {};
  started_ = true;
  // A server has nothing to say before the ClientHello.
  if (!is_client_) return {};
  return drive();
}

Result<void, TlsError> GnuTlsSession::provide(EncryptionLevel level, std::span<const std::uint8_t> data) {
  // No handshake messages are ever carried at the early-data level, so input there is a misuse.
  if (failure_ || level == EncryptionLevel::EarlyData) return fail(TlsError(TlsErrorKind::UnexpectedCall));
  // The first provide also counts as starting, which is how a server begins.
  started_ = true;
  // GnuTLS cannot decrypt below the level it reads now (it would fail the
  // handshake): such data is a retransmission of what it already has.
  if (data.empty() || level < read_level_) return {};
  // Feeds GnuTLS; its callbacks may queue output, events or a refusal before this returns.
  const int rc = gnutls_handshake_write(session_, gnutls_level(level), data.data(), data.size());
  if (rc < 0) return fail(fail_handshake(rc));
  // After completion, input is post-handshake messages such as NewSessionTicket, which
  // gnutls_handshake_write processes itself, so drive is not called again.
  if (complete_) {
    if (refusal_) return fail(fail_with(*std::move(refusal_)));
    return {};
  }
  return drive();
}

Result<void, TlsError> GnuTlsSession::drive() {
  // Advances the handshake as far as the data written so far allows.
  const int rc = gnutls_handshake(session_);
  if (rc == 0) return finish_handshake();
  // A refusal set by a callback wins over GNUTLS_E_AGAIN or GnuTLS's own error code, so the caller
  // sees our alert.
  if (refusal_) return fail(fail_with(*std::move(refusal_)));
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) return {};
  return fail(fail_handshake(rc));
}

Result<void, TlsError> GnuTlsSession::finish_handshake() {
  // A hook may have refused even though GnuTLS reported success.
  if (refusal_) return fail(fail_with(*std::move(refusal_)));
  complete_ = true;
  suite_ = suite_of(gnutls_cipher_get(session_), gnutls_prf_hash_get(session_));
  resumed_ = gnutls_session_is_resumed(session_) != 0;
  // Checked again because a resumed client sees no certificate messages, and so its last hook
  // check can be the one on Finished.
  if (check_peer_extensions() != 0) return fail(fail_with(*std::move(refusal_)));
  read_peer_certificates();
  // Accepted comes from GnuTLS's flag; otherwise Rejected only if this side sent early data, else
  // it stays NotOffered.
  const bool early_accepted = (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
  if (early_accepted) {
    early_data_ = EarlyDataStatus::Accepted;
  } else if (offered_early_data_) {
    early_data_ = EarlyDataStatus::Rejected;
  }
  if (!is_client_ && context_->send_session_tickets) {
    // A ticket that cannot be made costs the client a full handshake next
    // time, nothing more.
    (void)gnutls_session_ticket_send(session_, 1, 0);
  }
  // Queued after every SecretReady event of the handshake, so the caller sees the keys before
  // completion.
  TlsEvent event;
  event.type = TlsEventType::HandshakeComplete;
  push_event(event);
  return {};
}

TlsError GnuTlsSession::fail_handshake(int rc) {
  if (refusal_) return fail_with(*std::move(refusal_));
  // GnuTLS reports the alert it picks through on_alert, which fills sent_alert_; with none,
  // internal_error is reported.
  if (!sent_alert_) (void)gnutls_alert_send_appropriate(session_, rc);
  const std::uint8_t alert = sent_alert_.value_or(alert::kInternalError);
  return fail_with(TlsError::handshake_failed(alert).caused_by(AnyError::from_message(gnutls_strerror(rc))));
}

TlsError GnuTlsSession::fail_with(TlsError error) {
  // Dropped so a later path cannot report a stale refusal.
  refusal_.reset();
  failure_ = error;
  for (auto& output : output_) output.clear();
  // Secrets of events not yet polled are wiped before being discarded.
  for (auto& event : events_) gnutls_memset(event.secret.bytes.data(), 0, event.secret.bytes.size());
  events_.clear();
  next_event_ = 0;
  return error;
}

int GnuTlsSession::refuse(std::uint8_t alert, std::string reason) {
  // Only the first refusal is kept, so the original cause survives when later callbacks fail too.
  if (!refusal_) refusal_ = TlsError::handshake_failed(alert).caused_by(AnyError::from_message(std::move(reason)));
  return GNUTLS_E_USER_ERROR;
}

std::optional<TlsEvent> GnuTlsSession::poll_event() {
  if (next_event_ == events_.size()) return std::nullopt;
  // The caller gets a copy, and the stored secret is wiped at once so only the copy holds it.
  TlsEvent event = events_[next_event_];
  gnutls_memset(events_[next_event_].secret.bytes.data(), 0, TrafficSecret::kMaxLength);
  // The queue is reset once drained, so it does not keep growing across the handshake.
  if (++next_event_ == events_.size()) {
    events_.clear();
    next_event_ = 0;
  }
  return event;
}

bool GnuTlsSession::take_output(EncryptionLevel level, std::vector<std::uint8_t>& out) {
  // Appends instead of replacing, so one out can collect several calls; returns false and leaves
  // out untouched when nothing is pending.
  auto& pending = output_[index_of(level)];
  if (pending.empty()) return false;
  out.insert(out.end(), pending.begin(), pending.end());
  pending.clear();
  return true;
}

Result<void, TlsError> GnuTlsSession::export_keying_material(std::span<std::uint8_t> out, std::string_view label,
                                                             std::span<const std::uint8_t> context) const {
  // Needs the completed handshake's keys; a failed session has no usable exporter.
  if (!complete_ || failure_) return fail(TlsError(TlsErrorKind::ExporterUnavailable));
  const int rc = gnutls_prf_rfc5705(session_, label.size(), label.data(), context.size(),
                                    reinterpret_cast<const char*>(context.data()), out.size(),
                                    reinterpret_cast<char*>(out.data()));
  if (rc < 0) return fail(TlsError(TlsErrorKind::Internal).caused_by(AnyError::from_message(gnutls_strerror(rc))));
  return {};
}

// Both sides insist on the transport parameters, and on a protocol when they
// offer any: GnuTLS enforces neither when the peer omits the extension.
int GnuTlsSession::check_peer_extensions() {
  // A refusal here makes GnuTLS abort; on_handshake_message and finish_handshake both return this
  // code.
  if (!have_peer_parameters_) {
    return refuse(alert::kMissingExtension, "the peer sent no QUIC transport parameters");
  }
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) >= 0) {
    alpn_ = std::string(reinterpret_cast<const char*>(selected.data), selected.size);
  } else if (!alpn_offered_.empty()) {
    return refuse(alert::kNoApplicationProtocol, "no application protocol was agreed");
  }
  return 0;
}

void GnuTlsSession::read_peer_certificates() {
  // Runs once; a second finish_handshake keeps the first copy.
  if (!peer_certificates_.empty()) return;
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session_, &count);
  if (list == nullptr || count == 0) return;
  const auto type = gnutls_certificate_type_get2(session_, GNUTLS_CTYPE_PEERS);
  // A type other than these two leaves peer_type_ empty while the bytes are still copied.
  if (type == GNUTLS_CRT_RAWPK) {
    peer_type_ = CertificateType::RawPublicKey;
  } else if (type == GNUTLS_CRT_X509) {
    peer_type_ = CertificateType::X509;
  }
  peer_certificates_.reserve(count);
  for (unsigned i = 0; i < count; ++i) peer_certificates_.emplace_back(list[i].data, list[i].data + list[i].size);
}

// Stores GnuTLS's resumption data with the server's transport parameters, which a later session
// reads back as resumption_transport_parameters.
void GnuTlsSession::store_ticket() {
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_, &data) < 0) return;
  context_->ticket_store->put(server_name_, encode_ticket({data.data, data.size}, peer_parameters_));
  // The session data holds resumption secrets, so it is wiped before freeing.
  gnutls_memset(data.data, 0, data.size);
  gnutls_free(data.data);
}

void GnuTlsSession::read_server_name() {
  std::array<char, 256> name{};
  size_t length = name.size();
  unsigned name_type = 0;
  // Reads the first name only; anything but a DNS name, or a name longer than the buffer, leaves
  // server_name_ empty and its type None.
  if (gnutls_server_name_get(session_, name.data(), &length, &name_type, 0) >= 0 && name_type == GNUTLS_NAME_DNS) {
    server_name_.assign(name.data(), length);
    server_name_type_ = ServerNameType::Dns;
  }
}

int GnuTlsSession::verify_peer() {
  // The role names the side being verified: a client verifies a server.
  const VerifiedRole role = is_client_ ? VerifiedRole::Server : VerifiedRole::Client;
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session_, &count);
  if (list == nullptr || count == 0) {
    // A server accepts no certificate unless the context requires one; a client always needs the
    // server's.
    if (!is_client_ && context_->client_certificate_request != GNUTLS_CERT_REQUIRE) return 0;
    return refuse(is_client_ ? alert::kBadCertificate : alert::kCertificateRequired,
                  "the peer presented no certificate");
  }
  const auto gnutls_type = gnutls_certificate_type_get2(session_, GNUTLS_CTYPE_PEERS);
  const PeerVerifier* verifier = nullptr;
  CertificateType type = CertificateType::X509;
  if (gnutls_type == GNUTLS_CRT_RAWPK) {
    type = CertificateType::RawPublicKey;
    verifier = context_->raw_key_verifier.get();
  } else if (gnutls_type == GNUTLS_CRT_X509) {
    verifier = context_->x509_verifier.get();
  }
  // GnuTLS takes whatever type the peer sends, even one it never offered.
  if (verifier == nullptr) {
    return refuse(alert::kUnsupportedCertificate,
                  std::string("the peer presented a certificate of a type this side does not accept: ") +
                      gnutls_certificate_type_get_name(gnutls_type));
  }
  // The spans point into GnuTLS's copy of the chain and are valid only during verify.
  std::vector<std::span<const std::uint8_t>> chain;
  chain.reserve(count);
  for (unsigned i = 0; i < count; ++i) chain.emplace_back(list[i].data, list[i].size);
  // The peer's name and its type go along so the verifier can match the certificate against the
  // name.
  const PeerCertificates peer{role, type, chain, server_name_, server_name_type_};
  auto verdict = verifier->verify(peer);
  if (!verdict) {
    CertificateRejection rejection = std::move(verdict).error();
    // Set directly, unlike refuse, so the verifier's alert and reason replace any earlier refusal.
    refusal_ = TlsError::handshake_failed(rejection.alert).caused_by(std::move(rejection.reason));
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

int GnuTlsSession::on_handshake_data(gnutls_session_t session, gnutls_record_encryption_level_t level,
                                     gnutls_handshake_description_t type, const void* data, size_t size) {
  // GnuTLS reports the compatibility-mode ChangeCipherSpec, which QUIC never sends.
  if (type == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;
  // Appends to the buffer of the level GnuTLS writes at, so messages keep their order within each
  // level.
  auto& output = self(session).output_[index_of(level_of(level))];
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  output.insert(output.end(), bytes, bytes + size);
  return 0;
}

int GnuTlsSession::on_secret(gnutls_session_t session, gnutls_record_encryption_level_t gnutls_level_value,
                             const void* read, const void* write, size_t size) {
  GnuTlsSession& s = self(session);
  const EncryptionLevel level = level_of(gnutls_level_value);
  // The early cipher is known only through its own getters at this point.
  const auto suite = level == EncryptionLevel::EarlyData
                         ? suite_of(gnutls_early_cipher_get(session), gnutls_early_prf_hash_get(session))
                         : suite_of(gnutls_cipher_get(session), gnutls_prf_hash_get(session));
  // Also guarantees the secret fits the event buffer, since its size must equal the suite's hash
  // length, for example 32 for SHA-256 and 48 for SHA-384.
  if (!suite || size != hash_length(hash_of(*suite))) return GNUTLS_E_INTERNAL_ERROR;
  // GnuTLS may supply one or both directions per level; each non-null one becomes its own event.
  for (const auto& [secret, direction] : {std::pair{read, Direction::Read}, std::pair{write, Direction::Write}}) {
    if (secret == nullptr) continue;
    TlsEvent event;
    event.type = TlsEventType::SecretReady;
    event.secret.level = level;
    event.secret.direction = direction;
    event.secret.suite = *suite;
    event.secret.length = static_cast<std::uint8_t>(size);
    std::memcpy(event.secret.bytes.data(), secret, size);
    s.push_event(event);
    // Raising read_level_ here is what lets provide drop retransmitted bytes from earlier levels.
    if (direction == Direction::Read && level > s.read_level_) s.read_level_ = level;
    if (direction == Direction::Write && level == EncryptionLevel::EarlyData) s.offered_early_data_ = true;
  }
  return 0;
}

int GnuTlsSession::on_alert(gnutls_session_t session, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                            gnutls_alert_description_t alert) {
  GnuTlsSession& s = self(session);
  // Keeps the first alert, which is the one fail_handshake reports.
  if (!s.sent_alert_) s.sent_alert_ = static_cast<std::uint8_t>(alert);
  return 0;
}

int GnuTlsSession::on_handshake_message(gnutls_session_t session, unsigned type, unsigned when, unsigned incoming,
                                        const gnutls_datum_t*) {
  GnuTlsSession& s = self(session);
  // Only messages from the peer are checked; this side's own messages pass.
  if (!incoming) return 0;
  // QUIC updates keys itself; a TLS KeyUpdate is a protocol violation.
  if (type == GNUTLS_HANDSHAKE_KEY_UPDATE) {
    return s.refuse(alert::kUnexpectedMessage, "TLS KeyUpdate is not allowed in QUIC");
  }
  // The server checks once the ClientHello is parsed, so it refuses before sending any reply.
  if (!s.is_client_ && type == GNUTLS_HANDSHAKE_CLIENT_HELLO && when == GNUTLS_HOOK_POST) {
    s.read_server_name();
    return s.check_peer_extensions();
  }
  // GnuTLS parses EncryptedExtensions after its hooks run, so the client
  // checks them when the next message arrives, before it answers.
  if (s.is_client_ && when == GNUTLS_HOOK_PRE &&
      (type == GNUTLS_HANDSHAKE_CERTIFICATE_REQUEST || type == GNUTLS_HANDSHAKE_CERTIFICATE_PKT ||
       type == GNUTLS_HANDSHAKE_FINISHED)) {
    return s.check_peer_extensions();
  }
  if (when != GNUTLS_HOOK_POST) return 0;
  // Each NewSessionTicket the client receives is stored under the server name, replacing nothing
  // here; what put does with repeats is up to the store.
  if (s.is_client_ && type == GNUTLS_HANDSHAKE_NEW_SESSION_TICKET && s.context_->ticket_store != nullptr) {
    s.store_ticket();
  }
  return 0;
}

int GnuTlsSession::on_verify(gnutls_session_t session) { return self(session).verify_peer(); }

int GnuTlsSession::on_key_log(gnutls_session_t session, const char* label, const gnutls_datum_t* secret) {
  GnuTlsSession& s = self(session);
  // Nothing is logged when the context has no key log.
  if (s.context_->key_log == nullptr) return 0;
  gnutls_datum_t client_random{};
  gnutls_datum_t server_random{};
  gnutls_session_get_random(session, &client_random, &server_random);
  // Labels each secret with the client random, the value key-log lines are keyed by.
  s.context_->key_log->log(label, {client_random.data, client_random.size}, {secret->data, secret->size});
  return 0;
}

int GnuTlsSession::on_receive_parameters(gnutls_session_t session, const unsigned char* data, size_t size) {
  GnuTlsSession& s = self(session);
  // A repeated extension overwrites the bytes, but the event is queued only once.
  s.peer_parameters_.assign(data, data + size);
  if (!s.have_peer_parameters_) {
    s.have_peer_parameters_ = true;
    TlsEvent event;
    event.type = TlsEventType::PeerTransportParameters;
    s.push_event(event);
  }
  return 0;
}

int GnuTlsSession::on_send_parameters(gnutls_session_t session, gnutls_buffer_t out) {
  GnuTlsSession& s = self(session);
  // Without local parameters the extension is not sent at all.
  if (!s.local_parameters_) return 0;
  // An empty list is valid (every parameter at its default) and still sent.
  if (s.local_parameters_->empty()) return GNUTLS_E_INT_RET_0;
  // Returning the appended length tells GnuTLS how many bytes the extension holds.
  const int rc = gnutls_buffer_append_data(out, s.local_parameters_->data(), s.local_parameters_->size());
  if (rc < 0) return rc;
  return static_cast<int>(s.local_parameters_->size());
}

}  // namespace

// Fails, with the session destroyed, if GnuTLS setup fails; the handshake itself begins at start.
Result<std::unique_ptr<TlsSession>, TlsError> make_client_session(
    std::shared_ptr<const GnuTlsContext> context, const std::vector<std::string>& alpn, std::string_view server_name,
    std::optional<std::vector<std::uint8_t>> transport_parameters) {
  auto session = std::make_unique<GnuTlsSession>(std::move(context), alpn, std::move(transport_parameters));
  VARN_TRY_VOID(session->init_client(server_name));
  return std::unique_ptr<TlsSession>(std::move(session));
}

// The server session waits for the first provide; start does nothing for it.
Result<std::unique_ptr<TlsSession>, TlsError> make_server_session(
    std::shared_ptr<const GnuTlsContext> context, const std::vector<std::string>& alpn,
    std::optional<std::vector<std::uint8_t>> transport_parameters) {
  auto session = std::make_unique<GnuTlsSession>(std::move(context), alpn, std::move(transport_parameters));
  VARN_TRY_VOID(session->init_server());
  return std::unique_ptr<TlsSession>(std::move(session));
}

}  // namespace varn::quic::tls::detail
