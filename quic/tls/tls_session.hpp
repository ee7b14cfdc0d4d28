// TlsSession: one TLS 1.3 handshake as the QUIC core drives it, without I/O.
//
// The core feeds the CRYPTO stream bytes it receives at each encryption level
// and collects, after every call, what the handshake produced:
//
//   start()                      client: writes the ClientHello (and, when
//                                resuming with 0-RTT, yields the early secret)
//   provide(level, bytes)        CRYPTO data received at `level`, in order
//   take_output(level, buffer)   handshake bytes to send at `level`
//   poll_event()                 secrets, peer transport parameters, completion
//
// Events come out in the order they happened. A SecretReady event carries one
// traffic secret of one level and direction together with the negotiated
// cipher suite; the core derives packet protection keys from it with
// HKDF-Expand-Label ("quic key", "quic iv", "quic hp") using the suite's
// hash. The two directions of a level may come in separate events, and the
// server's 1-RTT write secret comes before the handshake completes (0.5-RTT).
// Output of a level must only be sent once the core holds that level's write
// secret; bytes at a level are produced in order and never re-produced, so
// retransmission is the core's job.
//
// Life cycle:
//
//   created ──start()──► running ──provide()*──► complete ──provide(1-RTT)*
//                           │                        (tickets, post-handshake)
//                           └── any error ──► failed (every later call fails)
//
// Errors: `start` and `provide` fail with TlsError::HandshakeFailed carrying
// the alert to report in CONNECTION_CLOSE (code 0x100 + alert); nothing is
// queued in that case that the core should send. Data at a level below the
// level the handshake reads now is a retransmission and is ignored; data at
// the EarlyData level is refused (UnexpectedCall), as CRYPTO frames never
// travel in 0-RTT packets.
//
// The accessors below the event interface reflect the state reached so far;
// most are only meaningful once HandshakeComplete has been seen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/tls/cipher_suite.hpp"
#include "quic/tls/encryption_level.hpp"
#include "quic/tls/peer_verifier.hpp"
#include "quic/tls/tls_error.hpp"
#include "runtime/result.hpp"

namespace varn::quic::tls {

struct TrafficSecret {
  static constexpr std::size_t kMaxLength = 48;

  EncryptionLevel level = EncryptionLevel::Initial;
  Direction direction = Direction::Read;
  CipherSuite suite = CipherSuite::Aes128GcmSha256;
  std::uint8_t length = 0;  // hash_length(hash_of(suite))
  std::array<std::uint8_t, kMaxLength> bytes{};

  std::span<const std::uint8_t> secret() const { return {bytes.data(), length}; }
};

enum class TlsEventType : std::uint8_t {
  // `secret` holds a new traffic secret.
  SecretReady,
  // The peer's transport parameters arrived: peer_transport_parameters().
  PeerTransportParameters,
  // Client: its Finished is written. Server: the client's Finished verified.
  HandshakeComplete,
};

struct TlsEvent {
  TlsEventType type = TlsEventType::SecretReady;
  TrafficSecret secret;  // SecretReady only
};

enum class EarlyDataStatus : std::uint8_t {
  NotOffered,  // no resumption with 0-RTT was attempted
  Accepted,
  Rejected,  // the client must resend its 0-RTT data in 1-RTT packets
};

class TlsSession {
 public:
  virtual ~TlsSession() = default;

  virtual Result<void, TlsError> start() = 0;
  virtual Result<void, TlsError> provide(EncryptionLevel level, std::span<const std::uint8_t> data) = 0;
  virtual std::optional<TlsEvent> poll_event() = 0;
  // Appends the pending output of `level` to `out`; false when there is none.
  virtual bool take_output(EncryptionLevel level, std::vector<std::uint8_t>& out) = 0;

  virtual bool is_handshake_complete() const = 0;
  virtual std::optional<CipherSuite> cipher_suite() const = 0;
  // Empty until the PeerTransportParameters event.
  virtual std::span<const std::uint8_t> peer_transport_parameters() const = 0;
  virtual std::optional<std::string_view> alpn() const = 0;
  // Client: the name it dialled. Server: the SNI it received, empty if none.
  virtual std::string_view server_name() const = 0;
  virtual std::optional<CertificateType> peer_certificate_type() const = 0;
  // Element 0 is the end entity (for raw keys, the only element: the DER
  // SubjectPublicKeyInfo). Empty when the peer presented none. Resumed
  // sessions report the certificate of the original handshake.
  virtual std::span<const std::vector<std::uint8_t>> peer_certificates() const = 0;
  virtual bool is_resumed() const = 0;
  virtual EarlyDataStatus early_data() const = 0;
  // Client resuming a session: the server's transport parameters stored
  // with the ticket, which bound what it may send in 0-RTT. Empty otherwise.
  virtual std::span<const std::uint8_t> resumption_transport_parameters() const = 0;
  // RFC 5705 / RFC 8446 7.5 exporter; ExporterUnavailable before completion.
  virtual Result<void, TlsError> export_keying_material(std::span<std::uint8_t> out, std::string_view label,
                                                        std::span<const std::uint8_t> context) const = 0;
};

}  // namespace varn::quic::tls
