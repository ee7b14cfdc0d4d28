#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "quic/tls/key_log.hpp"
#include "quic/tls/tls_config.hpp"
#include "tests/quic_tls/session_pair.hpp"
#include "varn-base/src/key.hpp"

namespace varn::quic::tls {
namespace {

using testing::kAlpn;
using testing::kClientParameters;
using testing::kServerParameters;
using testing::SessionPair;

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

class Lines final : public KeyLog {
 public:
  void log(std::string_view label, std::span<const std::uint8_t> random,
           std::span<const std::uint8_t> secret) override {
    std::lock_guard lock(mutex_);
    text_ += format_key_log_line(label, random, secret);
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// label -> secret hex, checking that every line has the NSS form.
std::map<std::string, std::string> parse(const std::string& text, std::string* client_random) {
  static const std::regex kLine("([A-Z_0-9]+) ([0-9a-f]{64}) ([0-9a-f]{64}|[0-9a-f]{96})");
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, kLine)) << line;
    if (m.empty()) continue;
    if (client_random->empty()) *client_random = m[2];
    EXPECT_EQ(m[2], *client_random);
    out[m[1]] = m[3];
  }
  return out;
}

SessionPair handshake(std::shared_ptr<KeyLog> client_log, std::shared_ptr<KeyLog> server_log) {
  const SecretKey client_key = SecretKey::generate();
  const SecretKey server_key = SecretKey::generate();
  ClientOptions client;
  client.certificates.ed25519_raw_key_seed = client_key.to_bytes();
  client.raw_key_verifier = accept_any_certificate();
  client.alpn = {kAlpn};
  client.key_log = std::move(client_log);
  ServerOptions server;
  server.certificates.ed25519_raw_key_seed = server_key.to_bytes();
  server.raw_key_verifier = accept_any_certificate();
  server.require_client_certificate = true;
  server.alpn = {kAlpn};
  server.key_log = std::move(server_log);
  SessionPair p(*ClientConfig::create(client)->connect("server.test", kClientParameters),
                *ServerConfig::create(server)->accept(kServerParameters));
  p.run();
  EXPECT_TRUE(p.client.complete && p.server.complete);
  return p;
}

TEST(KeyLog, WritesEverySecretInNssFormat) {
  auto client_log = std::make_shared<Lines>();
  auto server_log = std::make_shared<Lines>();
  SessionPair p = handshake(client_log, server_log);

  std::string client_random;
  const auto client_lines = parse(client_log->text(), &client_random);
  const auto server_lines = parse(server_log->text(), &client_random);
  for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                            "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
    SCOPED_TRACE(label);
    ASSERT_TRUE(client_lines.contains(label));
    EXPECT_EQ(client_lines.at(label), server_lines.at(label));
  }
  EXPECT_EQ(client_lines.at("CLIENT_HANDSHAKE_TRAFFIC_SECRET"),
            hex(p.client.secret(EncryptionLevel::Handshake, Direction::Write)->secret()));
  EXPECT_EQ(client_lines.at("SERVER_TRAFFIC_SECRET_0"),
            hex(p.client.secret(EncryptionLevel::Application, Direction::Read)->secret()));
}

TEST(KeyLog, FileAppendsAndEnvironmentDecides) {
  const auto dir = std::filesystem::temp_directory_path() / ("varn-keylog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "keys.log").string();
  std::ofstream(path) << "# existing line\n";

  ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
  auto file = KeyLogFile::from_environment();
  ASSERT_TRUE(file->is_open());
  handshake(file, nullptr);
  // A configuration without a key log writes nothing, whatever the environment says.
  handshake(nullptr, nullptr);
  ::unsetenv("SSLKEYLOGFILE");
  EXPECT_FALSE(KeyLogFile::from_environment()->is_open());

  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "# existing line");
  std::stringstream rest;
  rest << in.rdbuf();
  std::string client_random;
  const auto lines = parse(rest.str(), &client_random);
  EXPECT_TRUE(lines.contains("CLIENT_HANDSHAKE_TRAFFIC_SECRET"));
  EXPECT_TRUE(lines.contains("SERVER_TRAFFIC_SECRET_0"));
  std::filesystem::remove_all(dir);
}

TEST(KeyLog, LineFormat) {
  const std::vector<std::uint8_t> random(32, 0xab);
  const std::vector<std::uint8_t> secret = {0x00, 0x0f, 0xf0};
  std::string expected = "CLIENT_TRAFFIC_SECRET_0 ";
  for (int i = 0; i < 32; ++i) expected += "ab";
  expected += " 000ff0\n";
  EXPECT_EQ(format_key_log_line("CLIENT_TRAFFIC_SECRET_0", random, secret), expected);
}

}  // namespace
}  // namespace varn::quic::tls
