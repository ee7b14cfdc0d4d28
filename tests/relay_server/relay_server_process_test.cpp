// The relay server as a client meets it: the built binary is started on a
// free port and spoken to over ws and wss with the relay codecs, checking the
// HTTP paths, version negotiation, every way of authenticating, forwarding,
// notices and the handling of clients that misbehave.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/relay-server/send_queue.hpp"
#include "varn-base/src/key.hpp"
#include "varn-relay/src/key_cache.hpp"
#include "varn-relay/src/protos/auth_proof.hpp"
#include "varn-relay/src/protos/handshake.hpp"
#include "varn-relay/src/protos/relay.hpp"
#include "varn-relay/src/protos/version.hpp"

namespace varn::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

// The bound on each wait in TestClient::run and in relay_hangs_up_after; a wait that outlasts it
// is reported as asio::error::timed_out.
constexpr auto kTimeout = std::chrono::seconds(5);

// Shown leaves the server's stderr shared with the test; Kept sends it to a temporary file that
// log() and stats() read back.
enum class Log { Shown, Kept };

// One relay-server process, stopped with SIGTERM when this goes away. Its
// log goes to the test's stderr, or with Log::Kept to a file that `log`
// reads (and that is shown when the test fails).
class ServerProcess {
 public:
  // Forks and execs the server binary, then reads its first stdout line to learn the port. If
  // mkstemp or pipe fails it returns early with pid_ still -1 and port_ still 0, which the tests
  // catch through port() != 0.
  explicit ServerProcess(std::vector<std::string> extra, Log log = Log::Shown) {
    // Port 0 lets the kernel pick a free port; the server prints the one it got, and read_line
    // below picks it up.
    std::vector<std::string> args = {VARN_RELAY_SERVER_BINARY, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    int log_fd = -1;
    if (log == Log::Kept) {
      // mkstemp rewrites the trailing XXXXXX of this writable array in place, so path holds the
      // real file name afterwards.
      char path[] = "/tmp/relay-server-log-XXXXXX";
      log_fd = mkstemp(path);
      if (log_fd < 0) return;
      log_path_ = path;
    }
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    // Child branch: set up its descriptors, then replace the process image.
    if (pid_ == 0) {
      // Only with Log::Kept does stderr go to the file; otherwise the child keeps the test's
      // stderr.
      if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
      // Stdout goes to the pipe so that the parent can read the "listening:" line.
      dup2(out[1], STDOUT_FILENO);
      // Both pipe ends are closed after dup2, so stdout is the child's only copy of the write end.
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      // execv wants non-const char*; data() on these non-const strings gives that, and args lives
      // until exec replaces the process.
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv failed; _exit ends the child without running exit handlers or
      // flushing stdio buffers copied from the parent.
      _exit(127);
    }
    // The parent drops its write end so that, if the child dies, read returns 0 and read_line
    // stops instead of waiting out the poll.
    close(out[1]);
    if (log_fd >= 0) close(log_fd);
    stdout_ = out[0];
    // Blocks until a newline, end of file, or 10 seconds without a byte.
    first_line_ = read_line();
    const std::string prefix = "listening: 127.0.0.1:";
    if (first_line_.starts_with(prefix)) port_ = static_cast<std::uint16_t>(
        std::stoi(first_line_.substr(prefix.size())));
  }
  // Checks that the server survived the test, then stops it and expects exit status 0. After
  // stop_with, pid_ is -1 and this part is skipped.
  ~ServerProcess() {
    if (pid_ > 0) {
      // Still running and stopping cleanly: nothing a client sent crashed it.
      int status = 0;
      // With WNOHANG, waitpid returns 0 only while the child is still running; any other value
      // means it already ended.
      EXPECT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the relay server ended early";
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    if (stdout_ >= 0) close(stdout_);
    if (!log_path_.empty()) {
      // The log is printed only when the current test has a failure; the file is removed either
      // way.
      if (::testing::Test::HasFailure()) std::cerr << "relay-server log:\n" << log();
      std::filesystem::remove(log_path_);
    }
  }
  std::uint16_t port() const { return port_; }
  // -1 when the fork never happened or after stop_with.
  pid_t pid() const { return pid_; }

  // What the server logged so far (Log::Kept only).
  std::string log() const {
    // Re-reads the whole file on each call; with Log::Shown log_path_ is empty, the open fails and
    // the result is empty.
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The counters of the "stats:" line the server logs as it ends (see
  // relay_server.hpp); empty before.
  std::map<std::string, std::uint64_t> stats() const {
    std::map<std::string, std::uint64_t> counters;
    const std::string text = log();
    // Only the first "stats: " in the log is parsed.
    const auto start = text.find("stats: ");
    if (start == std::string::npos) return counters;
    // start + 7 skips the seven characters of "stats: "; the length runs to the line's newline.
    // With no newline, find gives npos, the huge length clips at the end of the text, and the rest
    // of the log is read.
    std::istringstream fields(text.substr(start + 7, text.find('\n', start) - start - 7));
    std::string field;
    // Fields are whitespace-separated name=value pairs; for example "dropped_queue_full=3
    // slow_disconnects=0" gives two counters, 3 and 0. Fields without '=' are skipped.
    while (fields >> field) {
      const auto equals = field.find('=');
      if (equals == std::string::npos) continue;
      counters[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
    }
    return counters;
  }
  const std::string& first_line() const { return first_line_; }

  // Sends `signal` and waits for the server to end; its wait status.
  int stop_with(int signal) {
    int status = -1;
    // Returns -1 when there is no running child to signal.
    if (pid_ <= 0) return status;
    kill(pid_, signal);
    waitpid(pid_, &status, 0);
    // Marks the process as gone so that the destructor neither signals nor waits for it again.
    pid_ = -1;
    return status;
  }

 private:
  // Reads one byte at a time so that nothing past the newline is taken from the pipe. Returns what
  // it has on a 10-second poll timeout, end of file or read error.
  std::string read_line() {
    std::string line;
    for (;;) {
      pollfd fd{stdout_, POLLIN, 0};
      if (poll(&fd, 1, 10000) <= 0) return line;
      char c;
      if (read(stdout_, &c, 1) != 1 || c == '\n') return line;
      line += c;
    }
  }

  pid_t pid_ = -1;
  // Read end of the child's stdout pipe; -1 until the fork succeeded.
  int stdout_ = -1;
  // Empty unless Log::Kept and mkstemp succeeded.
  std::string log_path_;
  std::string first_line_;
  // 0 until the first line parsed; tests treat 0 as a failed start.
  std::uint16_t port_ = 0;
};

// A self-signed certificate for the wss cases, made once per run.
struct TlsFiles {
  std::string cert;
  std::string key;
};

// Removed with everything in it at exit.
struct TempDir {
  std::string path;
  // remove_all with an error_code never throws, so the destructor cannot throw during static
  // destruction; an empty path means mkdtemp never ran or failed.
  ~TempDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// Both statics are made on the first call only; a failure leaves files empty for the rest of the
// run, and each TLS test asserts on it. dir is constructed first, so it is destroyed after files.
const std::optional<TlsFiles>& tls_files() {
  static TempDir dir;
  static const std::optional<TlsFiles> files = []() -> std::optional<TlsFiles> {
    char dir_template[] = "/tmp/relay-server-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of the writable array, which then holds the new directory's
    // name.
    if (!mkdtemp(dir_template)) return std::nullopt;
    dir.path = dir_template;
    TlsFiles files{dir.path + "/cert.pem", dir.path + "/key.pem"};
    // A self-signed P-256 certificate for CN localhost with an unencrypted key; openssl's error
    // output is discarded.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -keyout " + files.key + " -out " + files.cert + " 2>/dev/null";
    // Fails when openssl is missing or returns nonzero.
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return files;
  }();
  return files;
}

enum class Transport { Ws, Wss };

struct ConnectOptions {
  Transport transport = Transport::Ws;
  // Sent verbatim as Sec-WebSocket-Protocol; the default offers both versions, so the relay picks
  // as it would for a normal client.
  std::string subprotocols = "varn-relay-v1, varn-relay-v2";
  // Makes the key-export proof for this key; `corrupt_proof` flips one byte
  // of the exported material first, as a proof made for another session.
  std::optional<SecretKey> proof_key;
  // Has an effect only when proof_key is set and the transport is TLS.
  bool corrupt_proof = false;
  // The local address to connect from; any loopback address works.
  std::string source;
};

// Each of these helpers starts from the default options and changes one field.
ConnectOptions over(Transport transport) {
  ConnectOptions options;
  options.transport = transport;
  return options;
}

ConnectOptions from(std::string source) {
  ConnectOptions options;
  options.source = std::move(source);
  return options;
}

ConnectOptions offering(std::string subprotocols) {
  ConnectOptions options;
  options.subprotocols = std::move(subprotocols);
  return options;
}

// A relay client built from Beast and the relay codecs, with every wait
// bounded by kTimeout.
class TestClient {
 private:
  // Calls f on whichever stream was made. Both branches form one conditional expression, so f must
  // return the same type for both stream types.
  template <class F>
  auto with(F&& f) {
    return plain_ ? f(*plain_) : f(*tls_);
  }

  // Starts one asynchronous operation and runs io_ for at most kTimeout. restart is needed because
  // the io_context stops once it runs out of work, and a later run would return at once.
  template <class Start>
  beast::error_code run(Start&& start) {
    std::optional<beast::error_code> result;
    // The handler records only the error code and ignores any byte count that follows it.
    start([&](beast::error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run_for(kTimeout);
    // Timed out: closing the socket makes the pending operation complete with an error. Running
    // io_ to the end lets that handler run now, while result still exists, and not later. The
    // stream is closed afterwards, so later calls fail too.
    if (!result) {
      with([](auto& ws) { beast::get_lowest_layer(ws).close(); });
      io_.restart();
      io_.run();
      return asio::error::timed_out;
    }
    return *result;
  }


 public:
  // Connects over TCP, adds a TLS handshake for wss, builds an optional proof, then does the
  // WebSocket upgrade. Each step runs only if the previous one left error_ clear, so error()
  // reports the first failure. The self-signed test certificate is why verification is off.
  TestClient(std::uint16_t port, const ConnectOptions& options) : tls_context_(ssl::context::tls_client) {
    tls_context_.set_verify_mode(ssl::verify_none);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (options.transport == Transport::Ws) {
      plain_.emplace(io_);
      // Binding before connect makes the connection leave from the chosen loopback address, which
      // the per-address tests rely on.
      if (!options.source.empty()) bind_source(beast::get_lowest_layer(*plain_).socket(), options.source);
      // bind_source stores its failure in error_, so no connect is tried.
      if (error_) return;
      error_ = run([&](auto handler) { beast::get_lowest_layer(*plain_).async_connect(endpoint, handler); });
    } else {
      tls_.emplace(io_, tls_context_);
      if (!options.source.empty()) bind_source(beast::get_lowest_layer(*tls_).socket(), options.source);
      if (error_) return;
      error_ = run([&](auto handler) { beast::get_lowest_layer(*tls_).async_connect(endpoint, handler); });
      // The TLS handshake runs only if the TCP connect succeeded.
      if (!error_) {
        error_ = run([&](auto handler) {
          tls_->next_layer().async_handshake(ssl::stream_base::client, handler);
        });
      }
    }
    if (error_) return;
    std::optional<std::string> proof;
    // The proof comes from keying material exported from this TLS session, so over ws no proof
    // header is sent even when proof_key is set.
    if (options.proof_key && tls_) {
      handshake::ExportedKeyMaterial material{};
      const PublicKey public_key = options.proof_key->public_key();
      // The context is derived from the client's public key, which ties the exported material to
      // the key being proven.
      const auto context = handshake::key_export_context(public_key);
      // The final 1 tells OpenSSL to use the context. On any result other than 1, proof stays
      // empty and the request goes out without the header.
      if (SSL_export_keying_material(tls_->next_layer().native_handle(), material.data(),
                                     material.size(), handshake::kKeyExportLabel.data(),
                                     handshake::kKeyExportLabel.size(), context.data(),
                                     context.size(), 1) == 1) {
        // Changing one bit makes the material differ from what the server exports for this
        // session, so the proof fails to match it, as if made for a different session.
        if (options.corrupt_proof) material[20] ^= 1;
        proof = handshake::make_key_export_proof(*options.proof_key, material).to_header_value();
      }
    }
    with([&](auto& ws) {
      // The decorator adds the offered subprotocols and, if present, the proof header to the
      // upgrade request.
      ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
        request.set(http::field::sec_websocket_protocol, options.subprotocols);
        if (proof) request.set(handshake::kClientAuthHeader, *proof);
      }));
      error_ = run([&](auto handler) {
        // response_ is filled even when the upgrade is refused, so tests can check its status, for
        // example 400.
        ws.async_handshake(response_, "127.0.0.1", "/relay", handler);
      });
      // Data messages are binary by default; send switches to text for a single message only.
      ws.binary(true);
    });
    if (error_) return;
    // The version comes from the subprotocol the relay put in its response.
    version_ = parse_subprotocol(response_[http::field::sec_websocket_protocol]);
  }

  void bind_source(tcp::socket& socket, const std::string& source) {
    // The socket is opened as IPv4, so source must be an IPv4 address; port 0 in the bind lets the
    // kernel choose the local port.
    socket.open(tcp::v4(), error_);
    if (!error_) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), error_);
  }

  beast::error_code error() const { return error_; }
  const websocket::response_type& upgrade_response() const { return response_; }
  std::optional<RelayProtocolVersion> version() const { return version_; }

  beast::error_code send(const Bytes& frame, bool text = false) {
    return with([&](auto& ws) {
      // Text mode applies to this one write; binary is restored after it whether or not the write
      // failed.
      ws.text(text);
      auto ec = run([&](auto handler) { ws.async_write(asio::buffer(frame), handler); });
      ws.binary(true);
      return ec;
    });
  }
  beast::error_code send(const ClientToRelayMessage& message) {
    Bytes frame;
    encode(message, frame);
    return send(frame);
  }
  // One message in WebSocket fragments of at most `fragment` bytes.
  beast::error_code send_fragmented(const ClientToRelayMessage& message, std::size_t fragment) {
    // The whole message is encoded once, then cut into pieces.
    Bytes frame;
    encode(message, frame);
    return with([&](auto& ws) {
      // For example, a 100-byte frame with fragment 40 goes out as 40, 40 and 20 bytes, with only
      // the last marked final. An empty encoding would send nothing and return success.
      for (std::size_t at = 0; at < frame.size(); at += fragment) {
        const std::size_t size = std::min(fragment, frame.size() - at);
        const bool last = at + size == frame.size();
        auto ec = run([&](auto handler) {
          ws.async_write_some(last, asio::buffer(frame.data() + at, size), handler);
        });
        // Stops at the first failed piece, leaving the message unfinished on the wire.
        if (ec) return ec;
      }
      return beast::error_code{};
    });
  }
  // A WebSocket ping; its pong is taken in by the next `receive`.
  beast::error_code ping() {
    return with([&](auto& ws) { return run([&](auto handler) { ws.async_ping({}, handler); }); });
  }

  // The next message, or the error that ended the connection.
  std::optional<Bytes> receive(beast::error_code& ec) {
    // A fresh buffer on each call, so a message never carries bytes from the one before it.
    beast::flat_buffer buffer;
    // async_read reads one whole message, however many fragments it came in.
    ec = with([&](auto& ws) { return run([&](auto handler) { ws.async_read(buffer, handler); }); });
    if (ec) return std::nullopt;
    const auto* data = static_cast<const std::uint8_t*>(buffer.cdata().data());
    return Bytes(data, data + buffer.size());
  }

  // The next data frame, decoded; a failure is a test failure.
  std::optional<RelayToClientMessage> receive_message() {
    beast::error_code ec;
    auto frame = receive(ec);
    EXPECT_FALSE(ec) << ec.message();
    if (!frame) return std::nullopt;
    // Decoded with the negotiated version, or V1 when none was negotiated. keys_ is passed to the
    // decoder on every call.
    auto message = decode_relay_to_client(*frame, keys_, version_.value_or(RelayProtocolVersion::V1));
    // A decode failure is recorded as a test failure, and the caller gets nullopt.
    EXPECT_TRUE(message) << message.error().alternate();
    if (!message) return std::nullopt;
    return *message;
  }

  // Reads until the relay ends the connection; true when it does within the
  // timeout, whatever it sent before.
  bool closed_by_relay() {
    // Messages read here are discarded. Only a timeout returns false; any other error, such as a
    // close frame, end of stream or reset, counts as the relay ending the connection.
    for (;;) {
      beast::error_code ec;
      receive(ec);
      if (ec == asio::error::timed_out) return false;
      if (ec) return true;
    }
  }

  // The first handshake frame's type and body.
  std::optional<std::pair<FrameType, Bytes>> receive_handshake_frame() {
    beast::error_code ec;
    auto frame = receive(ec);
    EXPECT_FALSE(ec) << ec.message();
    if (!frame) return std::nullopt;
    // read_frame_type splits the frame into its type and the remaining bytes, which are returned
    // as the body.
    auto type = read_frame_type(*frame);
    EXPECT_TRUE(type);
    if (!type) return std::nullopt;
    return std::pair{type->type, Bytes(type->rest.begin(), type->rest.end())};
  }

  // Answers a challenge with `signer` (whose key the answer names) and
  // returns the relay's verdict frame.
  std::optional<std::pair<FrameType, Bytes>> answer_challenge(const Bytes& challenge_body,
                                                              const SecretKey& signer) {
    // The answer is made by signing the parsed challenge with signer and goes out as a handshake
    // frame; the next handshake frame read is taken as the verdict.
    auto challenge = handshake::ServerChallenge::read_body(challenge_body);
    EXPECT_TRUE(challenge);
    if (!challenge) return std::nullopt;
    EXPECT_FALSE(send(handshake::write_frame(handshake::make_challenge_answer(signer, challenge->challenge))));
    return receive_handshake_frame();
  }

  // The whole challenge handshake; true when the relay confirms.
  bool authenticate(const SecretKey& key) {
    // Fails at once when the first frame is not a challenge, as with a relay that confirms or
    // denies without one.
    auto first = receive_handshake_frame();
    if (!first || first->first != FrameType::ServerChallenge) return false;
    auto verdict = answer_challenge(first->second, key);
    return verdict && verdict->first == FrameType::ServerConfirmsAuth;
  }

 private:
  // Declared before the streams, which are built with it; members are destroyed in reverse order,
  // so the streams go before io_ and tls_context_.
  asio::io_context io_;
  ssl::context tls_context_;
  // Exactly one of plain_ and tls_ is set, according to the transport.
  std::optional<websocket::stream<beast::tcp_stream>> plain_;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls_;
  websocket::response_type response_;
  beast::error_code error_;
  std::optional<RelayProtocolVersion> version_;
  KeyCache keys_;
};

// The bytes of text, without any terminating zero.
Bytes contents_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RelayServerProcess, PrintsItsPortAndAnswersPlainHttp) {
  ServerProcess server({});
  ASSERT_NE(server.port(), 0) << server.first_line();

  struct Case {
    std::string target;
    std::optional<std::string> challenge;
    unsigned status;
    std::optional<std::string> answer;
  };
  // The challenge header is answered with "response <value>" for a single token only; "two words"
  // gets no answer header. /relay without an upgrade gets 426, and an unknown path 404.
  const std::vector<Case> cases = {
      {"/ping", std::nullopt, 200, std::nullopt},
      {"/generate_204", "ts_relay.example", 204, "response ts_relay.example"},
      {"/generate_204", std::nullopt, 204, std::nullopt},
      // Header injection is not echoed.
      {"/generate_204", "two words", 204, std::nullopt},
      {"/relay", std::nullopt, 426, std::nullopt},
      {"/other", std::nullopt, 404, std::nullopt},
  };
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Shared across reads, because http::read may take in bytes beyond one response and they belong
  // to the next.
  beast::flat_buffer buffer;
  // One keep-alive connection carries every request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    http::request<http::empty_body> request(http::verb::get, c.target, 11);
    request.set(http::field::host, "127.0.0.1");
    if (c.challenge) request.set("X-Varn-Challenge", *c.challenge);
    http::write(stream, request);
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result_int(), c.status);
    auto it = response.find("X-Varn-Response");
    if (c.answer) {
      ASSERT_NE(it, response.end());
      EXPECT_EQ(it->value(), *c.answer);
    } else {
      EXPECT_EQ(it, response.end());
    }
  }
}

TEST(RelayServerProcess, NegotiatesTheNewestOfferedVersion) {
  ServerProcess server({});
  struct Case {
    std::string offered;
    std::optional<RelayProtocolVersion> chosen;
  };
  // Cases: v2 is chosen whenever offered, whatever the order; unknown tokens are skipped; no token
  // the relay knows, or an empty header, gets 400.
  const std::vector<Case> cases = {
      {"varn-relay-v1, varn-relay-v2", RelayProtocolVersion::V2},
      {"varn-relay-v2,varn-relay-v1", RelayProtocolVersion::V2},
      {"varn-relay-v1", RelayProtocolVersion::V1},
      {"other, varn-relay-v1", RelayProtocolVersion::V1},
      // Tokens compare case-sensitively.
      {"VARN-RELAY-V2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // A new client per case against the same server.
    TestClient client(server.port(), offering(c.offered));
    if (c.chosen) {
      ASSERT_FALSE(client.error()) << client.error().message();
      EXPECT_EQ(client.version(), c.chosen);
      // Checks that the negotiated connection still completes the challenge handshake.
      EXPECT_TRUE(client.authenticate(SecretKey::generate()));
    } else {
      EXPECT_TRUE(client.error());
      EXPECT_EQ(client.upgrade_response().result(), http::status::bad_request);
    }
  }
}

TEST(RelayServerProcess, ForwardsDatagramsAndBatchesAndReportsDepartures) {
  // Each transport gets its own server; wss needs the certificate pair.
  for (Transport transport : {Transport::Ws, Transport::Wss}) {
    SCOPED_TRACE(transport == Transport::Ws ? "ws" : "wss");
    std::vector<std::string> args;
    if (transport == Transport::Wss) {
      ASSERT_TRUE(tls_files()) << "openssl could not make a certificate";
      args = {"--cert", tls_files()->cert, "--key", tls_files()->key};
    }
    ServerProcess server(args);
    const SecretKey key_a = SecretKey::generate();
    const SecretKey key_b = SecretKey::generate();
    // Held by a unique_ptr so it can be closed partway through and b can see it leave.
    auto a = std::make_unique<TestClient>(server.port(), over(transport));
    TestClient b(server.port(), over(transport));
    ASSERT_FALSE(a->error()) << a->error().message();
    ASSERT_FALSE(b.error()) << b.error().message();
    ASSERT_TRUE(a->authenticate(key_a));
    ASSERT_TRUE(b.authenticate(key_b));

    // Forwarded unchanged except that the relay puts the sender's key in place of the
    // destination's.
    const Datagrams single(contents_of("one datagram"), std::nullopt, EcnCodepoint::Ect0);
    ASSERT_FALSE(a->send({ClientToRelayMessage::Datagrams{key_b.public_key(), single}}));
    auto got = b.receive_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RelayToClientMessage{RelayToClientMessage::Datagrams{key_a.public_key(), single}}));

    // Ten bytes with the second constructor argument set to 4; the relay must pass these fields
    // back unchanged.
    const Datagrams batch(contents_of("aaaabbbbcc"), std::uint16_t{4}, std::nullopt);
    ASSERT_FALSE(b.send({ClientToRelayMessage::Datagrams{key_a.public_key(), batch}}));
    got = a->receive_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RelayToClientMessage{RelayToClientMessage::Datagrams{key_b.public_key(), batch}}));

    const PingData data = {1, 2, 3, 4, 5, 6, 7, 8};
    // A relay ping comes back as a pong carrying the same eight bytes.
    ASSERT_FALSE(a->send({ClientToRelayMessage::Ping{data}}));
    got = a->receive_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RelayToClientMessage{RelayToClientMessage::Pong{data}}));

    // Destroying a closes its connection; b is then told that a's key is gone.
    a.reset();
    got = b.receive_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RelayToClientMessage{RelayToClientMessage::EndpointGone{key_a.public_key()}}));

    // Nobody holds that id any more: the sender hears that it is gone.
    ASSERT_FALSE(b.send({ClientToRelayMessage::Datagrams{key_a.public_key(), single}}));
    got = b.receive_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (RelayToClientMessage{RelayToClientMessage::EndpointGone{key_a.public_key()}}));
  }
}

// Many frames queued for one client leave in batches: each must still arrive
// whole, once and in order, whether the sender's frames came whole,
// fragmented or between WebSocket pings.
TEST(RelayServerProcess, FramesQueuedForOneClientArriveWholeAndInOrder) {
  for (Transport transport : {Transport::Ws, Transport::Wss}) {
    SCOPED_TRACE(transport == Transport::Ws ? "ws" : "wss");
    std::vector<std::string> args;
    if (transport == Transport::Wss) {
      ASSERT_TRUE(tls_files()) << "openssl could not make a certificate";
      args = {"--cert", tls_files()->cert, "--key", tls_files()->key};
    }
    ServerProcess server(args);
    const SecretKey sender_key = SecretKey::generate();
    const SecretKey receiver_key = SecretKey::generate();
    TestClient sender(server.port(), over(transport));
    TestClient receiver(server.port(), over(transport));
    ASSERT_TRUE(sender.authenticate(sender_key));
    ASSERT_TRUE(receiver.authenticate(receiver_key));

    // Fewer than a send queue holds, so that none is dropped while the
    // receiver reads nothing; sizes from a few bytes to near the largest
    // frame, so that batches hold many small frames or one large one.
    constexpr std::size_t kFrames = 400;
    // Sizes: i = 0 gives 20000, 97 gives 20097, 131 and 262 give 60000, and the rest 4 to 303
    // bytes; for example i = 5 gives 9.
    const auto contents_for = [](std::size_t i) {
      const std::size_t size = i % 97 == 0 ? 20000 + i : i % 131 == 0 ? 60000 : 4 + i % 300;
      // The fill byte is i * 7 cut to 8 bits, and the first four bytes hold i little-endian. For i
      // = 300 that is 2c 01 00 00, then bytes of 52. Any reordering, repeat or loss therefore
      // shows in the comparison.
      Bytes bytes(size, static_cast<std::uint8_t>(i * 7));
      for (std::size_t b = 0; b < 4; ++b) bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
      return Datagrams(bytes);
    };
    for (std::size_t i = 0; i < kFrames; ++i) {
      const ClientToRelayMessage message{
          ClientToRelayMessage::Datagrams{receiver_key.public_key(), contents_for(i)}};
      // Every tenth frame from i = 3 goes in fragments of 1 + i % 40 bytes; for example i = 3 is
      // sent in 4-byte pieces and i = 13 in 14-byte ones.
      if (i % 10 == 3) {
        ASSERT_FALSE(sender.send_fragmented(message, 1 + i % 40)) << i;
      } else {
        ASSERT_FALSE(sender.send(message)) << i;
      }
      // A WebSocket ping every 25 frames puts control frames between data messages.
      if (i % 25 == 0) {
        ASSERT_FALSE(sender.ping()) << i;
      }
    }
    // Frames are handled in order: once this pong is back, all are queued.
    const PingData data = {4, 4, 4, 4, 4, 4, 4, 4};
    ASSERT_FALSE(sender.send({ClientToRelayMessage::Ping{data}}));
    auto pong = sender.receive_message();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (RelayToClientMessage{RelayToClientMessage::Pong{data}}));

    // The receiver reads nothing until all frames are queued, then expects each in order, rebuilt
    // with contents_for.
    for (std::size_t i = 0; i < kFrames; ++i) {
      auto got = receiver.receive_message();
      ASSERT_TRUE(got) << i;
      ASSERT_EQ(*got, (RelayToClientMessage{RelayToClientMessage::Datagrams{sender_key.public_key(),
                                                                            contents_for(i)}}))
          << i;
    }
  }
}

TEST(RelayServerProcess, AuthenticatesPerMode) {
  ASSERT_TRUE(tls_files()) << "openssl could not make a certificate";
  enum class Proof { None, Valid, Corrupt };
  enum class Outcome { ConfirmAtOnce, ChallengeThenConfirm, ChallengeThenDeny, DenyAtOnce };
  struct Case {
    std::string name;
    std::string mode;
    Transport transport;
    Proof proof;
    Outcome outcome;
  };
  // Cases: "both" confirms a valid proof at once and otherwise falls back to the challenge.
  // "challenge" always challenges. "key-export" denies at once without a valid proof, which cannot
  // be made over ws. "deny" challenges and then denies even a right answer.
  const std::vector<Case> cases = {
      {"both, proof", "both", Transport::Wss, Proof::Valid, Outcome::ConfirmAtOnce},
      {"both, no proof", "both", Transport::Wss, Proof::None, Outcome::ChallengeThenConfirm},
      {"both, proof for another session", "both", Transport::Wss, Proof::Corrupt,
       Outcome::ChallengeThenConfirm},
      {"both over ws", "both", Transport::Ws, Proof::None, Outcome::ChallengeThenConfirm},
      {"challenge ignores a proof", "challenge", Transport::Wss, Proof::Valid,
       Outcome::ChallengeThenConfirm},
      {"key-export, proof", "key-export", Transport::Wss, Proof::Valid, Outcome::ConfirmAtOnce},
      {"key-export, no proof", "key-export", Transport::Wss, Proof::None, Outcome::DenyAtOnce},
      {"key-export, bad proof", "key-export", Transport::Wss, Proof::Corrupt, Outcome::DenyAtOnce},
      {"key-export over ws", "key-export", Transport::Ws, Proof::None, Outcome::DenyAtOnce},
      {"deny", "deny", Transport::Wss, Proof::Valid, Outcome::ChallengeThenDeny},
      {"deny over ws", "deny", Transport::Ws, Proof::None, Outcome::ChallengeThenDeny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--auth", c.mode};
    if (c.transport == Transport::Wss) {
      args.insert(args.end(), {"--cert", tls_files()->cert, "--key", tls_files()->key});
    }
    ServerProcess server(args);
    const SecretKey key = SecretKey::generate();
    ConnectOptions options = over(c.transport);
    // The proof is made with the same key that later answers any challenge.
    if (c.proof != Proof::None) options.proof_key = key;
    options.corrupt_proof = c.proof == Proof::Corrupt;
    TestClient client(server.port(), options);
    ASSERT_FALSE(client.error()) << client.error().message();

    auto first = client.receive_handshake_frame();
    ASSERT_TRUE(first);
    // For the at-once outcomes the first frame is itself the verdict.
    std::optional<std::pair<FrameType, Bytes>> verdict = first;
    if (c.outcome == Outcome::ChallengeThenConfirm || c.outcome == Outcome::ChallengeThenDeny) {
      ASSERT_EQ(first->first, FrameType::ServerChallenge);
      verdict = client.answer_challenge(first->second, key);
      ASSERT_TRUE(verdict);
    }
    if (c.outcome == Outcome::ConfirmAtOnce || c.outcome == Outcome::ChallengeThenConfirm) {
      // Confirmation alone is not enough; the ping below shows the relay now handles relay frames.
      EXPECT_EQ(verdict->first, FrameType::ServerConfirmsAuth);
      // Confirmed means usable: a ping is answered.
      const PingData data = {9, 9, 9, 9, 0, 0, 0, 0};
      ASSERT_FALSE(client.send({ClientToRelayMessage::Ping{data}}));
      auto pong = client.receive_message();
      ASSERT_TRUE(pong);
      EXPECT_EQ(*pong, (RelayToClientMessage{RelayToClientMessage::Pong{data}}));
    } else {
      ASSERT_EQ(verdict->first, FrameType::ServerDeniesAuth);
      auto denial = handshake::ServerDeniesAuth::read_body(verdict->second);
      ASSERT_TRUE(denial);
      // A denial must carry a non-empty reason, and the relay must then end the connection.
      EXPECT_FALSE(denial->reason.empty());
      EXPECT_TRUE(client.closed_by_relay());
    }
  }
}

TEST(RelayServerProcess, DeniesAChallengeAnswerSignedByAnotherKey) {
  ServerProcess server({});
  TestClient client(server.port(), {});
  ASSERT_FALSE(client.error());
  auto challenge = client.receive_handshake_frame();
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->first, FrameType::ServerChallenge);
  // A signature over another challenge: the relay must not take it.
  Bytes other = challenge->second;
  // Flipping the first byte gives a different challenge that still parses; signing it with a fresh
  // key yields an answer the relay must refuse.
  other[0] ^= 0xff;
  auto other_challenge = handshake::ServerChallenge::read_body(other);
  ASSERT_TRUE(other_challenge);
  ASSERT_FALSE(client.send(handshake::write_frame(
      handshake::make_challenge_answer(SecretKey::generate(), other_challenge->challenge))));
  auto verdict = client.receive_handshake_frame();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->first, FrameType::ServerDeniesAuth);
}

TEST(RelayServerProcess, AMalformedFrameClosesOnlyItsSender) {
  struct Case {
    std::string name;
    Bytes frame;
    bool text = false;
  };
  const SecretKey bystander_key = SecretKey::generate();
  // A leading byte followed by 20 bytes, too short for the datagram frame its case name gives.
  Bytes short_datagram = {0x04};
  short_datagram.insert(short_datagram.end(), 20, 0xaa);
  // kMaxPacketSize + 64 bytes with the same leading byte as the short datagram.
  Bytes oversized(kMaxPacketSize + 64, 0);
  oversized[0] = 0x04;
  const std::vector<Case> cases = {
      {"unknown frame type", {0x0e}},
      {"empty message", {}},
      {"datagram cut short", short_datagram},
      {"ping of 7 bytes", {0x09, 1, 2, 3, 4, 5, 6, 7}},
      {"handshake frame after the handshake", handshake::write_frame(handshake::ServerConfirmsAuth{})},
      {"relay-to-client frame", {0x08, 1, 2}},
      {"oversized frame", oversized},
      {"text message", contents_of("hello"), true},
  };
  // One server and one bystander for every case; a new culprit connects and authenticates for each
  // case.
  ServerProcess server({});
  TestClient bystander(server.port(), {});
  ASSERT_TRUE(bystander.authenticate(bystander_key));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient culprit(server.port(), {});
    ASSERT_TRUE(culprit.authenticate(SecretKey::generate()));
    // The write succeeds, since it completes before the relay reacts; the relay's answer is to
    // close the connection.
    ASSERT_FALSE(culprit.send(c.frame, c.text));
    EXPECT_TRUE(culprit.closed_by_relay());

    // The relay and the other client are unaffected.
    const PingData data = {7, 7, 7, 7, 7, 7, 7, 7};
    ASSERT_FALSE(bystander.send({ClientToRelayMessage::Ping{data}}));
    auto pong = bystander.receive_message();
    ASSERT_TRUE(pong);
    EXPECT_EQ(*pong, (RelayToClientMessage{RelayToClientMessage::Pong{data}}));
  }
}

TEST(RelayServerProcess, ANewConnectionForTheSameIdTakesOver) {
  struct Case {
    std::string subprotocols;
    RelayToClientMessage notice;
  };
  // v2 clients get the status itself, v1 clients a Health message carrying its text.
  const auto status = Status::same_endpoint_id_connected();
  const std::vector<Case> cases = {
      {"varn-relay-v2", {RelayToClientMessage::Status{status}}},
      {"varn-relay-v1", {RelayToClientMessage::Health{status.to_string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subprotocols);
    ServerProcess server({});
    const SecretKey key = SecretKey::generate();
    const SecretKey sender_key = SecretKey::generate();
    TestClient old_connection(server.port(), offering(c.subprotocols));
    ASSERT_TRUE(old_connection.authenticate(key));
    TestClient new_connection(server.port(), offering(c.subprotocols));
    ASSERT_TRUE(new_connection.authenticate(key));
    // The takeover must tell the old connection why it lost its place.
    auto notice = old_connection.receive_message();
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, c.notice);

    TestClient sender(server.port(), {});
    ASSERT_TRUE(sender.authenticate(sender_key));
    const Datagrams datagram(contents_of("to the newest"));
    // Sent to the shared key; the newest connection must be the one that gets it.
    ASSERT_FALSE(sender.send({ClientToRelayMessage::Datagrams{key.public_key(), datagram}}));
    auto got = new_connection.receive_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got,
              (RelayToClientMessage{RelayToClientMessage::Datagrams{sender_key.public_key(), datagram}}));
  }
}

TEST(RelayServerProcess, ASlowClientLosesDatagramsThenIsDisconnected) {
  ServerProcess server({});
  const SecretKey fast_key = SecretKey::generate();
  const SecretKey slow_key = SecretKey::generate();
  TestClient fast(server.port(), {});
  TestClient slow(server.port(), {});
  ASSERT_TRUE(fast.authenticate(fast_key));
  ASSERT_TRUE(slow.authenticate(slow_key));

  // Far more than the socket buffers and the send queue hold while the slow
  // client reads nothing: the relay must drop, not buffer without bound.
  constexpr int kDatagrams = 2000;
  // 2000 datagrams of 50000 bytes, about 100 MB in all, addressed to a client that reads nothing
  // meanwhile.
  const Datagrams big(Bytes(50000, 0x5a));
  for (int i = 0; i < kDatagrams; ++i) {
    ASSERT_FALSE(fast.send({ClientToRelayMessage::Datagrams{slow_key.public_key(), big}}));
  }
  // Frames are handled in order: once this pong is back, every datagram
  // above was queued or dropped.
  const PingData data = {1, 1, 1, 1, 1, 1, 1, 1};
  ASSERT_FALSE(fast.send({ClientToRelayMessage::Ping{data}}));
  auto pong = fast.receive_message();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (RelayToClientMessage{RelayToClientMessage::Pong{data}}));

  // Pongs are never dropped, so a client that keeps asking for them while
  // its queue is full overflows it and is cut off. Sends may fail once the
  // relay has closed the socket.
  for (int i = 0; i < 200; ++i) {
    if (slow.send({ClientToRelayMessage::Ping{data}})) break;
  }
  int received = 0;
  // Counts whatever reached the slow client before its connection ended; a timeout here would mean
  // the relay never cut it off.
  for (;;) {
    beast::error_code ec;
    auto frame = slow.receive(ec);
    if (ec) {
      EXPECT_NE(ec, asio::error::timed_out);
      break;
    }
    ++received;
  }
  // Fewer than were sent, so some datagrams were dropped.
  EXPECT_LT(received, kDatagrams);

  // The sender is told the slow client's key is gone.
  auto gone = fast.receive_message();
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, (RelayToClientMessage{RelayToClientMessage::EndpointGone{slow_key.public_key()}}));
}

// The most memory the process has held resident so far, in bytes.
std::optional<std::size_t> peak_resident_bytes(pid_t pid) {
  // Linux-only: reads the kernel's status file for the process; nullopt when the file cannot be
  // read or has no VmHWM line.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmHWM:   12345 kB"; stoull skips the leading spaces and stops at the
    // unit, and the kB count is multiplied by 1024.
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

TEST(RelayServerProcess, ClientsThatReadNothingHoldBoundedMemory) {
  constexpr std::size_t kDatagramBytes = 64000;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int clients;
    // Enough for each client to fill the socket buffers on both sides, then
    // its queue many times over.
    int datagrams_each;
    std::string drop_counter;
    std::size_t most_buffered;
  };
  // Case one sends 700 datagrams of 64000 bytes, about 44.8 MB, at one queue. Case two sends 6 ×
  // 200 datagrams, about 76.8 MB, against a 2 MiB ceiling, which is 2097152 bytes.
  const std::vector<Case> cases = {
      {"one client against its own queue", {}, 1, 700, "dropped_queue_full",
       relay_server::kSendQueueBytes},
      {"clients against the ceiling of all queues", {"--max-buffered-bytes", "2M"}, 6, 200,
       "dropped_ceiling", std::size_t{2} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(c.args, Log::Kept);
    ASSERT_NE(server.port(), 0) << server.first_line();
    std::vector<std::unique_ptr<TestClient>> clients;
    std::vector<SecretKey> keys;
    for (int i = 0; i < c.clients; ++i) {
      keys.push_back(SecretKey::generate());
      clients.push_back(std::make_unique<TestClient>(server.port(), ConnectOptions{}));
      ASSERT_TRUE(clients.back()->authenticate(keys.back()));
    }
    // VmHWM only grows, so the later difference measures how far the server's peak rose during the
    // flood.
    const auto rss_before = peak_resident_bytes(server.pid());
    ASSERT_TRUE(rss_before);

    // Each client sends itself large datagrams and reads nothing meanwhile.
    const Datagrams big(Bytes(kDatagramBytes, 0x5a));
    for (int i = 0; i < c.clients; ++i) {
      for (int n = 0; n < c.datagrams_each; ++n) {
        ASSERT_FALSE(clients[i]->send(
            {ClientToRelayMessage::Datagrams{keys[i].public_key(), big}}))
            << "client " << i << ", datagram " << n;
      }
    }
    // Then it reads up to the pong: every datagram sent before was queued or
    // dropped by then, and the client is still served.
    const PingData data = {4, 4, 4, 4, 4, 4, 4, 4};
    for (int i = 0; i < c.clients; ++i) {
      ASSERT_FALSE(clients[i]->send({ClientToRelayMessage::Ping{data}}));
      int received = 0;
      bool ponged = false;
      // The guard on received stops the loop if the pong never comes, instead of reading forever.
      while (!ponged && received <= c.datagrams_each) {
        auto message = clients[i]->receive_message();
        ASSERT_TRUE(message) << "client " << i << " after " << received << " datagram(s)";
        ponged = *message == RelayToClientMessage{RelayToClientMessage::Pong{data}};
        if (!ponged) ++received;
      }
      EXPECT_TRUE(ponged);
      // Fewer datagrams than were sent arrived before the pong, so some were dropped.
      EXPECT_LT(received, c.datagrams_each) << "client " << i;
    }

    const auto rss_after = peak_resident_bytes(server.pid());
    ASSERT_TRUE(rss_after);
    // The bound and a margin for the buffers of one frame in reading and
    // relaying; without the bounds a queue alone took 512 such frames.
    EXPECT_LT(*rss_after - *rss_before, c.most_buffered + (std::size_t{8} << 20))
        << "peak resident " << *rss_before << " -> " << *rss_after;

    // The stats line is logged only as the server ends, so it is stopped before stats() is read.
    const int status = server.stop_with(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    auto stats = server.stats();
    ASSERT_TRUE(stats.contains("peak_buffered_bytes")) << server.log();
    // The counter named for the case must show drops of the kind that case aims at.
    EXPECT_GT(stats[c.drop_counter], 0u);
    // One pong per client may ride on top of the datagrams.
    EXPECT_LE(stats["peak_buffered_bytes"], c.most_buffered + 16 * c.clients);
    // The queues must have come close to the bound, within one datagram plus 1024 bytes; for the
    // ceiling case that is at least 2097152 − 64000 − 1024 = 2032128.
    EXPECT_GE(stats["peak_buffered_bytes"], c.most_buffered - kDatagramBytes - 1024);
    // Drops, not disconnects, handled these clients.
    EXPECT_EQ(stats["slow_disconnects"], 0u);
  }
}

TEST(RelayServerProcess, RefusesConnectionsOverThePerAddressLimit) {
  ServerProcess server({"--max-connections-per-address", "3"}, Log::Kept);
  ASSERT_NE(server.port(), 0) << server.first_line();
  // A bare TCP connection holds a descriptor as much as a client does.
  asio::io_context io;
  tcp::socket idle(io);
  beast::error_code ec;
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
  ASSERT_FALSE(ec) << ec.message();
  TestClient a(server.port(), from("127.0.0.1"));
  TestClient b(server.port(), from("127.0.0.1"));
  ASSERT_TRUE(a.authenticate(SecretKey::generate()));
  ASSERT_TRUE(b.authenticate(SecretKey::generate()));

  // The fourth connection from the same address must fail.
  TestClient over(server.port(), from("127.0.0.1"));
  EXPECT_TRUE(over.error());
  // Closed at once, not left hanging.
  EXPECT_NE(over.error(), asio::error::timed_out);

  // Another address is not held back by the first one's.
  TestClient other(server.port(), from("127.0.0.2"));
  ASSERT_FALSE(other.error()) << other.error().message();
  EXPECT_TRUE(other.authenticate(SecretKey::generate()));

  // A connection that ends gives its place back, once the server has seen
  // it end.
  idle.close();
  int refused_meanwhile = 0;
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    TestClient again(server.port(), from("127.0.0.1"));
    // An attempt is admitted only if it both connects and authenticates.
    admitted = !again.error() && again.authenticate(SecretKey::generate());
    if (!admitted) {
      ++refused_meanwhile;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(admitted);

  const int status = server.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto stats = server.stats();
  ASSERT_TRUE(stats.contains("refused_per_address")) << server.log();
  // The refused count is the one over-limit client plus each attempt refused while the server had
  // not yet seen idle close.
  EXPECT_EQ(stats["refused_per_address"], 1u + refused_meanwhile);
}

// Sends raw bytes and reads until the relay ends the connection; true when it
// does within the timeout.
bool relay_hangs_up_after(std::uint16_t port, const std::string& bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return false;
  // Write errors are ignored; the relay may hang up before all the bytes are taken, and the read
  // below still sees the end.
  asio::write(socket, asio::buffer(bytes), ec);
  bool ended = false;
  std::array<char, 4096> buffer;
  // A std::function so the handler can re-arm the same read; data is discarded until a read fails.
  std::function<void(beast::error_code, std::size_t)> on_read = [&](beast::error_code read_ec,
                                                                    std::size_t) {
    if (read_ec) {
      ended = true;
      return;
    }
    socket.async_read_some(asio::buffer(buffer), on_read);
  };
  socket.async_read_some(asio::buffer(buffer), on_read);
  // ended stays false if the relay keeps the connection open for the whole timeout.
  io.run_for(kTimeout);
  return ended;
}

TEST(RelayServerProcess, HangsUpOnGarbageBeforeTheUpgrade) {
  ASSERT_TRUE(tls_files()) << "openssl could not make a certificate";
  struct Case {
    std::string name;
    bool tls;
    std::string bytes;
  };
  // The explicit length 17 keeps the literal's embedded zero byte. The other cases: a 20000-byte
  // header, a 100000-byte body, an upgrade with no Sec-WebSocket-Key, and plain HTTP to a TLS
  // listener.
  const std::vector<Case> cases = {
      {"not HTTP", false, std::string("\x16\x03\x01\x00\xff garbage\r\n\r\n", 17)},
      {"header beyond the limit", false,
       "GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
      {"body beyond the limit", false,
       "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
           std::string(100000, 'b')},
      {"upgrade without a key", false,
       "GET /relay HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
       "Sec-WebSocket-Protocol: varn-relay-v2\r\n\r\n"},
      {"plain HTTP to the TLS port", true, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    if (c.tls) args = {"--cert", tls_files()->cert, "--key", tls_files()->key};
    // A fresh server per case, so each check starts clean.
    ServerProcess server(args);
    EXPECT_TRUE(relay_hangs_up_after(server.port(), c.bytes));
    // Still serving.
    TestClient client(server.port(), over(c.tls ? Transport::Wss : Transport::Ws));
    ASSERT_FALSE(client.error()) << client.error().message();
    EXPECT_TRUE(client.authenticate(SecretKey::generate()));
  }
}

TEST(RelayServerProcess, AStopSignalAnnouncesARestartToEveryClient) {
  // Whichever version a client speaks, the notice is the same frame.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ServerProcess server({});
    TestClient v2(server.port(), offering("varn-relay-v2"));
    TestClient v1(server.port(), offering("varn-relay-v1"));
    ASSERT_FALSE(v2.error()) << v2.error().message();
    ASSERT_FALSE(v1.error()) << v1.error().message();
    ASSERT_TRUE(v2.authenticate(SecretKey::generate()));
    ASSERT_TRUE(v1.authenticate(SecretKey::generate()));

    // The clients read their notices after the process has exited, from what is already waiting in
    // their sockets.
    const int status = server.stop_with(signal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // Both delays are fixed: 1000 ms and 60000 ms.
    const RelayToClientMessage restarting{RelayToClientMessage::Restarting{
        std::chrono::milliseconds(1000), std::chrono::milliseconds(60000)}};
    // The v2 and v1 clients must each get this same notice and then see their connection end.
    for (TestClient* client : {&v2, &v1}) {
      auto notice = client->receive_message();
      ASSERT_TRUE(notice);
      EXPECT_EQ(*notice, restarting);
      EXPECT_TRUE(client->closed_by_relay());
    }
    // Nobody is listening any more.
    TestClient late(server.port(), ConnectOptions{});
    EXPECT_TRUE(late.error());
  }
}

}  // namespace
}  // namespace varn::relay
