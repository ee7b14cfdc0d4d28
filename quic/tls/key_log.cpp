/*
 * Writes TLS secrets as NSS key-log lines. format_key_log_line hex-encodes the client random and
 * the secret after the label. KeyLogFile opens its file in append mode at construction and closes
 * it in its destructor. A KeyLogFile whose path is empty, or whose open fails, keeps a null
 * handle, and log then returns without writing anything.
 */
#include "quic/tls/key_log.hpp"

#include <cstdlib>

namespace varn::quic::tls {
namespace {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    // High nibble first, so the byte 0xa5 becomes "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
}

}  // namespace

std::string format_key_log_line(std::string_view label, std::span<const std::uint8_t> client_random,
                                std::span<const std::uint8_t> secret) {
  std::string line;
  // Exact final size: the label, two hex digits per byte, two spaces and a newline. For example, a
  // 32-byte random and a 32-byte secret give label + 128 + 3 = label + 131.
  line.reserve(label.size() + 2 * (client_random.size() + secret.size()) + 3);
  line.append(label);
  line.push_back(' ');
  append_hex(line, client_random);
  line.push_back(' ');
  append_hex(line, secret);
  line.push_back('\n');
  return line;
}

KeyLogFile::KeyLogFile(const std::string& path) {
  if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
}

KeyLogFile::~KeyLogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

std::shared_ptr<KeyLogFile> KeyLogFile::from_environment() {
  const char* path = std::getenv("SSLKEYLOGFILE");
  return std::make_shared<KeyLogFile>(path == nullptr ? std::string() : std::string(path));
}

void KeyLogFile::log(std::string_view label, std::span<const std::uint8_t> client_random,
                     std::span<const std::uint8_t> secret) {
  if (file_ == nullptr) return;
  const std::string line = format_key_log_line(label, client_random, secret);
  // The line is built before locking, so the lock covers only the write and the flush, and lines
  // from concurrent sessions never interleave.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

}  // namespace varn::quic::tls
