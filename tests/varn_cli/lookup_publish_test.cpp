// `varn publish` and `varn lookup` run as processes against the pkarr-relay
// tool on loopback: a record published by one is found by the other, and
// each failure ends with its text and exit status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/pkarr_relay_process.hpp"
#include "tests/dns/dns_fixtures.hpp"
#include "tests/varn_cli/cli_process.hpp"
#include "tools/varn-cli/secret_file.hpp"
#include "varn-base/src/key.hpp"

namespace varn::cli {
namespace {

using cli_test::run_varn;
using pkarr_test::PkarrRelayProcess;

// The same origin is given to the relay and to every lookup.
constexpr const char* kOrigin = "cli.test";

// The pkarr-relay tool sits beside the varn command in the build tree.
std::string pkarr_relay_binary() {
  std::string path = VARN_CLI_BINARY;
  const std::string tail = "varn-cli/varn";
  // Replaces the last 13 characters: <dir>/varn-cli/varn becomes <dir>/pkarr-relay/pkarr-relay, so
  // VARN_CLI_BINARY must end in varn-cli/varn.
  path.replace(path.size() - tail.size(), tail.size(), "pkarr-relay/pkarr-relay");
  return path;
}

// Thirty-two copies of one byte, so each seed (31, 32, 33) gives the same key on every run, and
// different seeds give different keys.
SecretKey key_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return SecretKey::from_bytes(bytes);
}

class LookupPublishTest : public ::testing::Test {
 protected:
  // Each test gets its own relay process; a failed start stops the test here.
  void SetUp() override {
    relay_ = PkarrRelayProcess::start(pkarr_relay_binary(), kOrigin);
    ASSERT_NE(relay_, nullptr) << "build the pkarr-relay target first";
  }

  // pkarr_url is where publish sends records; dns() is the relay's DNS server, which lookup
  // queries.
  std::string pkarr_url() const { return relay_->url() + "/pkarr"; }
  std::string dns() const { return relay_->dns_addr().to_string(); }

  std::unique_ptr<PkarrRelayProcess> relay_;
  dns_test::TempDir dir_;
};

TEST_F(LookupPublishTest, APublishedRecordIsFoundByHexAndByZBase32Id) {
  const auto key = key_from(31);
  const auto secret = dir_.file("endpoint.key");
  ASSERT_TRUE(write_secret_file(secret, key).has_value());
  const auto id = key.public_key();

  const auto published = run_varn({"publish", "--pkarr-relay", pkarr_url(), "--relay", "https://relay.example./",
                                   "--addr", "192.0.2.1:1000", "--addr", "[2001:db8::1]:2000", "--user-data",
                                   "hello from the cli", "--secret", secret});
  ASSERT_EQ(published.status, 0) << published.err;
  // publish prints two lines: the hex id, then the URL ending in the z-base-32 id.
  EXPECT_EQ(published.out, "endpoint-id " + id.to_string() + "\npublished to " + pkarr_url() + "/" +
                               id.to_z32() + "\n");

  const std::string record = "endpoint-id " + id.to_string() +
                             "\nrelay=https://relay.example./\naddr=192.0.2.1:1000\naddr=[2001:db8::1]:2000\n"
                             "user-data=hello from the cli\n";
  // The same record must come back whether the id is given in hex or in z-base-32.
  for (const auto& form : {id.to_string(), id.to_z32()}) {
    const auto found = run_varn({"lookup", form, "--origin", kOrigin, "--server", dns()});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, record) << form;
  }

  // Publishing again replaces the record; text beyond ASCII comes back as it was.
  const auto again =
      run_varn({"publish", "--pkarr-relay", pkarr_url(), "--user-data", "second, gr\u00fc\u00dfe \u2713", "--secret", secret});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto found = run_varn({"lookup", id.to_string(), "--origin", kOrigin, "--server", dns()});
  // The relay and addr lines are gone, so the second publish replaced the record rather than
  // adding to it.
  EXPECT_EQ(found.out, "endpoint-id " + id.to_string() + "\nuser-data=second, gr\u00fc\u00dfe \u2713\n");
}

TEST_F(LookupPublishTest, PublishWithoutASecretUsesAFreshKey) {
  const auto first = run_varn({"publish", "--pkarr-relay", pkarr_url()});
  const auto second = run_varn({"publish", "--pkarr-relay", pkarr_url()});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(second.status, 0) << second.err;
  const auto id_of = [](const std::string& out) { return out.substr(0, out.find('\n')); };
  // The first line is endpoint-id followed by 64 characters.
  EXPECT_EQ(id_of(first.out).size(), std::string("endpoint-id ").size() + 64);
  EXPECT_NE(id_of(first.out), id_of(second.out));
}

TEST_F(LookupPublishTest, LookupOfAnUnpublishedEndpointFails) {
  // Key 32 is never published in this fixture.
  const auto found = run_varn({"lookup", key_from(32).public_key().to_string(), "--origin", kOrigin, "--server", dns()});
  EXPECT_EQ(found.status, 1);
  EXPECT_EQ(found.out, "");
  EXPECT_TRUE(found.err.starts_with("varn lookup: Service 'dns' failed: no calls succeeded: [")) << found.err;
}

TEST_F(LookupPublishTest, EachFailureHasItsTextAndStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  // A port with nothing behind it.
  const std::string closed = "http://127.0.0.1:" + std::to_string(dns_test::free_port()) + "/pkarr";
  // Each address is a record of its own; together they overflow the packet.
  std::vector<std::string> too_many_addrs = {"publish", "--pkarr-relay", pkarr_url()};
  for (int i = 1; i <= 60; ++i) {
    too_many_addrs.insert(too_many_addrs.end(), {"--addr", "192.0.2." + std::to_string(i) + ":1000"});
  }
  // Network failures exit with 1 and input errors with 2; 300 bytes exceeds the 255-byte limit,
  // \xff can never occur in UTF-8, and \xc3 starts a two-byte character that is never finished.
  const std::vector<Case> cases{
      {"relay not listening", {"publish", "--pkarr-relay", closed}, 1,
       "varn publish: Error sending http request: connect to 127.0.0.1:"},
      {"user data too long for one TXT string", {"publish", "--pkarr-relay", pkarr_url(), "--user-data", std::string(300, 'x')},
       2, "varn publish: DNS encoding error: DNS character-string longer than 255 bytes"},
      {"record too large for one packet", too_many_addrs, 2, "varn publish: DNS packet too large: "},
      {"user data with a byte that is never UTF-8", {"publish", "--pkarr-relay", pkarr_url(), "--user-data", "caf\xff"},
       2, "varn publish: --user-data: not valid UTF-8"},
      {"user data ending inside a character", {"publish", "--pkarr-relay", pkarr_url(), "--user-data", "caf\xc3"},
       2, "varn publish: --user-data: not valid UTF-8"},
      {"not a relay URL", {"publish", "--pkarr-relay", "relay.example"}, 2,
       "varn publish: --pkarr-relay: \"relay.example\": Invalid relay URL"},
      {"not an address", {"publish", "--pkarr-relay", pkarr_url(), "--addr", "example:1"}, 2,
       "varn publish: --addr: \"example:1\" is not an IP address with a port"},
      {"secret file missing", {"publish", "--pkarr-relay", pkarr_url(), "--secret", dir_.file("none")}, 2,
       "varn publish: --secret: "},
      {"not an endpoint id", {"lookup", "abc", "--origin", kOrigin}, 2,
       "varn lookup: \"abc\" is not an endpoint id"},
      {"not a server address", {"lookup", key_from(33).public_key().to_string(), "--origin", kOrigin, "--server", "dns"}, 2,
       "varn lookup: --server: \"dns\" is not an IP address with a port"},
  };
  for (const auto& c : cases) {
    const auto run = run_varn(c.args);
    EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
    // Only the start of stderr is compared, so details after the prefix, such as the port, may
    // vary.
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << c.what << ": " << run.err;
  }
}

}  // namespace
}  // namespace varn::cli
