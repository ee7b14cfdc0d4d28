// Address validation at a listening endpoint: the token format and its
// sealers, Retry round trips, tokens that must be refused, and NEW_TOKEN
// tokens that let a later connection skip the Retry and the amplification
// limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quic/endpoint/address_token.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/endpoint/token_sealer.hpp"
#include "quic/packet_header.hpp"
#include "quic/transport_error.hpp"
#include "tests/quic/endpoint_net.hpp"
#include "varn/src/tls/token_key.hpp"

namespace varn::quic {
namespace {

using test::client_address;
using test::client_endpoint_config;
using test::endpoint_connect_params;
using test::incoming;
using test::Net;
using test::server_address;
using test::server_endpoint_config;
using test::Wire;

using Bytes = std::vector<std::uint8_t>;

constexpr Duration kRetryLifetime = Duration::seconds(10);
constexpr Duration kNewTokenLifetime = Duration::seconds(24 * 60 * 60);

// The library's TokenKey behind the endpoint's sealer interface: the
// nonce's sixteen bytes become its two little-endian halves.
class TokenKeySealer final : public TokenSealer {
 public:
  // Takes ownership of the key by move; the sealer has no other state.
  explicit TokenKeySealer(varn::tls::TokenKey key) : key_(std::move(key)) {}

  // Seals `data` in place under the nonce split into halves; any failure from the key is reported
  // as SealFailed, with the key's own error kept as its cause.
  Result<void, TokenError> seal(const TokenNonce& nonce, std::vector<std::uint8_t>& data) override {
    auto sealed = key_.seal(halves(nonce), data);
    if (!sealed) return fail(TokenError(TokenErrorKind::SealFailed).caused_by(sealed.error()));
    return {};
  }
  // Every failure to open is reported as Forged, whatever the key's reason: a flipped byte,
  // another nonce, another key or an input too short to hold a tag. The key's error is kept as the
  // cause.
  Result<void, TokenError> open(const TokenNonce& nonce, std::vector<std::uint8_t>& data) override {
    auto opened = key_.open(halves(nonce), data);
    if (!opened) return fail(TokenError(TokenErrorKind::Forged).caused_by(opened.error()));
    return {};
  }

 private:
  // Counts i down from 7 to 0 and shifts the earlier bytes up each time, so nonce[0] ends as the
  // lowest byte of `low` and nonce[8] as the lowest of `high`. For the nonce 1..16 this gives low
  // = 0x0807060504030201 and high = 0x100f0e0d0c0b0a09.
  static varn::tls::TokenNonce halves(const TokenNonce& nonce) {
    varn::tls::TokenNonce out;
    for (std::size_t i = 8; i-- > 0;) {
      out.low = (out.low << 8) | nonce[i];
      out.high = (out.high << 8) | nonce[8 + i];
    }
    return out;
  }

  varn::tls::TokenKey key_;
};

// Deterministic 32-byte key: byte i is seed + 3*i, wrapping at 256. Seed 5 gives 5, 8, 11 … 98.
// Different seeds give different keys, which is what the "another key" cases rely on.
std::array<std::uint8_t, 32> fixed_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 3 * i);
  return key;
}

// Pairs a printable name with a factory that builds a sealer from a key seed, so one test body
// runs against each implementation.
struct SealerKind {
  const char* name;
  std::function<std::shared_ptr<TokenSealer>(std::uint8_t key_seed)> make;
};

// gtest calls this to print the parameter in failure messages, so only the name shows.
void PrintTo(const SealerKind& kind, std::ostream* out) { *out << kind.name; }

// Both sealers used in the parameterised suites; the TokenKey one runs AES-128-GCM over the same
// seed-derived key.
const SealerKind kSealers[] = {
    {"AeadTokenSealer", [](std::uint8_t seed) { return std::make_shared<AeadTokenSealer>(fixed_key(seed)); }},
    {"TokenKey", [](std::uint8_t seed) {
       return std::make_shared<TokenKeySealer>(varn::tls::TokenKey(quic::tls::Aead::Aes128Gcm, fixed_key(seed)));
     }},
};

class SealerContract : public ::testing::TestWithParam<SealerKind> {};

// The contract both sealers must meet: sealing hides the plaintext and grows it, opening restores
// it, and any change to the bytes, nonce or key, or any truncation, makes opening fail.
TEST_P(SealerContract, OpensOnlyWhatItSealedUnderTheSameNonce) {
  auto sealer = GetParam().make(1);
  const TokenNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes plain{'a', 'd', 'd', 'r', 'e', 's', 's', 0, 1, 2};
  Bytes sealed = plain;
  ASSERT_TRUE(sealer->seal(nonce, sealed));
  // Sealing must add bytes, at least an authentication tag.
  ASSERT_GT(sealed.size(), plain.size());
  // Looks for the seven bytes "address" inside the sealed output; finding them would mean the
  // plaintext is copied through.
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), plain.begin(), plain.begin() + 7), sealed.end())
      << "the plaintext shows through";

  Bytes opened = sealed;
  ASSERT_TRUE(sealer->open(nonce, opened));
  EXPECT_EQ(opened, plain);

  // Flipping the low bit of each byte in turn must always fail as Forged, so every byte of the
  // output, tag included, is covered by authentication.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    auto r = sealer->open(nonce, changed);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().kind(), TokenErrorKind::Forged);
  }
  TokenNonce other_nonce = nonce;
  // Flips the top bit of the first nonce byte; for TokenKeySealer that lands in bit 7 of the low
  // half.
  other_nonce[0] ^= 0x80;
  Bytes copy = sealed;
  EXPECT_FALSE(sealer->open(other_nonce, copy));
  copy = sealed;
  // A sealer built from seed 2 holds a different key and must not open seed 1's output.
  EXPECT_FALSE(GetParam().make(2)->open(nonce, copy)) << "opened under another key";
  // Four bytes cannot hold a tag, so opening must fail rather than return something.
  copy.assign(sealed.begin(), sealed.begin() + 4);
  EXPECT_FALSE(sealer->open(nonce, copy)) << "shorter than a tag";
}

// Test names come from the sealer names rather than from index numbers.
INSTANTIATE_TEST_SUITE_P(Sealers, SealerContract, ::testing::ValuesIn(kSealers),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the token format and its checks -------------------------------------

const ConnectionId kOriginalDcid = *ConnectionId::from(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
// Sixteen bytes, so it cannot be mistaken for the eight-byte original DCID in the "another Retry's
// ID" case.
const ConnectionId kRetryScid = *ConnectionId::from(Bytes{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
const NetAddress kClient = NetAddress::v4({192, 0, 2, 1}, 50000);
// Every token in these checks is minted at this instant; case ages are added to it.
const Instant kIssued = Instant::from_nanoseconds(5'000'000'000);

class AddressTokenChecks : public ::testing::Test {
 protected:
  std::shared_ptr<TokenSealer> sealer = std::make_shared<AeadTokenSealer>(fixed_key(1));
  // Retry and NEW_TOKEN tokens share one sealer here; only their kind byte and contents keep them
  // apart.
  AddressTokens tokens{sealer, seeded_entropy(11), kRetryLifetime, kNewTokenLifetime};

  // On a failed mint the expectation records the failure, and empty bytes are returned so later
  // checks fail instead of dereferencing an error.
  Bytes retry_token() {
    auto t = tokens.make_retry_token(kIssued, kClient, kOriginalDcid, kRetryScid);
    EXPECT_TRUE(t);
    return t ? *t : Bytes{};
  }
  Bytes new_token(const NetAddress& client = kClient) {
    auto t = tokens.make_new_token(kIssued, client);
    EXPECT_TRUE(t);
    return t ? *t : Bytes{};
  }
};

TEST_F(AddressTokenChecks, RetryTokenGivesBackTheOriginalDcidOnlyUnderItsConditions) {
  const Bytes good = retry_token();
  EXPECT_EQ(claimed_token_kind(good), TokenKind::Retry);
  // Checked one second after issue, from the same address and against the Retry's SCID, the token
  // yields the DCID the client first used.
  auto ok = tokens.check_retry_token(kIssued + Duration::seconds(1), good, kClient, kRetryScid);
  ASSERT_TRUE(ok) << ok.error().alternate();
  EXPECT_EQ(*ok, kOriginalDcid);

  Bytes tampered = good;
  // Flips one bit of the last byte, inside the sealed part.
  tampered.back() ^= 0x40;
  Bytes relabelled = new_token();
  // A genuine NEW_TOKEN token with its kind byte rewritten to claim Retry.
  relabelled[0] = static_cast<std::uint8_t>(TokenKind::Retry);
  // The right length and kind byte, but filler bytes throughout instead of a sealed body.
  Bytes forged(good.size(), 0x5a);
  forged[0] = static_cast<std::uint8_t>(TokenKind::Retry);
  // Same lifetimes, but key seed 2, so its token is well formed yet sealed under another key.
  AddressTokens other_key{std::make_shared<AeadTokenSealer>(fixed_key(2)), seeded_entropy(12), kRetryLifetime,
                          kNewTokenLifetime};
  const Bytes foreign = *other_key.make_retry_token(kIssued, kClient, kOriginalDcid, kRetryScid);

  struct Case {
    const char* name;
    Bytes token;
    Duration age;
    NetAddress from;
    ConnectionId dcid;
    std::optional<TokenErrorKind> want;  // nullopt: accepted
  };
  // Age is the check time minus kIssued. A negative age means the token claims to be issued after
  // now, which also counts as Expired. Lifetimes are exclusive: an age equal to the lifetime is
  // refused. The IPv6 case shows that the address family is part of the bound address, not just
  // its bytes.
  const Case cases[] = {
      {"just before expiry", good, kRetryLifetime - Duration::nanoseconds(1), kClient, kRetryScid, std::nullopt},
      {"at expiry", good, kRetryLifetime, kClient, kRetryScid, TokenErrorKind::Expired},
      {"issued after now", good, Duration::nanoseconds(-1), kClient, kRetryScid, TokenErrorKind::Expired},
      {"another port", good, Duration::zero(), NetAddress::v4({192, 0, 2, 1}, 50001), kRetryScid,
       TokenErrorKind::WrongAddress},
      {"another IP", good, Duration::zero(), NetAddress::v4({192, 0, 2, 2}, 50000), kRetryScid,
       TokenErrorKind::WrongAddress},
      {"the same bytes as IPv6", good, Duration::zero(),
       NetAddress::v6({192, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 50000), kRetryScid,
       TokenErrorKind::WrongAddress},
      {"another Retry's ID", good, Duration::zero(), kClient, kOriginalDcid, TokenErrorKind::WrongConnectionId},
      {"tampered", tampered, Duration::zero(), kClient, kRetryScid, TokenErrorKind::Forged},
      {"forged", forged, Duration::zero(), kClient, kRetryScid, TokenErrorKind::Forged},
      {"another key", foreign, Duration::zero(), kClient, kRetryScid, TokenErrorKind::Forged},
      {"NEW_TOKEN token relabelled", relabelled, Duration::zero(), kClient, kRetryScid, TokenErrorKind::WrongKind},
      {"NEW_TOKEN token", new_token(), Duration::zero(), kClient, kRetryScid, TokenErrorKind::WrongKind},
      {"kind byte only", Bytes{static_cast<std::uint8_t>(TokenKind::Retry)}, Duration::zero(), kClient, kRetryScid,
       TokenErrorKind::Malformed},
      {"empty", Bytes{}, Duration::zero(), kClient, kRetryScid, TokenErrorKind::Malformed},
  };
  // Each case is checked at kIssued plus its age, from its address and with its DCID. Retry tokens
  // here are checked repeatedly with no replay error.
  for (const auto& c : cases) {
    auto r = tokens.check_retry_token(kIssued + c.age, c.token, c.from, c.dcid);
    if (!c.want) {
      // gtest builds the streamed message only when the expectation fails, so r.error() is read
      // only on a refused token.
      EXPECT_TRUE(r) << c.name << ": " << r.error().alternate();
    } else {
      // ASSERT stops the test on an unexpected success, so r.error() below is never read on a
      // success.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.want) << c.name << ": " << r.error().alternate();
    }
  }
}

// NEW_TOKEN tokens are bound to the client's IP only, not its port. They expire after their own
// lifetime and are accepted a single time.
TEST_F(AddressTokenChecks, NewTokenChecksIpAgeAndKindAndIsAcceptedOnce) {
  Bytes relabelled = retry_token();
  // A Retry token whose kind byte now claims NEW_TOKEN; the sealed contents still say Retry.
  relabelled[0] = static_cast<std::uint8_t>(TokenKind::NewToken);
  Bytes tampered = new_token();
  tampered[1] ^= 0x01;  // the nonce

  struct Case {
    const char* name;
    Bytes token;
    Duration age;
    NetAddress from;
    std::optional<TokenErrorKind> want;
  };
  // Each accepted case mints its own token with new_token(). Sharing one token would make every
  // case after the first fail as Replayed.
  const Case cases[] = {
      {"same IP, same port", new_token(), Duration::seconds(1), kClient, std::nullopt},
      {"same IP, another port", new_token(), Duration::seconds(1), NetAddress::v4({192, 0, 2, 1}, 1234), std::nullopt},
      {"just before expiry", new_token(), kNewTokenLifetime - Duration::nanoseconds(1), kClient, std::nullopt},
      {"at expiry", new_token(), kNewTokenLifetime, kClient, TokenErrorKind::Expired},
      {"another IP", new_token(), Duration::seconds(1), NetAddress::v4({192, 0, 2, 9}, 50000),
       TokenErrorKind::WrongAddress},
      {"tampered nonce", tampered, Duration::seconds(1), kClient, TokenErrorKind::Forged},
      {"Retry token relabelled", relabelled, Duration::seconds(1), kClient, TokenErrorKind::WrongKind},
      {"Retry token", retry_token(), Duration::seconds(1), kClient, TokenErrorKind::WrongKind},
      {"not ours", Bytes{0x01, 0x02, 0x03}, Duration::seconds(1), kClient, TokenErrorKind::Malformed},
  };
  for (const auto& c : cases) {
    auto r = tokens.check_new_token(kIssued + c.age, c.token, c.from);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().alternate();
      // The same token, presented again at the same time and from the same address, must be
      // refused as Replayed.
      auto again = tokens.check_new_token(kIssued + c.age, c.token, c.from);
      ASSERT_FALSE(again) << c.name;
      EXPECT_EQ(again.error().kind(), TokenErrorKind::Replayed) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), *c.want) << c.name << ": " << r.error().alternate();
    }
  }
}

// Two tokens minted for the same client at the same time must differ almost everywhere, so nothing
// about the client or the issue time is readable from them.
TEST_F(AddressTokenChecks, TokensOfOneClientShareNothingInTheClear) {
  const Bytes a = new_token();
  const Bytes b = new_token();
  ASSERT_EQ(a.size(), b.size());
  std::size_t same = 0;
  // Starts at 1 to skip the kind byte, which is always equal.
  for (std::size_t i = 1; i < a.size(); ++i) same += a[i] == b[i] ? 1 : 0;
  // Only the kind byte is fixed; by chance a few of the other bytes match.
  EXPECT_LT(same, a.size() / 4);
}

// --- endpoints -----------------------------------------------------------

std::optional<PacketView> initial_of(const Wire& w) {
  ParseOptions options;
  // Short-header packets are parsed with eight-byte DCIDs, matching the eight-byte IDs the server
  // is configured to issue.
  options.short_dcid_length = 8;
  auto view = parse_packet(w.bytes, options);
  // Unparseable datagrams and every packet type other than Initial give nullopt.
  if (!view || view->type != PacketType::Initial) return std::nullopt;
  return *view;
}

bool carries_retry_token(const Wire& w) {
  auto view = initial_of(w);
  // Reads only the claimed kind byte; nothing is opened or verified.
  return view && claimed_token_kind(view->token) == TokenKind::Retry;
}

// Where the Initial's token starts in the datagram.
std::size_t token_offset(const Wire& w) {
  // The parsed token view points into w.bytes, so the pointer difference is its offset. Callers
  // must pass a datagram that initial_of accepts, because the optional is dereferenced without a
  // check.
  return static_cast<std::size_t>(initial_of(w)->token.data() - w.bytes.data());
}

Bytes to_bytes(ByteSpan s) { return Bytes(s.begin(), s.end()); }

// Drains a client connection's events, keeping the tokens it was given.
std::vector<Bytes> new_tokens(Connection& conn) {
  // Every other event is consumed and lost.
  std::vector<Bytes> out;
  while (auto e = conn.poll_event()) {
    if (auto* t = std::get_if<event::NewToken>(&*e)) out.push_back(t->token);
  }
  return out;
}

// Consumes notices until the removal of `handle`. Notices before it, including removals of other
// handles, are dropped, and nullopt is returned once the queue is empty.
std::optional<CloseReason> removal_reason(Endpoint& ep, std::uint64_t handle) {
  while (auto n = ep.poll_event()) {
    auto* r = std::get_if<endpoint_notice::ConnectionRemoved>(&*n);
    if (r && r->handle == handle) return r->reason;
  }
  return std::nullopt;
}

class RetryEndpoints : public ::testing::Test {
 protected:
  // By default every Initial without a valid token gets a Retry, with tokens sealed under key seed
  // 5.
  void SetUp() override {
    sealer_ = std::make_shared<AeadTokenSealer>(fixed_key(5));
    start(RetryPolicy::Always, sealer_);
  }

  // Replaces any previous server, destroying it in emplace. It then registers both endpoints
  // again, which is needed after a test resets `net` and so empties its nodes. The client endpoint
  // and its state carry over.
  void start(RetryPolicy policy, std::shared_ptr<TokenSealer> sealer, bool send_new_tokens = true) {
    EndpointConfig config = server_endpoint_config();
    config.retry = policy;
    config.token_sealer = std::move(sealer);
    config.send_new_tokens = send_new_tokens;
    server.emplace(std::move(config));
    net.nodes[client_address()] = &client;
    net.nodes[server_address()] = &*server;
  }

  std::uint64_t connect(Bytes token = {}) {
    auto handle = client.connect(net.now, endpoint_connect_params(client_address(), std::move(token)));
    EXPECT_TRUE(handle) << handle.error().alternate();
    return handle ? *handle : 0;
  }

  // Connects and runs until both sides are confirmed; the server's handle.
  std::optional<std::uint64_t> handshake(std::uint64_t handle) {
    // incoming() drains the server's notices, so handles are collected across calls. The last one
    // is the candidate.
    std::vector<std::uint64_t> accepted;
    const bool done = net.run_until([&] {
      for (auto h : incoming(*server)) accepted.push_back(h);
      Connection* c = client.connection(handle);
      Connection* s = accepted.empty() ? nullptr : server->connection(accepted.back());
      return c && s && c->is_handshake_confirmed() && s->is_handshake_confirmed();
    });
    // Fails unless the run finished within the default limit and the server accepted exactly one
    // connection.
    if (!done || accepted.size() != 1) return std::nullopt;
    return accepted.back();
  }

  // A token minted under the server's key, as if by an earlier run.
  AddressTokens minted() { return AddressTokens(sealer_, seeded_entropy(77), kRetryLifetime, kNewTokenLifetime); }

  // Shared by the server and by minted(), so tokens minted in a test open at the server.
  std::shared_ptr<TokenSealer> sealer_;
  Net net;
  Endpoint client{client_endpoint_config()};
  // Optional so that start() can rebuild the server with another configuration.
  std::optional<Endpoint> server;
};

class RetryHandshake : public ::testing::TestWithParam<SealerKind> {};

TEST_P(RetryHandshake, ClientFollowsTheRetryAndBothSidesAgreeOnTheIds) {
  EndpointConfig config = server_endpoint_config();
  config.retry = RetryPolicy::Always;
  // The server's tokens are sealed by the sealer under test, with key seed 9.
  config.token_sealer = GetParam().make(9);
  Endpoint server{std::move(config)};
  Endpoint client{client_endpoint_config()};
  Net net;
  net.nodes[client_address()] = &client;
  net.nodes[server_address()] = &server;

  auto handle = client.connect(net.now, endpoint_connect_params(client_address()));
  ASSERT_TRUE(handle);
  // Path validation is read once, right when the server first reports the connection, before later
  // handshake traffic could validate the path.
  std::optional<bool> validated_at_accept;
  std::optional<std::uint64_t> accepted;
  ASSERT_TRUE(net.run_until([&] {
    if (!accepted) {
      auto in = incoming(server);
      if (!in.empty()) {
        accepted = in.front();
        validated_at_accept = server.connection(*accepted)->stats().paths.at(0).validated;
      }
    }
    Connection* c = client.connection(*handle);
    Connection* sc = accepted ? server.connection(*accepted) : nullptr;
    return c && sc && c->is_handshake_confirmed() && sc->is_handshake_confirmed();
  }));
  EXPECT_EQ(server.stats().retries_sent, 1u);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(validated_at_accept, true) << "a Retry proves the address";

  // On the wire: Initial without a token, the Retry, the Initial with it.
  const Wire* first = nullptr;
  const Wire* retry = nullptr;
  const Wire* second = nullptr;
  // first is the first client Initial, and second is the first client Initial with a token. retry
  // is the first datagram the server sent at all; the checks below require it to be a Retry.
  for (const auto& w : net.sent) {
    const bool client_initial = w.from == client_address() && initial_of(w).has_value();
    if (client_initial && first == nullptr) first = &w;
    if (client_initial && second == nullptr && !initial_of(w)->token.empty()) second = &w;
    if (w.from == server_address() && retry == nullptr) retry = &w;
  }
  ASSERT_TRUE(first && retry && second);
  const auto first_view = *initial_of(*first);
  EXPECT_TRUE(first_view.token.empty());
  auto retry_view = parse_packet(retry->bytes, ParseOptions{});
  ASSERT_TRUE(retry_view);
  ASSERT_EQ(retry_view->type, PacketType::Retry);
  // The Retry is addressed to the SCID from the client's first Initial.
  EXPECT_TRUE(bytes_equal(retry_view->dcid, first_view.scid));
  const auto second_view = *initial_of(*second);
  // The client's second Initial goes to the SCID the Retry chose and echoes its token byte for
  // byte.
  EXPECT_TRUE(bytes_equal(second_view.dcid, retry_view->scid));
  EXPECT_TRUE(bytes_equal(second_view.token, retry_view->token));

  // The server names the first DCID and the Retry's SCID; the client
  // checked them too, or it would not have connected.
  const TransportParameters* params = client.connection(*handle)->remote_transport_parameters();
  ASSERT_NE(params, nullptr);
  // The server reports the DCID of the first Initial as the original destination ID.
  EXPECT_EQ(params->original_destination_connection_id, ConnectionId::from(first_view.dcid));
  EXPECT_EQ(params->retry_source_connection_id, ConnectionId::from(retry_view->scid));
}

INSTANTIATE_TEST_SUITE_P(Sealers, RetryHandshake, ::testing::ValuesIn(kSealers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetryEndpoints, BadRetryTokensAreRefusedWithInvalidToken) {
  struct Case {
    const char* name;
    // Applied to each client Initial that carries a Retry token.
    std::function<void(Wire&)> change;
    bool reaches_client;  // the close goes back to the client's address
  };
  // Same IP, another port, so a Retry token bound to the client's address no longer matches.
  const NetAddress moved = NetAddress::v4({192, 0, 2, 1}, 50001);
  const Case cases[] = {
      {"forged", [](Wire& w) {
         for (std::size_t i = token_offset(w) + 1; i < token_offset(w) + initial_of(w)->token.size(); ++i) {
           w.bytes[i] = 0x5a;
         }
       },
       true},
      {"tampered", [](Wire& w) { w.bytes[token_offset(w) + initial_of(w)->token.size() - 1] ^= 0x01; }, true},
      {"expired", [](Wire& w) { w.at += kRetryLifetime + Duration::seconds(1); }, true},
      {"from another port", [&](Wire& w) { w.from = moved; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Net empties the nodes, the filter, the record and the in-flight datagrams, and
    // resets the clock. start() then registers the endpoints again.
    net = Net{};
    start(RetryPolicy::Always, sealer_);
    net.filter = [&](Wire& w) {
      // Only Initials sent after the Retry carry a Retry token, so the first Initial and the Retry
      // pass untouched.
      if (w.from == client_address() && carries_retry_token(w)) c.change(w);
      return true;
    };
    const std::uint64_t handle = connect();
    if (c.reaches_client) {
      // The 25-second bound leaves room for the expired case, whose Initial arrives more than
      // eleven seconds after it was sent.
      ASSERT_TRUE(net.run_until([&] { return client.connection(handle) == nullptr; }, Duration::seconds(25)));
      auto reason = removal_reason(client, handle);
      ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(reason->kind, CloseReason::Kind::Transport);
      EXPECT_TRUE(reason->remote);
      EXPECT_EQ(reason->error_code, static_cast<std::uint64_t>(TransportErrorCode::InvalidToken));
    } else {
      // The client cannot see this close, so the run is fixed at three seconds and the record is
      // inspected.
      net.run_for(Duration::seconds(3));
      std::size_t closes = 0;
      for (const auto& w : net.sent) {
        if (w.from != server_address() || w.to != moved) continue;
        ++closes;
        // Anything of 100 bytes or more would be more than a bare close, such as a handshake
        // flight sent to an unproven address.
        EXPECT_LT(w.bytes.size(), 100u) << "more than a close went to the new port";
      }
      EXPECT_GE(closes, 1u);
    }
    EXPECT_GE(server->stats().invalid_token_closes_sent, 1u);
    EXPECT_EQ(server->stats().retries_sent, 1u) << "a client that took a Retry gets no second one";
    EXPECT_EQ(server->connection_count(), 0u);
    EXPECT_TRUE(incoming(*server).empty());
    // Drop the connection we may have left behind for the next case.
    if (Connection* conn = client.connection(handle)) conn->close(net.now, 0, "next case");
    net.filter = nullptr;
    // Lets any close finish. The client's notices are then drained, so the next case starts with
    // none left over.
    net.run_for(Duration::seconds(5));
    while (client.poll_event()) {
    }
  }
}

TEST_F(RetryEndpoints, RetryTokenPresentedOnAnotherAttemptIsRefused) {
  const std::uint64_t first = connect();
  ASSERT_TRUE(handshake(first));
  Bytes retry_token;
  // Takes the token of the Retry the server sent for the first connection.
  for (const auto& w : net.sent) {
    if (w.from == server_address()) {
      auto view = parse_packet(w.bytes, ParseOptions{});
      if (view && view->type == PacketType::Retry) retry_token = to_bytes(view->token);
    }
  }
  ASSERT_FALSE(retry_token.empty());

  // A client that kept the Retry's token as if NEW_TOKEN had given it.
  const std::uint64_t second = connect(retry_token);
  ASSERT_TRUE(net.run_until([&] { return client.connection(second) == nullptr; }, Duration::seconds(5)));
  auto reason = removal_reason(client, second);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->error_code, static_cast<std::uint64_t>(TransportErrorCode::InvalidToken));
  EXPECT_EQ(server->stats().invalid_token_closes_sent, 1u);
  EXPECT_EQ(server->stats().retries_sent, 1u);
  // The refusal touches only the new attempt; the first connection stays open.
  ASSERT_NE(client.connection(first), nullptr);
  EXPECT_FALSE(client.connection(first)->is_closed());
}

TEST_F(RetryEndpoints, NewTokenLetsTheNextConnectionSkipTheRetryOnce) {
  const std::uint64_t first = connect();
  ASSERT_TRUE(handshake(first));
  // Gives the NEW_TOKEN frame, sent after confirmation, time to reach the client.
  net.run_for(Duration::seconds(1));
  auto tokens = new_tokens(*client.connection(first));
  ASSERT_EQ(tokens.size(), 1u) << "one NEW_TOKEN per connection";
  EXPECT_EQ(claimed_token_kind(tokens[0]), TokenKind::NewToken);
  EXPECT_EQ(server->stats().new_tokens_sent, 1u);
  EXPECT_EQ(server->stats().retries_sent, 1u);

  // Marks where the second connection's traffic begins in the record.
  const std::size_t sent_before = net.sent.size();
  const std::uint64_t second = connect(tokens[0]);
  std::optional<bool> validated_at_accept;
  std::optional<std::uint64_t> accepted;
  ASSERT_TRUE(net.run_until([&] {
    if (!accepted) {
      auto in = incoming(*server);
      if (!in.empty()) {
        accepted = in.front();
        validated_at_accept = server->connection(*accepted)->stats().paths.at(0).validated;
      }
    }
    Connection* c = client.connection(second);
    return accepted && c && c->is_handshake_confirmed();
  }));
  EXPECT_EQ(server->stats().retries_sent, 1u);
  // The token alone proves the address, with no Retry in between.
  EXPECT_EQ(validated_at_accept, true);
  const TransportParameters* params = client.connection(second)->remote_transport_parameters();
  ASSERT_NE(params, nullptr);
  // No Retry took place, so the server names no Retry source ID.
  EXPECT_FALSE(params->retry_source_connection_id.has_value());
  // The token went out in the client's Initial as given.
  bool carried = false;
  for (std::size_t i = sent_before; i < net.sent.size(); ++i) {
    auto view = initial_of(net.sent[i]);
    if (view && net.sent[i].from == client_address()) carried = carried || bytes_equal(view->token, tokens[0]);
  }
  EXPECT_TRUE(carried);

  // The same token again is not trusted: the client is sent a Retry and
  // still gets through.
  const std::uint64_t third = connect(tokens[0]);
  ASSERT_TRUE(handshake(third));
  EXPECT_EQ(server->stats().retries_sent, 2u);
  EXPECT_EQ(server->stats().new_tokens_ignored, 1u);
}

TEST_F(RetryEndpoints, NewTokensAreSentOnlyWhenConfigured) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    net = Net{};
    // With Retry turned off, only the send_new_tokens flag decides whether a NEW_TOKEN is sent.
    start(RetryPolicy::Never, sealer_, enabled);
    const std::uint64_t handle = connect();
    ASSERT_TRUE(handshake(handle));
    net.run_for(Duration::seconds(1));
    EXPECT_EQ(new_tokens(*client.connection(handle)).size(), enabled ? 1u : 0u);
    EXPECT_EQ(server->stats().new_tokens_sent, enabled ? 1u : 0u);
    client.connection(handle)->close(net.now, 0, "next");
    net.run_for(Duration::seconds(5));
  }
}

TEST_F(RetryEndpoints, OnlyAValidNewTokenLiftsTheAmplificationLimit) {
  struct Case {
    const char* name;
    std::function<Bytes(AddressTokens&, Instant)> token;
    bool validated;
  };
  // Only the client's IP binds a NEW_TOKEN token, so another port still validates. A token minted
  // one lifetime ago is exactly at expiry and is refused.
  const Case cases[] = {
      {"no token", [](AddressTokens&, Instant) { return Bytes{}; }, false},
      {"NEW_TOKEN token", [](AddressTokens& t, Instant now) { return *t.make_new_token(now, client_address()); }, true},
      {"NEW_TOKEN token from another port",
       [](AddressTokens& t, Instant now) { return *t.make_new_token(now, NetAddress::v4({192, 0, 2, 1}, 9)); }, true},
      {"NEW_TOKEN token for another IP",
       [](AddressTokens& t, Instant now) { return *t.make_new_token(now, NetAddress::v4({192, 0, 2, 77}, 50000)); },
       false},
      {"expired NEW_TOKEN token",
       [](AddressTokens& t, Instant now) { return *t.make_new_token(now - kNewTokenLifetime, client_address()); },
       false},
      {"NEW_TOKEN token under another key",
       [](AddressTokens&, Instant now) {
         AddressTokens other(std::make_shared<AeadTokenSealer>(fixed_key(6)), seeded_entropy(5), kRetryLifetime,
                             kNewTokenLifetime);
         return *other.make_new_token(now, client_address());
       },
       false},
      {"Retry token relabelled as NEW_TOKEN",
       [](AddressTokens& t, Instant now) {
         Bytes b = *t.make_retry_token(now, client_address(), kOriginalDcid, kRetryScid);
         b[0] = static_cast<std::uint8_t>(TokenKind::NewToken);
         return b;
       },
       false},
      {"unknown token", [](AddressTokens&, Instant) { return Bytes{1, 2, 3}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net = Net{};
    start(RetryPolicy::Never, sealer_);
    // Mints with the server's own sealer but separate entropy, so the tokens open at the server.
    AddressTokens mint = minted();
    // The server hears the client's first datagram and nothing after it.
    std::size_t client_datagrams = 0;
    std::size_t heard = 0;
    // The server hears only the client's first datagram, and `heard` records its size.
    // Post-increment lets that first datagram through and drops every later one.
    net.filter = [&](Wire& w) {
      if (w.from != client_address()) return true;
      if (client_datagrams++ > 0) return false;
      heard = w.bytes.size();
      return true;
    };
    const std::uint64_t handle = connect(c.token(mint, net.now));
    std::optional<bool> validated_at_accept;
    net.run_until([&] {
      auto in = incoming(*server);
      if (!in.empty()) validated_at_accept = server->connection(in.front())->stats().paths.at(0).validated;
      return validated_at_accept.has_value();
    });
    // Long enough for the server's retransmissions, so its total output shows whether the limit
    // held.
    net.run_for(Duration::seconds(20));
    std::size_t answered = 0;
    for (const auto& w : net.sent) answered += w.from == server_address() ? w.bytes.size() : 0;

    ASSERT_EQ(validated_at_accept, c.validated);
    if (c.validated) {
      // Three times the bytes received is the QUIC amplification limit for an unvalidated address;
      // only a validated address may exceed it.
      EXPECT_GT(answered, 3 * heard) << "probes stopped at the limit although the address was proven";
    } else {
      EXPECT_LE(answered, 3 * heard);
    }
    // With Retry turned off, every case is decided by the token alone.
    EXPECT_EQ(server->stats().retries_sent, 0u);
    if (Connection* conn = client.connection(handle)) conn->close(net.now, 0, "next case");
    net.filter = nullptr;
    net.run_for(Duration::seconds(5));
  }
}

}  // namespace
}  // namespace varn::quic
