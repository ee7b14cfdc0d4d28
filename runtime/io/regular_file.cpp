/*
 * Opens a path for reading only after confirming, both before and after the open, that it is a
 * regular file, then reads it with retries on EINTR. open runs stat, opens with O_NONBLOCK, runs
 * fstat on the descriptor, clears O_NONBLOCK, and only then records the permission bits.
 * RegularFile owns the descriptor: it closes it when destroyed or assigned over, and a moved-from
 * object holds -1. read_all grows a string in steps through read_into, and read_regular_file and
 * check_regular_file are thin wrappers around open.
 */
#include "runtime/io/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace varn {
namespace {

// The error of the last system call, with the path in front.
IoError errno_error(const std::string& path, int error = errno) {
  // errno is read as a default argument at the call, so this must run directly after the failing
  // system call; the system-category branch always sets a message.
  const IoError system = IoError::from_error_code(std::error_code(error, std::system_category()));
  return IoError(system.kind(), path + ": " + system.custom_message().value_or(""));
}

IoError not_regular(const std::string& path, mode_t mode) {
  return IoError(IoErrorKind::InvalidInput,
                 path + ": is " + std::string(file_type_text(mode)) + ", not a regular file");
}

}  // namespace

std::string_view file_type_text(std::uint32_t st_mode) {
  const auto mode = static_cast<mode_t>(st_mode);
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "an unknown kind of file";
}

Result<RegularFile, IoError> RegularFile::open(const std::string& path) {
  struct stat before {};
  // stat follows symbolic links, so the check applies to the file a link names.
  if (::stat(path.c_str(), &before) != 0) return fail(errno_error(path));
  if (!S_ISREG(before.st_mode)) return fail(not_regular(path, before.st_mode));
  int fd = -1;
  do {
    // O_NONBLOCK keeps a FIFO swapped in since the stat from waiting for a writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling terminal; EINTR retries.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(errno_error(path));
  // Wrapping the descriptor now lets the destructor close it on every failure return below.
  RegularFile file(fd, path, 0);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return fail(errno_error(path));
  // Catches a path replaced by something else between stat and open.
  if (!S_ISREG(opened.st_mode)) return fail(not_regular(path, opened.st_mode));
  // Reads of a regular file never wait anyway; clear the flag so that the
  // descriptor behaves as an ordinary one wherever it goes.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno_error(path));
  // Includes the setuid, setgid and sticky bits, and is set only once every check has passed.
  file.permissions_ = static_cast<std::uint32_t>(opened.st_mode & 07777);
  return file;
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), permissions_(other.permissions_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor being replaced so that it does not leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    permissions_ = other.permissions_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t, IoError> RegularFile::read_into(std::span<char> buffer) {
  std::size_t length = 0;
  // Loops over short reads, so a count below the buffer size means the file ended.
  while (length < buffer.size()) {
    const ssize_t n = ::read(fd_, buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path_));
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  return length;
}

Result<std::string, IoError> RegularFile::read_all(std::size_t limit) {
  std::string bytes;
  constexpr std::size_t kStep = 64 * 1024;
  for (;;) {
    // One byte past the limit shows that the file goes on.
    const std::size_t left = limit - bytes.size();
    // With limit 100, room is 101: a 100-byte file reads 100 bytes and returns, while a 150-byte
    // file fills all 101 and fails. Testing left against kStep first keeps left + 1 from
    // overflowing.
    const std::size_t room = left < kStep ? left + 1 : kStep;
    const std::size_t old_size = bytes.size();
    bytes.resize(old_size + room);
    auto got = read_into(std::span<char>(bytes.data() + old_size, room));
    if (!got) return fail(std::move(got).error());
    bytes.resize(old_size + *got);
    if (bytes.size() > limit) {
      return fail(IoError(IoErrorKind::InvalidData, path_ + ": larger than " + std::to_string(limit) + " bytes"));
    }
    // A full room may mean more data follows, so the loop reads again; a file whose length is a
    // multiple of the step costs one extra empty read.
    if (*got < room) return bytes;
  }
}

Result<std::string, IoError> read_regular_file(const std::string& path, std::size_t limit) {
  auto file = RegularFile::open(path);
  if (!file) return fail(std::move(file).error());
  return file->read_all(limit);
}

Result<void, IoError> check_regular_file(const std::string& path) {
  auto file = RegularFile::open(path);
  if (!file) return fail(std::move(file).error());
  // The opened file is closed on return; only the checks in open matter here.
  return {};
}

}  // namespace varn
