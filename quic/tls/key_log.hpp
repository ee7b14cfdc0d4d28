// KeyLog: where a session writes its traffic secrets for debugging tools such
// as Wireshark, in the NSS key-log format
// ("<LABEL> <client random hex> <secret hex>", one line per secret).
//
// Sessions log only when their configuration holds a KeyLog; otherwise no
// secret leaves the session, even when SSLKEYLOGFILE is set (GnuTLS would
// otherwise write to it by itself). Implementations are called from any
// thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace varn::quic::tls {

class KeyLog {
 public:
  virtual ~KeyLog() = default;
  // `label` is an NSS label such as "CLIENT_HANDSHAKE_TRAFFIC_SECRET".
  virtual void log(std::string_view label, std::span<const std::uint8_t> client_random,
                   std::span<const std::uint8_t> secret) = 0;
};

// One line of the NSS key-log format, with its newline.
std::string format_key_log_line(std::string_view label, std::span<const std::uint8_t> client_random,
                                std::span<const std::uint8_t> secret);

// Appends lines to a file, opened once; every line is flushed at once so
// that a crash loses nothing. A file that cannot be opened logs nothing.
class KeyLogFile final : public KeyLog {
 public:
  explicit KeyLogFile(const std::string& path);
  ~KeyLogFile() override;
  KeyLogFile(const KeyLogFile&) = delete;
  KeyLogFile& operator=(const KeyLogFile&) = delete;

  // The file named by the environment variable SSLKEYLOGFILE; a log that
  // writes nothing when the variable is unset or empty.
  static std::shared_ptr<KeyLogFile> from_environment();

  bool is_open() const { return file_ != nullptr; }
  void log(std::string_view label, std::span<const std::uint8_t> client_random,
           std::span<const std::uint8_t> secret) override;

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace varn::quic::tls
