// Signed packets checked by other hands: a Python script verifies each
// packet's signature with PyNaCl and parses its DNS message with dnslib, and
// what it reads must be what we meant to publish. The script is required
// here (Debian python3, python3-nacl, python3-dnslib): without it the test
// fails rather than skips.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn-base/src/hex.hpp"
#include "varn/src/address_lookup/signed_packet.hpp"

#ifndef VARN_TEST_PYTHON
// Interpreter that runs the checker script; a build can define VARN_TEST_PYTHON to choose another
// one, otherwise the system python3 path is used.
#define VARN_TEST_PYTHON "/usr/bin/python3"
#endif

namespace varn::address_lookup {
namespace signed_packet_python_test {

namespace fs = std::filesystem;

// VARN_ADDRESS_LOOKUP_TEST_DIR has no fallback here, so the build must define it for this file to
// compile.
const fs::path kScript = fs::path(VARN_ADDRESS_LOOKUP_TEST_DIR) / "check_signed_packet.py";

class TempDir {
 public:
  TempDir() {
    // The process id in the name keeps concurrent test processes apart, and removing first clears
    // anything left by an earlier run with the same id.
    path_ = fs::temp_directory_path() / ("varn-signed-packet-" + std::to_string(::getpid()));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The directory is kept after a failure so the packet files and captured stderr can be
    // inspected; removal errors are ignored so the destructor cannot throw.
    if (!::testing::Test::HasFailure()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CheckerRun {
  // Stays -1 when popen fails or the child does not exit normally, so the tests' checks for 0 or 1
  // then fail.
  int exit_code = -1;
  std::string out;
  std::string err;
};

CheckerRun run_checker(const std::vector<fs::path>& packets, const fs::path& err_file) {
  // Each path is wrapped in single quotes so spaces survive the shell; stderr goes to err_file,
  // and that file is read only after pclose has waited for the child.
  std::string command = std::string(VARN_TEST_PYTHON) + " '" + kScript.string() + "'";
  for (const auto& packet : packets) command += " '" + packet.string() + "'";
  command += " 2>'" + err_file.string() + "'";
  CheckerRun run;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) run.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  // pclose yields the wait status, and WEXITSTATUS is meaningful only when WIFEXITED holds.
  if (status != -1 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::ifstream err(err_file);
  std::stringstream text;
  text << err.rdbuf();
  run.err = text.str();
  return run;
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// What the script should print for a packet.
std::string expected_report(const fs::path& file, const SignedPacket& packet, const EndpointInfo& info,
                            std::uint32_t ttl) {
  // Mirrors the script's output: the packet path, the key, the timestamp, one record line per TXT
  // string with the z32 name, TTL and hex of the text, then "end". Record lines follow
  // encode_endpoint_info order.
  std::string out = "packet " + file.string() + "\n";
  out += "key " + packet.public_key().to_string() + "\n";
  out += "timestamp " + std::to_string(packet.timestamp()) + "\n";
  for (const auto& text : encode_endpoint_info(info)) {
    out += "record " + packet.public_key().to_z32() + " " + std::to_string(ttl) + " " +
           hex::encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) + "\n";
  }
  return out + "end\n";
}

SecretKey test_key(std::uint8_t fill) {
  // A seed made of one repeated byte gives a fixed key for each fill value, so every case signs
  // under its own deterministic key.
  std::array<std::uint8_t, SecretKey::kLength> seed{};
  seed.fill(fill);
  return SecretKey::from_bytes(seed);
}

TEST(SignedPacketIndependentCheck, PyNaClAndDnslibReadWhatWeSigned) {
  TempDir dir;
  const std::array<std::uint8_t, 3> custom{0xde, 0xad, 0x01};

  struct Case {
    const char* file;
    SecretKey key;
    std::uint32_t ttl;
    EndpointData data;
  };
  // The cases cover relay URLs, IPv4, IPv6, a custom address and non-ASCII user data; an endpoint
  // with no data; and the largest 32-bit TTL.
  std::vector<Case> cases = {
      {"every-kind.bin", test_key(1), 30,
       {{*RelayUrl::parse("https://relay.example./"), *RelayUrl::parse("https://backup.example:8443/x"),
         *SocketAddr::parse("192.0.2.1:7842"), *SocketAddr::parse("[2001:db8::1]:7842"),
         CustomAddr::make(0x2a, custom)},
        std::string("k=v \xc3\xa9t\xc3\xa9")}},
      {"no-records.bin", test_key(2), 30, {}},
      {"long-ttl.bin", test_key(3), 0xffffffff, {{*RelayUrl::parse("https://relay.example./")}, std::nullopt}},
  };
  // A packet whose DNS message is exactly at the limit.
  {
    EndpointData near_limit;
    for (std::uint8_t i = 0; i < 24; ++i)
      near_limit.addrs.insert(SocketAddr(IpAddr::v4({198, 51, 100, i}), static_cast<std::uint16_t>(20000 + i)));
    // An empty string rather than no user data puts the user-data record into the probe, so
    // padding it afterwards only lengthens that record and the message grows one byte per padding
    // character.
    near_limit.user_data = "";
    auto probe = SignedPacket::sign(EndpointInfo{test_key(4).public_key(), near_limit}, test_key(4), 30);
    ASSERT_TRUE(probe) << probe.error().to_string();
    // The padding is exactly the gap between the probe's message size and kMaxDnsMessageLength, so
    // this packet's DNS message sits at the limit.
    near_limit.user_data = std::string(SignedPacket::kMaxDnsMessageLength - probe->dns_message().size(), 'u');
    cases.push_back({"at-limit.bin", test_key(4), 30, near_limit});
  }

  std::vector<fs::path> files;
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const EndpointInfo info{c.key.public_key(), c.data};
    auto packet = SignedPacket::sign(info, c.key, c.ttl);
    ASSERT_TRUE(packet) << packet.error().to_string();
    const fs::path file = dir.path() / c.file;
    write_file(file, packet->bytes());
    files.push_back(file);
    expected += expected_report(file, *packet, info, c.ttl);
  }

  // All packets go to one script run, and its stdout must equal the concatenated reports in file
  // order.
  const CheckerRun run = run_checker(files, dir.path() / "stderr.txt");
  ASSERT_EQ(run.exit_code, 0) << "the checker (" << VARN_TEST_PYTHON << " " << kScript
                              << ") failed: " << run.err;
  EXPECT_EQ(run.out, expected);
}

TEST(SignedPacketIndependentCheck, TheCheckerRefusesATamperedPacket) {
  TempDir dir;
  const SecretKey key = test_key(5);
  auto packet = SignedPacket::sign(
      EndpointInfo{key.public_key(), {{*RelayUrl::parse("https://relay.example./")}, std::nullopt}}, key, 30);
  ASSERT_TRUE(packet);
  std::vector<std::uint8_t> tampered(packet->bytes().begin(), packet->bytes().end());
  // The last byte lies in the signed DNS message, so the script must exit with 1 and report "bad
  // signature" on stderr.
  tampered.back() ^= 0x01;
  const fs::path file = dir.path() / "tampered.bin";
  write_file(file, tampered);

  const CheckerRun run = run_checker({file}, dir.path() / "stderr.txt");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("bad signature"), std::string::npos) << run.err;
}

}  // namespace signed_packet_python_test
}  // namespace varn::address_lookup
