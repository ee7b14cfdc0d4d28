// An outside judge of what our connections put on the wire: a client and a
// server talk in memory, every datagram is written to a pcap file, each side
// writes its own NSS key log, and Wireshark's QUIC dissector (tshark) must
// decrypt every packet with nothing but that capture and one of those logs.
//
// tshark is a required tool here: without it the test fails rather than
// passes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "quic/connection/connection.hpp"
#include "quic/tls/certificates.hpp"
#include "quic/tls/key_log.hpp"
#include "tests/quic/conn_harness.hpp"
#include "tests/support/pcap_writer.hpp"

namespace varn::quic {
namespace {

namespace fs = std::filesystem;
using test::Pair;

constexpr std::uint16_t kServerPort = 4433;
constexpr std::uint16_t kClientPort = 40000;
constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};

// Payloads tshark must show in the clear.
constexpr std::string_view kDatagram = "varn-wire: client DATAGRAM frame";
constexpr std::string_view kEarlyRequest = "varn-wire: client request in 0-RTT";

// Long-header packet types as tshark reports them.
constexpr std::string_view kLongTypeZeroRtt = "1";

// QUIC frame types (tshark prints them in decimal).
constexpr std::uint64_t kFrameAck = 0x02;
constexpr std::uint64_t kFrameAckEcn = 0x03;
constexpr std::uint64_t kFrameCrypto = 0x06;
constexpr std::uint64_t kFrameConnectionCloseApp = 0x1d;
constexpr std::uint64_t kFrameHandshakeDone = 0x1e;

std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

// A directory of its own under the system's temporary one, removed at the
// end unless the test failed (so its capture and logs can be looked at).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varn-wire-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    if (::testing::Test::HasFailure()) {
      std::fprintf(stderr, "kept capture and key logs in %s\n", path_.c_str());
      return;
    }
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CommandResult {
  int exit_code = -1;  // -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// Runs `command` through the shell, its standard error caught in `err_file`.
CommandResult run_command(const std::string& command, const fs::path& err_file) {
  CommandResult result;
  const std::string full = command + " 2>'" + err_file.string() + "'";
  std::FILE* pipe = ::popen(full.c_str(), "r");
  if (pipe == nullptr) {
    result.err = "popen failed";
    return result;
  }
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) result.out.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.err = read_file(err_file);
  return result;
}

// One captured datagram as tshark dissected it. A datagram holds one or
// more QUIC packets, so the fields collect every packet's values.
struct DissectedDatagram {
  std::string number;
  bool to_server = false;
  std::vector<std::string> long_types;     // one per long-header packet
  std::vector<std::string> key_phase;      // present only with a short header
  std::vector<std::uint64_t> frame_types;  // every frame of every packet
  std::string stream_data;                 // hex, every STREAM frame
  std::string datagram_data;               // hex, every DATAGRAM frame
  // Where tshark had no key for a packet: its bytes, undissected.
  std::string remaining_payload;
  // Anything tshark found wrong: failed decryption, malformed frames, bad
  // lengths or checksums in the synthetic headers.
  std::vector<std::string> expert_messages;
};

// The fields asked of tshark, in column order.
constexpr std::array<std::string_view, 9> kFields{
    "frame.number",     "udp.dstport", "quic.long.packet_type",  "quic.key_phase",     "quic.frame_type",
    "quic.stream_data", "quic.dg",     "quic.remaining_payload", "_ws.expert.message"};

// Runs tshark over the capture with one key log; the dissected datagrams,
// or a failure that carries tshark's own words.
std::vector<DissectedDatagram> dissect(const fs::path& dir, const fs::path& pcap, const fs::path& key_log) {
  std::string command = "tshark -n -r '" + pcap.string() + "' -o 'tls.keylog_file:" + key_log.string() +
                        "' -o ip.check_checksum:TRUE -d udp.port==" + std::to_string(kServerPort) +
                        ",quic -T fields -E header=n -E separator=/t -E occurrence=a -E aggregator=,";
  for (auto field : kFields) command += " -e " + std::string(field);
  const CommandResult run = run_command(command, dir / "tshark.stderr");
  std::vector<DissectedDatagram> out;
  if (run.exit_code != 0) {
    ADD_FAILURE() << "tshark (Debian package tshark) did not run; exit code " << run.exit_code
                  << "\ncommand: " << command << "\nstderr:\n"
                  << run.err;
    return out;
  }
  for (const std::string& line : split(run.out, '\n')) {
    if (line.empty()) continue;
    const auto columns = split(line, '\t');
    if (columns.size() != kFields.size()) {
      ADD_FAILURE() << "unexpected tshark line: " << line;
      continue;
    }
    auto list = [](const std::string& column) {
      return column.empty() ? std::vector<std::string>{} : split(column, ',');
    };
    DissectedDatagram d;
    d.number = columns[0];
    d.to_server = columns[1] == std::to_string(kServerPort);
    d.long_types = list(columns[2]);
    d.key_phase = list(columns[3]);
    for (const auto& t : list(columns[4])) d.frame_types.push_back(std::stoull(t, nullptr, 0));
    d.stream_data = columns[5];
    d.datagram_data = columns[6];
    d.remaining_payload = columns[7];
    d.expert_messages = list(columns[8]);
    out.push_back(std::move(d));
  }
  return out;
}

// Every datagram of every connection on a pair, as its sender put it on the
// wire, stamped with the pair's clock.
class WireRecorder {
 public:
  void attach(Pair& pair) {
    pair.filter = [this, &pair](test::Datagram& d) {
      // The path is the receiver's view: remote is the sender.
      EXPECT_TRUE(capture_.add_udp(static_cast<std::uint64_t>(pair.now.nanoseconds_since_epoch()),
                                   endpoint(d.path.remote), endpoint(d.path.local), d.bytes));
      return true;
    };
  }
  std::size_t datagrams() const { return capture_.records(); }

  bool write(const fs::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(capture_.bytes().data()),
              static_cast<std::streamsize>(capture_.bytes().size()));
    return out.good();
  }

 private:
  static varn::test::UdpEndpoint endpoint(const NetAddress& a) {
    return {{a.ip()[0], a.ip()[1], a.ip()[2], a.ip()[3]}, a.port()};
  }
  varn::test::PcapWriter capture_;
};

// Reads what is readable on one stream into `into`; true once its end was
// read.
bool read_stream(Connection& conn, std::uint64_t id, std::string& into) {
  std::vector<std::uint8_t> buffer(4096);
  while (auto r = conn.read(id, buffer)) {
    into.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
    if (r->fin) return true;
    if (r->bytes == 0) break;
  }
  return false;
}

// The client sends `request` on a new bidirectional stream, the server
// answers `response` on it; runs until the client has read the answer.
void exchange(Pair& pair, std::string_view request, std::string_view response) {
  auto id = pair.c().open_stream(true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(pair.c().write(*id, bytes_of(request), true));
  std::string got_request;
  std::string got_response;
  bool answered = false;
  ASSERT_TRUE(pair.run_until([&] {
    if (!answered && read_stream(pair.s(), *id, got_request)) {
      EXPECT_TRUE(pair.s().write(*id, bytes_of(response), true));
      answered = true;
    }
    return read_stream(pair.c(), *id, got_response);
  }));
  EXPECT_EQ(got_request, request);
  EXPECT_EQ(got_response, response);
}

// Every datagram fully decrypted and dissected without complaint.
void expect_all_decrypted(const std::vector<DissectedDatagram>& datagrams) {
  for (const auto& d : datagrams) {
    SCOPED_TRACE("datagram " + d.number);
    EXPECT_TRUE(d.remaining_payload.empty()) << "not decrypted: " << d.remaining_payload;
    for (const auto& message : d.expert_messages) ADD_FAILURE() << "tshark expert info: " << message;
    EXPECT_FALSE(d.frame_types.empty()) << "no frame decoded";
  }
}

// The datagram whose STREAM frames carry `payload` in the given direction.
const DissectedDatagram* carrying(const std::vector<DissectedDatagram>& datagrams, std::string_view payload,
                                  bool to_server) {
  for (const auto& d : datagrams) {
    if (d.to_server == to_server && d.stream_data.find(hex(payload)) != std::string::npos) return &d;
  }
  return nullptr;
}

std::set<std::uint64_t> frame_types_of(const std::vector<DissectedDatagram>& datagrams) {
  std::set<std::uint64_t> out;
  for (const auto& d : datagrams) out.insert(d.frame_types.begin(), d.frame_types.end());
  return out;
}

struct WireCase {
  const char* name;
  bool x509;
  friend void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }
};

class WireDecrypt : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireDecrypt, TsharkDecryptsEveryPacketWithEitherSidesKeyLog) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary directory";
  const fs::path client_keys = dir.path() / "client.keys";
  const fs::path server_keys = dir.path() / "server.keys";
  const fs::path pcap_path = dir.path() / "wire.pcap";

  tls::ClientOptions client_options = test::raw_key_client_options();
  tls::ServerOptions server_options = test::raw_key_server_options();
  if (GetParam().x509) {
    auto made = tls::generate_self_signed_certificate({"server.test"});
    ASSERT_TRUE(made);
    client_options.raw_key_verifier = nullptr;
    client_options.x509_verifier = tls::accept_any_certificate();
    server_options.certificates = {};
    server_options.certificates.x509 = *made;
  }
  auto client_log = std::make_shared<tls::KeyLogFile>(client_keys.string());
  auto server_log = std::make_shared<tls::KeyLogFile>(server_keys.string());
  ASSERT_TRUE(client_log->is_open() && server_log->is_open());
  client_options.key_log = client_log;
  server_options.key_log = server_log;

  Pair pair(client_options, server_options);
  pair.client_addr = NetAddress::v4(kLoopback, kClientPort);
  pair.server_addr = NetAddress::v4(kLoopback, kServerPort);
  WireRecorder wire;
  wire.attach(pair);

  ASSERT_TRUE(pair.handshake());
  EXPECT_EQ(pair.c().peer_certificate_type(),
            GetParam().x509 ? tls::CertificateType::X509 : tls::CertificateType::RawPublicKey);

  // Three request/response rounds, the client updating the keys between
  // them as soon as it may, so that each round travels, both ways, in keys
  // of its own generation. A second update checks that each secret derives
  // from the one before it, not from the first.
  const auto round_payload = [](const char* who, int generation) {
    return std::string("varn-wire: ") + who + " in key generation " + std::to_string(generation);
  };
  constexpr int kGenerations = 3;
  ASSERT_TRUE(pair.c().send_datagram(bytes_of(kDatagram)));
  for (int generation = 0; generation < kGenerations; ++generation) {
    if (generation > 0) {
      const bool old_phase = pair.c().key_phase();
      ASSERT_TRUE(pair.run_until([&] { return pair.c().initiate_key_update().has_value(); }));
      ASSERT_NE(pair.c().key_phase(), old_phase);
    }
    exchange(pair, round_payload("client request", generation), round_payload("server response", generation));
    EXPECT_EQ(pair.s().key_phase(), pair.c().key_phase());
  }
  std::optional<std::vector<std::uint8_t>> datagram;
  ASSERT_TRUE(pair.run_until([&] { return (datagram = pair.s().read_datagram()).has_value(); }));
  EXPECT_EQ(*datagram, bytes_of(kDatagram));
  EXPECT_EQ(pair.c().stats().key_updates, static_cast<std::uint64_t>(kGenerations - 1));

  pair.c().close(pair.now, 7, "done");
  pair.run_until([&] { return pair.s().is_closed() && pair.in_flight() == 0; });
  EXPECT_TRUE(pair.s().is_closed());
  ASSERT_TRUE(wire.write(pcap_path)) << "cannot write " << pcap_path;

  for (const fs::path& key_log : {client_keys, server_keys}) {
    SCOPED_TRACE("key log " + key_log.string());
    const auto datagrams = dissect(dir.path(), pcap_path, key_log);
    ASSERT_EQ(datagrams.size(), wire.datagrams()) << "tshark read a different number of datagrams";
    expect_all_decrypted(datagrams);

    const auto types = frame_types_of(datagrams);
    for (std::uint64_t type : {kFrameCrypto, kFrameHandshakeDone, kFrameConnectionCloseApp}) {
      EXPECT_TRUE(types.count(type)) << "no frame of type " << type;
    }
    EXPECT_TRUE(types.count(kFrameAck) || types.count(kFrameAckEcn)) << "no ACK frame";

    const auto in_datagram_frame = [&](std::string_view payload) {
      for (const auto& d : datagrams) {
        if (d.to_server && d.datagram_data.find(hex(payload)) != std::string::npos) return true;
      }
      return false;
    };
    EXPECT_TRUE(in_datagram_frame(kDatagram)) << "DATAGRAM payload never seen decrypted";

    // Each round in 1-RTT packets of its generation's key phase.
    for (int generation = 0; generation < kGenerations; ++generation) {
      const std::string phase = std::to_string(generation % 2);
      for (const auto& [payload, to_server] :
           {std::pair{round_payload("client request", generation), true},
            std::pair{round_payload("server response", generation), false}}) {
        const DissectedDatagram* d = carrying(datagrams, payload, to_server);
        ASSERT_NE(d, nullptr) << "never seen decrypted: " << payload;
        ASSERT_EQ(d->key_phase.size(), 1u) << payload << " outside a 1-RTT packet";
        EXPECT_EQ(d->key_phase.front(), phase) << payload;
      }
    }
  }

  // The same checks fail without the secrets: an empty log leaves every
  // 1-RTT packet undecrypted.
  const fs::path no_keys = dir.path() / "empty.keys";
  std::ofstream(no_keys).close();
  const auto without_keys = dissect(dir.path(), pcap_path, no_keys);
  ASSERT_EQ(without_keys.size(), wire.datagrams());
  for (const auto& d : without_keys) {
    if (!d.long_types.empty()) continue;  // Initial packets need no log
    EXPECT_FALSE(d.remaining_payload.empty()) << "datagram " << d.number << " decrypted without keys";
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, WireDecrypt,
                         ::testing::Values(WireCase{"RawPublicKey", false}, WireCase{"X509", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class Tickets final : public tls::SessionTicketStore {
 public:
  void put(std::string_view, std::vector<std::uint8_t> ticket) override {
    std::lock_guard lock(mutex_);
    tickets_.push_back(std::move(ticket));
  }
  std::optional<std::vector<std::uint8_t>> take(std::string_view) override {
    std::lock_guard lock(mutex_);
    if (tickets_.empty()) return std::nullopt;
    auto ticket = std::move(tickets_.back());
    tickets_.pop_back();
    return ticket;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return tickets_.size();
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> tickets_;
};

// A resumed connection that sends stream data in 0-RTT: the early secret
// must be in each side's log too.
TEST(WireDecryptZeroRtt, TsharkDecryptsEarlyDataWithEitherSidesKeyLog) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty()) << "no temporary directory";
  const fs::path client_keys = dir.path() / "client.keys";
  const fs::path server_keys = dir.path() / "server.keys";
  const fs::path pcap_path = dir.path() / "wire.pcap";

  auto tickets = std::make_shared<Tickets>();
  tls::ClientOptions client_options = test::raw_key_client_options();
  client_options.ticket_store = tickets;
  client_options.enable_early_data = true;
  client_options.key_log = std::make_shared<tls::KeyLogFile>(client_keys.string());
  tls::ServerOptions server_options = test::raw_key_server_options();
  server_options.accept_early_data = true;
  server_options.key_log = std::make_shared<tls::KeyLogFile>(server_keys.string());
  auto client_config = tls::ClientConfig::create(client_options);
  auto server_config = tls::ServerConfig::create(server_options);
  ASSERT_TRUE(client_config && server_config);

  WireRecorder wire;
  Instant later;
  {
    Pair first(*client_config, *server_config);
    first.client_addr = NetAddress::v4(kLoopback, kClientPort);
    first.server_addr = NetAddress::v4(kLoopback, kServerPort);
    wire.attach(first);
    ASSERT_TRUE(first.handshake());
    ASSERT_TRUE(first.run_until([&] { return tickets->count() == 1; }));
    first.c().close(first.now, 0, "");
    first.run_until([&] { return first.s().is_closed() && first.in_flight() == 0; });
    later = first.now + Duration::seconds(1);
  }

  Pair second(*client_config, *server_config);
  second.now = later;
  second.client_addr = NetAddress::v4(kLoopback, kClientPort + 1);
  second.server_addr = NetAddress::v4(kLoopback, kServerPort);
  wire.attach(second);
  std::uint64_t stream = 0;
  second.start(9, [&](Connection& c) {
    auto id = c.open_stream(true);
    ASSERT_TRUE(id);
    stream = *id;
    auto n = c.write(stream, bytes_of(kEarlyRequest), true);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, kEarlyRequest.size());
  });
  std::string got;
  bool fin = false;
  ASSERT_TRUE(second.run_until([&] {
    if (second.server && !fin) fin = read_stream(second.s(), stream, got);
    return fin && second.c().is_handshake_confirmed();
  }));
  EXPECT_EQ(got, kEarlyRequest);
  EXPECT_EQ(second.c().early_data(), tls::EarlyDataStatus::Accepted);
  second.c().close(second.now, 0, "");
  second.run_until([&] { return second.s().is_closed() && second.in_flight() == 0; });
  ASSERT_TRUE(wire.write(pcap_path)) << "cannot write " << pcap_path;

  for (const fs::path& key_log : {client_keys, server_keys}) {
    SCOPED_TRACE("key log " + key_log.string());
    const auto datagrams = dissect(dir.path(), pcap_path, key_log);
    ASSERT_EQ(datagrams.size(), wire.datagrams()) << "tshark read a different number of datagrams";
    expect_all_decrypted(datagrams);
    const DissectedDatagram* d = carrying(datagrams, kEarlyRequest, true);
    ASSERT_NE(d, nullptr) << "0-RTT stream data never seen decrypted";
    EXPECT_NE(std::find(d->long_types.begin(), d->long_types.end(), kLongTypeZeroRtt), d->long_types.end())
        << "early data outside a 0-RTT packet";
  }
}

}  // namespace
}  // namespace varn::quic
