// Settings of a self-hosted deployment read from the environment: per
// variable a table of values taken (and what they become) and values refused
// (and the text that says why); unset and empty alike; the order in which
// malformed variables are reported; and the process environment itself.
#include "varn/src/config/self_hosted.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/tools_files/special_files.hpp"

namespace varn::config {
namespace self_hosted_test {

using Env = std::map<std::string, std::string, std::less<>>;

Result<SelfHostedConfig, ConfigError> read(const Env& env) {
  return SelfHostedConfig::from_lookup([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

RelayUrl relay(std::string_view text) { return *RelayUrl::parse(text); }
SocketAddr sock(std::string_view text) { return *SocketAddr::parse(text); }

// One variable's value and the whole configuration it should give alone.
struct TakenCase {
  std::string name;
  std::string value;
  SelfHostedConfig config;
};

// One variable's value and the display text of its refusal.
struct RefusedCase {
  std::string name;
  std::string value;
  ConfigErrorKind kind;
  std::string message;
};

void expect_taken(const std::vector<TakenCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto config = read({{c.name, c.value}});
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(*config, c.config);
  }
}

void expect_refused(const std::vector<RefusedCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    auto config = read({{c.name, c.value}});
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), c.kind);
    EXPECT_EQ(config.error().variable(), c.name);
    EXPECT_EQ(config.error().to_string(), c.message);
  }
}

TEST(SelfHostedConfig, UnsetAndEmptyLeaveEveryDefault) {
  const Env empty_values = {{"VARN_RELAYS", ""},
                            {"VARN_PKARR_RELAY", ""},
                            {"VARN_LOOKUP_ORIGIN", ""},
                            {"VARN_DNS_SERVER", ""},
                            {"VARN_CA_FILE", ""}};
  for (const Env& env : {Env{}, empty_values}) {
    auto config = read(env);
    ASSERT_TRUE(config) << config.error().to_string();
    EXPECT_EQ(*config, SelfHostedConfig{});
  }
}

TEST(SelfHostedConfig, Relays) {
  auto relays = [](std::vector<RelayUrl> urls) {
    SelfHostedConfig config;
    config.relays = std::move(urls);
    return config;
  };
  expect_taken({
      {"VARN_RELAYS", "https://relay.example./", relays({relay("https://relay.example./")})},
      {"VARN_RELAYS", " https://a.example , http://127.0.0.1:3340\t",
       relays({relay("https://a.example/"), relay("http://127.0.0.1:3340/")})},
      {"VARN_RELAYS", "HTTPS://B.Example:443,wss://c.example/x,ws://[::1]:80",
       relays({relay("https://b.example/"), relay("wss://c.example/x"), relay("ws://[::1]/")})},
      {"VARN_RELAYS", "https://relay.example./?a=b=c", relays({relay("https://relay.example./?a=b=c")})},
  });
  expect_refused({
      {"VARN_RELAYS", "ftp://x", ConfigErrorKind::RelayUrl,
       "VARN_RELAYS: \"ftp://x\" is not a relay URL: the scheme is not http, https, ws or wss"},
      {"VARN_RELAYS", "https://a.example, relay.example", ConfigErrorKind::RelayUrl,
       "VARN_RELAYS: \"relay.example\" is not a relay URL: relative URL without a base"},
      {"VARN_RELAYS", "https://a.example:99999", ConfigErrorKind::RelayUrl,
       "VARN_RELAYS: \"https://a.example:99999\" is not a relay URL: invalid port number"},
      {"VARN_RELAYS", "https://", ConfigErrorKind::RelayUrl,
       "VARN_RELAYS: \"https://\" is not a relay URL: empty host"},
      {"VARN_RELAYS", "https://a.example,,https://b.example", ConfigErrorKind::RelayList,
       "VARN_RELAYS: \"https://a.example,,https://b.example\" is not a relay list: item 2 is empty"},
      {"VARN_RELAYS", "https://a.example,", ConfigErrorKind::RelayList,
       "VARN_RELAYS: \"https://a.example,\" is not a relay list: item 2 is empty"},
      {"VARN_RELAYS", " ", ConfigErrorKind::RelayList,
       "VARN_RELAYS: \" \" is not a relay list: item 1 is empty"},
  });
}

// "none" turns a service off; it is a word of its own, not part of a value.
TEST(SelfHostedConfig, NoneTurnsServicesOff) {
  SelfHostedConfig no_relays;
  no_relays.relays.emplace();
  SelfHostedConfig no_publishing;
  no_publishing.no_publishing = true;
  SelfHostedConfig no_lookup;
  no_lookup.no_lookup = true;
  expect_taken({
      {"VARN_RELAYS", "none", no_relays},
      {"VARN_PKARR_RELAY", "none", no_publishing},
      {"VARN_LOOKUP_ORIGIN", "none", no_lookup},
  });
  expect_refused({
      {"VARN_RELAYS", "none,https://a.example", ConfigErrorKind::RelayUrl,
       "VARN_RELAYS: \"none\" is not a relay URL: relative URL without a base"},
      {"VARN_PKARR_RELAY", "None", ConfigErrorKind::PkarrRelayUrl,
       "VARN_PKARR_RELAY: \"None\" is not a pkarr relay URL: it is not a valid absolute URL"},
  });
}

TEST(SelfHostedConfig, PkarrRelay) {
  auto pkarr = [](std::string url) {
    SelfHostedConfig config;
    config.pkarr_relay = std::move(url);
    return config;
  };
  expect_taken({
      {"VARN_PKARR_RELAY", "https://dns.example./pkarr", pkarr("https://dns.example./pkarr")},
      {"VARN_PKARR_RELAY", "http://127.0.0.1:8080/pkarr", pkarr("http://127.0.0.1:8080/pkarr")},
      {"VARN_PKARR_RELAY", "HTTPS://Dns.Example", pkarr("HTTPS://Dns.Example")},
  });
  expect_refused({
      {"VARN_PKARR_RELAY", "ftp://dns.example/pkarr", ConfigErrorKind::PkarrRelayUrl,
       "VARN_PKARR_RELAY: \"ftp://dns.example/pkarr\" is not a pkarr relay URL: the scheme is not http or https"},
      {"VARN_PKARR_RELAY", "wss://dns.example/pkarr", ConfigErrorKind::PkarrRelayUrl,
       "VARN_PKARR_RELAY: \"wss://dns.example/pkarr\" is not a pkarr relay URL: the scheme is not http or https"},
      {"VARN_PKARR_RELAY", "https:///pkarr", ConfigErrorKind::PkarrRelayUrl,
       "VARN_PKARR_RELAY: \"https:///pkarr\" is not a pkarr relay URL: it has no host"},
      {"VARN_PKARR_RELAY", "http:pkarr", ConfigErrorKind::PkarrRelayUrl,
       "VARN_PKARR_RELAY: \"http:pkarr\" is not a pkarr relay URL: it has no host"},
      {"VARN_PKARR_RELAY", "dns.example/pkarr", ConfigErrorKind::PkarrRelayUrl,
       "VARN_PKARR_RELAY: \"dns.example/pkarr\" is not a pkarr relay URL: it is not a valid absolute URL"},
      {"VARN_PKARR_RELAY", "https://dns example/pkarr", ConfigErrorKind::PkarrRelayUrl,
       "VARN_PKARR_RELAY: \"https://dns example/pkarr\" is not a pkarr relay URL: it is not a valid absolute URL"},
  });
}

TEST(SelfHostedConfig, LookupOrigin) {
  auto origin = [](std::string name) {
    SelfHostedConfig config;
    config.lookup_origin = std::move(name);
    return config;
  };
  const std::string label63(63, 'a');
  // 3 labels of 63, one of 61, and dots: 253 characters.
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  expect_taken({
      {"VARN_LOOKUP_ORIGIN", "dns.varn.network", origin("dns.varn.network")},
      {"VARN_LOOKUP_ORIGIN", "dns.example.", origin("dns.example.")},
      {"VARN_LOOKUP_ORIGIN", "localhost", origin("localhost")},
      {"VARN_LOOKUP_ORIGIN", "_lookup.Self-Hosted.example", origin("_lookup.Self-Hosted.example")},
      {"VARN_LOOKUP_ORIGIN", label63 + ".example", origin(label63 + ".example")},
      {"VARN_LOOKUP_ORIGIN", longest, origin(longest)},
      {"VARN_LOOKUP_ORIGIN", longest + ".", origin(longest + ".")},
  });
  const std::string label64(64, 'a');
  const std::string too_long = longest + "b";
  expect_refused({
      {"VARN_LOOKUP_ORIGIN", ".", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \".\" is not a domain name: it has no labels"},
      {"VARN_LOOKUP_ORIGIN", "dns..example", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"dns..example\" is not a domain name: it has an empty label"},
      {"VARN_LOOKUP_ORIGIN", ".example", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \".example\" is not a domain name: it has an empty label"},
      {"VARN_LOOKUP_ORIGIN", "example..", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"example..\" is not a domain name: it has an empty label"},
      {"VARN_LOOKUP_ORIGIN", label64 + ".example", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"" + label64 + ".example\" is not a domain name: label \"" + label64 +
           "\" is 64 characters long, more than 63"},
      {"VARN_LOOKUP_ORIGIN", too_long, ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"" + too_long + "\" is not a domain name: it is 254 characters long, more than 253"},
      {"VARN_LOOKUP_ORIGIN", "https://dns.example", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"https://dns.example\" is not a domain name: label \"https://dns\" holds ':'"},
      {"VARN_LOOKUP_ORIGIN", "dns example", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"dns example\" is not a domain name: label \"dns example\" holds ' '"},
      {"VARN_LOOKUP_ORIGIN", "dns.\xc3\xa9.example", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"dns.\xc3\xa9.example\" is not a domain name: label \"\xc3\xa9\" holds \\xc3"},
      {"VARN_LOOKUP_ORIGIN", "-dns.example", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"-dns.example\" is not a domain name: label \"-dns\" starts or ends with '-'"},
      {"VARN_LOOKUP_ORIGIN", "dns.example-", ConfigErrorKind::OriginDomain,
       "VARN_LOOKUP_ORIGIN: \"dns.example-\" is not a domain name: label \"example-\" starts or ends with '-'"},
  });
}

TEST(SelfHostedConfig, DnsServer) {
  auto server = [](std::string_view addr, DnsProtocol protocol) {
    SelfHostedConfig config;
    config.dns_server = NameServerConfig{sock(addr), protocol, ""};
    return config;
  };
  expect_taken({
      {"VARN_DNS_SERVER", "127.0.0.1:5353", server("127.0.0.1:5353", DnsProtocol::Udp)},
      {"VARN_DNS_SERVER", "192.0.2.1:53/tcp", server("192.0.2.1:53", DnsProtocol::Tcp)},
      {"VARN_DNS_SERVER", "[2001:db8::1]:853/tls", server("[2001:db8::1]:853", DnsProtocol::Tls)},
      {"VARN_DNS_SERVER", "192.0.2.1:443/https", server("192.0.2.1:443", DnsProtocol::Https)},
  });
  expect_refused({
      {"VARN_DNS_SERVER", "127.0.0.1:53/quic", ConfigErrorKind::DnsServer,
       "VARN_DNS_SERVER: \"127.0.0.1:53/quic\" is not a name server: unknown protocol \"quic\" (expected udp, "
       "tcp, tls or https)"},
      {"VARN_DNS_SERVER", "dns.example:53", ConfigErrorKind::DnsServer,
       "VARN_DNS_SERVER: \"dns.example:53\" is not a name server: \"dns.example:53\" is not an IP address with a "
       "port"},
      {"VARN_DNS_SERVER", "127.0.0.1", ConfigErrorKind::DnsServer,
       "VARN_DNS_SERVER: \"127.0.0.1\" is not a name server: \"127.0.0.1\" is not an IP address with a port"},
  });
}

TEST(SelfHostedConfig, CaFile) {
  files_test::SpecialFiles files;
  const std::string pem = files.write(
      "roots.pem", "# extra roots\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  const std::string key_only =
      files.write("key.pem", "-----BEGIN PRIVATE KEY-----\nMC4C\n-----END PRIVATE KEY-----\n");
  const std::string empty = files.write("empty.pem", "");
  const std::string unreadable = files.write("unreadable.pem", "-----BEGIN CERTIFICATE-----\n", 0);
  const std::string missing = files.file("missing.pem");

  SelfHostedConfig with_pem;
  with_pem.ca_file = pem;
  expect_taken({{"VARN_CA_FILE", pem, with_pem}});

  const std::string what = "\" is not a readable PEM file of certificates: ";
  std::vector<RefusedCase> refused = {
      {"VARN_CA_FILE", key_only, ConfigErrorKind::CaFile,
       "VARN_CA_FILE: \"" + key_only + what + "it holds no \"-----BEGIN CERTIFICATE-----\""},
      {"VARN_CA_FILE", empty, ConfigErrorKind::CaFile,
       "VARN_CA_FILE: \"" + empty + what + "it holds no \"-----BEGIN CERTIFICATE-----\""},
      {"VARN_CA_FILE", missing, ConfigErrorKind::CaFile,
       "VARN_CA_FILE: \"" + missing + what + missing + ": No such file or directory (os error 2)"},
  };
  // Root reads any file whatever its mode.
  if (::geteuid() != 0) {
    refused.push_back({"VARN_CA_FILE", unreadable, ConfigErrorKind::CaFile,
                       "VARN_CA_FILE: \"" + unreadable + what + unreadable + ": Permission denied (os error 13)"});
  }
  // Refused before anything could block: a FIFO nobody writes to among them.
  for (const auto& special : files.all()) {
    refused.push_back({"VARN_CA_FILE", special.path, ConfigErrorKind::CaFile,
                       "VARN_CA_FILE: \"" + special.path + what + special.path + ": is " + special.type_text +
                           ", not a regular file"});
  }
  expect_refused(refused);
}

TEST(SelfHostedConfig, AllTogether) {
  files_test::SpecialFiles files;
  const std::string pem = files.write("roots.pem", "-----BEGIN CERTIFICATE-----\n");
  const Env env = {{"VARN_RELAYS", "https://relay.self.example,https://relay2.self.example"},
                   {"VARN_PKARR_RELAY", "https://dns.self.example/pkarr"},
                   {"VARN_LOOKUP_ORIGIN", "dns.self.example"},
                   {"VARN_DNS_SERVER", "192.0.2.53:53/tcp"},
                   {"VARN_CA_FILE", pem}};
  auto config = read(env);
  ASSERT_TRUE(config) << config.error().to_string();
  SelfHostedConfig expected;
  expected.relays = {relay("https://relay.self.example/"), relay("https://relay2.self.example/")};
  expected.pkarr_relay = "https://dns.self.example/pkarr";
  expected.lookup_origin = "dns.self.example";
  expected.dns_server = NameServerConfig{sock("192.0.2.53:53"), DnsProtocol::Tcp, ""};
  expected.ca_file = pem;
  EXPECT_EQ(*config, expected);
}

TEST(SelfHostedConfig, ReportsTheFirstMalformedVariableInOrder) {
  // Each variable malformed, and every one after it malformed too: the
  // refusal names the earliest.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"VARN_RELAYS", "ftp://x"},
      {"VARN_PKARR_RELAY", "ftp://x"},
      {"VARN_LOOKUP_ORIGIN", "a..b"},
      {"VARN_DNS_SERVER", "x"},
      {"VARN_CA_FILE", "/nonexistent/roots.pem"},
  };
  for (std::size_t first = 0; first < bad.size(); ++first) {
    Env env;
    for (std::size_t i = first; i < bad.size(); ++i) env.insert(bad[i]);
    auto config = read(env);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().variable(), bad[first].first);
  }
}

TEST(SelfHostedConfig, FromEnvReadsTheProcessEnvironment) {
  ASSERT_EQ(::setenv("VARN_RELAYS", "https://env.example", 1), 0);
  ASSERT_EQ(::setenv("VARN_LOOKUP_ORIGIN", "env.example", 1), 0);
  ASSERT_EQ(::setenv("VARN_PKARR_RELAY", "", 1), 0);
  ASSERT_EQ(::unsetenv("VARN_DNS_SERVER"), 0);
  ASSERT_EQ(::unsetenv("VARN_CA_FILE"), 0);
  auto config = SelfHostedConfig::from_env();
  ASSERT_TRUE(config) << config.error().to_string();
  SelfHostedConfig expected;
  expected.relays = {relay("https://env.example/")};
  expected.lookup_origin = "env.example";
  EXPECT_EQ(*config, expected);

  ASSERT_EQ(::setenv("VARN_DNS_SERVER", "localhost:53", 1), 0);
  auto refused = SelfHostedConfig::from_env();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().variable(), "VARN_DNS_SERVER");

  for (const char* name : {"VARN_RELAYS", "VARN_LOOKUP_ORIGIN", "VARN_PKARR_RELAY", "VARN_DNS_SERVER"})
    ::unsetenv(name);
}

}  // namespace self_hosted_test
}  // namespace varn::config
