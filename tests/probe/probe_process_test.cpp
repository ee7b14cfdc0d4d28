// The probe run as a process: each case gives arguments and checks standard
// output, standard error and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-base/src/key.hpp"

#include <string_view>

// Needed to copy this process's environment into the child's.
extern char** environ;

namespace {

struct Outcome {
  std::string out;
  std::string err;
  // -1 unless the child exited normally.
  int status = -1;
};

// Runs the probe with `args`, collecting both streams until it exits.
Outcome run_probe(const std::vector<std::string>& args, const char* varn_log = nullptr) {
  int out_pipe[2], err_pipe[2];
  EXPECT_EQ(pipe(out_pipe), 0);
  EXPECT_EQ(pipe(err_pipe), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output and error become the pipes' write ends; the read ends are closed
  // in the child so only the parent holds them.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<char*> argv{const_cast<char*>(PROBE_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // Any inherited VARN_LOG is dropped, so `varn_log` alone decides: null leaves it unset, an empty
  // string sets it empty.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("VARN_LOG=", 0) != 0) env_text.emplace_back(*e);
  if (varn_log) env_text.push_back(std::string("VARN_LOG=") + varn_log);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, PROBE_BINARY, &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends, or the pipes never reach end of file and the loop below
  // would wait out its timeout.
  close(out_pipe[1]);
  close(err_pipe[1]);

  Outcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    // A 30 s silence or a poll error stops reading; waitpid below then still blocks until the
    // child exits.
    if (poll(fds, 2, 30'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP is included so a closed pipe is read once more, returning 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // A read error is treated like end of file for that stream.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? outcome.out : outcome.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

// The report's message: everything after the first line of standard error.
std::string message_of(const std::string& err) {
  // The first line is the failure location, checked separately; without a line feed the whole text
  // is returned.
  const auto nl = err.find('\n');
  return nl == std::string::npos ? err : err.substr(nl + 1);
}

// A valid key, so payloads built with it get past node key parsing.
const std::string kId = varn::SecretKey::from_bytes({5}).public_key().to_string();

// `extra` goes in just before the closing brace.
std::string qr(const std::string& node, const std::string& extra = "") {
  return R"({"v":1,"node":")" + node + R"(","endpoint":"inbox","token":"tok")" + extra + "}";
}

struct Case {
  const char* name;
  std::vector<std::string> args;
  std::string message;  // the report's message, with its line feed
};

TEST(ProbeProcess, FailedStepsStopWithTheirLabelAndStatus101) {
  // An address without transport addresses: the dial fails at once.
  const std::string addr = R"({"id":")" + kId + R"(","addrs":[]})";
  // Every failure exits 101 with nothing on standard output; the message names the step, from
  // argument parsing through JSON decoding to the dial.
  const Case cases[] = {
      {"no arguments", {}, "arg 1: qr payload json\n"},
      {"payload not JSON", {"nope"}, "qr json: Error(\"expected ident\", line: 1, column: 2)\n"},
      {"payload without token",
       {R"({"v":1,"node":"n","endpoint":"e"})"},
       "qr json: Error(\"missing field `token`\", line: 1, column: 33)\n"},
      {"version beyond u32",
       {R"({"v":4294967296,"node":"n","endpoint":"e","token":"t"})"},
       "qr json: Error(\"invalid value: integer `4294967296`, expected u32\", line: 1, column: 15)\n"},
      {"no endpoint id", {qr(kId)}, "arg 2: endpoint id\n"},
      {"address not an EndpointAddr",
       {qr(kId), "inbox", R"({"id":"zz","addrs":[]})"},
       "addr json: Error(\"invalid length\", line: 1, column: 10)\n"},
      {"bad node key fails in connect", {qr("abc"), "inbox"},
       "connect: \"bad node key in QR payload: invalid length\"\n"},
      {"valid key reaches the dial", {qr(kId), "inbox"},
       "connect: \"dial host: ConnectError::Connect\"\n"},
      // With an address the payload's node key is never parsed.
      {"address given: node key unused", {qr("not-a-key"), "inbox", addr},
       "connect_to: \"dial host: ConnectError::Connect\"\n"},
      {"fourth argument ignored", {qr(kId), "inbox", addr, "\xff"},
       "connect_to: \"dial host: ConnectError::Connect\"\n"},
      {"invalid Unicode argument", {qr(kId), "in\xffox"},
       "argument 2 is not valid Unicode: \"in\\xFFox\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = run_probe(c.args);
    EXPECT_EQ(outcome.status, 101);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(message_of(outcome.err), c.message) << outcome.err;
    // Standard error begins with the failure's location in the probe's source.
    EXPECT_EQ(outcome.err.rfind("probe: failed at probe/main.cpp:", 0), 0u) << outcome.err;
  }
}

TEST(ProbeProcess, DiagnosticsOnlyWhenAskedFor) {
  // Unset or empty: the report is the only thing on standard error.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    auto quiet = run_probe({}, value);
    EXPECT_EQ(quiet.status, 101);
    EXPECT_EQ(message_of(quiet.err), "arg 1: qr payload json\n");
  }
  // A filter that cannot be parsed is itself reported, with the variable named first.
  auto bad = run_probe({}, "info,varn::socket=loud");
  EXPECT_EQ(bad.status, 101);
  EXPECT_EQ(message_of(bad.err).rfind("VARN_LOG: ", 0), 0u) << bad.err;
}

}  // namespace
