// Runs a built program (the `varn` command with `run_varn`) as a user would
// and keeps what it printed: standard output and standard error apart, the
// exit status, and whether it had to be killed for running past its time
// limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace varn::cli_test {

struct CliRun {
  // Also stays -1 when a pipe or fork fails, or when the child dies from a signal.
  int status = -1;  // exit status; -1 when killed or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

inline CliRun run_program(const std::string& binary, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  CliRun run;
  int out_pipe[2];
  int err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the exec'd program; the copies dup2 makes as fds 1 and 2
  // do not carry the flag, so the child keeps those.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  // argv_text owns the strings that argv points into, and it must outlive execv; argv[0] is the
  // binary's path, with no PATH search.
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit skips the parent's atexit handlers and stdio flushing in
    // the child, and 127 becomes run.status.
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  // Drains both pipes until each reaches end of file, so a child filling one pipe never blocks
  // while the other is waited on.
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      // Killed once the limit passes; waitpid below still reaps it, and status stays -1.
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, is retried with the time left
    // recomputed.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  // Only a normal exit sets status; death by a signal leaves -1.
  if (!run.timed_out && WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  return run;
}

#ifdef VARN_CLI_BINARY
inline CliRun run_varn(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return run_program(VARN_CLI_BINARY, args, limit);
}
#endif

}  // namespace varn::cli_test
