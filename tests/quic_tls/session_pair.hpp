// Two TLS sessions wired back to back in memory, the way a QUIC core drives
// them: every flight is moved level by level from one side's output to the
// other side's input, and every event is collected, until neither side has
// anything left to say or one of them failed.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quic/tls/tls_config.hpp"
#include "varn-base/src/key.hpp"

namespace varn::quic::tls::testing {

struct Side {
  std::unique_ptr<TlsSession> session;
  std::vector<TrafficSecret> secrets;
  bool complete = false;
  bool got_parameters = false;
  std::optional<TlsError> error;

  void drain_events() {
    while (auto event = session->poll_event()) {
      switch (event->type) {
        case TlsEventType::SecretReady: secrets.push_back(event->secret); break;
        case TlsEventType::PeerTransportParameters: got_parameters = true; break;
        case TlsEventType::HandshakeComplete: complete = true; break;
      }
    }
  }

  std::optional<TrafficSecret> secret(EncryptionLevel level, Direction direction) const {
    for (const auto& s : secrets) {
      if (s.level == level && s.direction == direction) return s;
    }
    return std::nullopt;
  }

  bool failed() const { return error.has_value(); }
  std::optional<std::uint8_t> alert() const { return error ? error->alert() : std::nullopt; }
};

// Optional tap on every flight: (sender is client, level, bytes), may edit them.
using Tap = std::function<void(bool from_client, EncryptionLevel level, std::vector<std::uint8_t>& bytes)>;

struct SessionPair {
  Side client;
  Side server;
  Tap tap;

  SessionPair(std::unique_ptr<TlsSession> c, std::unique_ptr<TlsSession> s) {
    client.session = std::move(c);
    server.session = std::move(s);
  }

  // Moves one round of output from `from` to `to`; true when bytes moved.
  bool transfer(Side& from, Side& to, bool from_client) {
    bool moved = false;
    for (auto level : {EncryptionLevel::Initial, EncryptionLevel::Handshake, EncryptionLevel::Application}) {
      std::vector<std::uint8_t> bytes;
      if (!from.session->take_output(level, bytes)) continue;
      if (tap) tap(from_client, level, bytes);
      moved = true;
      if (to.failed()) continue;
      auto result = to.session->provide(level, bytes);
      if (!result) to.error = std::move(result).error();
      to.drain_events();
    }
    return moved;
  }

  // Starts the client and runs until quiet or failed.
  void run() {
    auto started = client.session->start();
    if (!started) client.error = std::move(started).error();
    client.drain_events();
    auto server_started = server.session->start();
    if (!server_started) server.error = std::move(server_started).error();
    pump();
  }

  void pump() {
    for (int round = 0; round < 16; ++round) {
      const bool a = !client.failed() && transfer(client, server, true);
      const bool b = !server.failed() && transfer(server, client, false);
      if (!a && !b) break;
    }
  }
};

inline std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The 44-byte DER SubjectPublicKeyInfo of an Ed25519 key.
inline std::vector<std::uint8_t> ed25519_spki(const PublicKey& key) {
  std::vector<std::uint8_t> out = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  out.insert(out.end(), key.bytes().begin(), key.bytes().end());
  return out;
}

// Accepts exactly one raw key and records what it was shown.
class ExpectKey final : public PeerVerifier {
 public:
  explicit ExpectKey(std::vector<std::uint8_t> spki) : spki_(std::move(spki)) {}

  Result<void, CertificateRejection> verify(const PeerCertificates& peer) const override {
    std::lock_guard lock(mutex_);
    ++calls_;
    seen_type_ = peer.type;
    seen_name_ = std::string(peer.server_name);
    seen_chain_length_ = peer.chain.size();
    if (peer.chain.size() != 1 || !std::equal(peer.chain[0].begin(), peer.chain[0].end(), spki_.begin(), spki_.end())) {
      return fail(CertificateRejection{alert::kUnknownCa, AnyError::from_message("unexpected key")});
    }
    return {};
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string seen_name() const {
    std::lock_guard lock(mutex_);
    return seen_name_;
  }
  std::optional<CertificateType> seen_type() const {
    std::lock_guard lock(mutex_);
    return seen_type_;
  }

 private:
  std::vector<std::uint8_t> spki_;
  mutable std::mutex mutex_;
  mutable int calls_ = 0;
  mutable std::optional<CertificateType> seen_type_;
  mutable std::string seen_name_;
  mutable std::size_t seen_chain_length_ = 0;
};

// A ticket store in a plain map, for tests.
class MapTicketStore final : public SessionTicketStore {
 public:
  void put(std::string_view name, std::vector<std::uint8_t> ticket) override {
    std::lock_guard lock(mutex_);
    tickets_[std::string(name)].push_back(std::move(ticket));
  }
  std::optional<std::vector<std::uint8_t>> take(std::string_view name) override {
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(std::string(name));
    if (it == tickets_.end() || it->second.empty()) return std::nullopt;
    auto ticket = std::move(it->second.back());
    it->second.pop_back();
    return ticket;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = tickets_.find(name);
    return it == tickets_.end() ? 0 : it->second.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> tickets_;
};

inline const std::vector<std::uint8_t> kClientParameters = bytes_of("client transport parameters");
inline const std::vector<std::uint8_t> kServerParameters = bytes_of("server transport parameters");
inline const std::string kAlpn = "varn-test/1";

}  // namespace varn::quic::tls::testing
