// Paths that name something other than a regular file, for tests of file
// options that must refuse them without blocking: a FIFO that nobody writes
// to (opening it for reading waits for a writer), a directory, a character
// device (/dev/null, which reads as empty rather than failing) and a Unix
// socket. All but the device live in a fresh temporary directory that goes
// away with the fixture, which also holds regular files a test writes.
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varn::files_test {

struct SpecialFile {
  std::string what;       // "FIFO", ...: for test traces
  std::string path;
  std::string type_text;  // how the refusal names it: "a FIFO", ...
};

class SpecialFiles {
 public:
  SpecialFiles() {
    char pattern[] = "/tmp/varn-files-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    dir_ = pattern;
    const std::string fifo = file("fifo");
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    const std::string directory = file("directory");
    if (::mkdir(directory.c_str(), 0700) != 0) ADD_FAILURE() << "mkdir: " << std::strerror(errno);
    const std::string socket_path = file("socket");
    bind_unix_socket(socket_path);
    files_ = {
        {"FIFO", fifo, "a FIFO"},
        {"directory", directory, "a directory"},
        {"character device", "/dev/null", "a character device"},
        {"socket", socket_path, "a socket"},
    };
  }
  ~SpecialFiles() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  SpecialFiles(const SpecialFiles&) = delete;
  SpecialFiles& operator=(const SpecialFiles&) = delete;

  const std::vector<SpecialFile>& all() const { return files_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // A regular file in the directory with `text` and mode `mode`.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const std::string path = file(name);
    std::ofstream(path, std::ios::binary) << text;
    if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
    return path;
  }

 private:
  // The socket file stays after the socket is closed; nothing listens on it.
  static void bind_unix_socket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) {
      ADD_FAILURE() << "cannot make the Unix socket " << path;
    } else {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
      }
    }
    if (fd >= 0) ::close(fd);
  }

  std::string dir_;
  std::vector<SpecialFile> files_;
};

}  // namespace varn::files_test
