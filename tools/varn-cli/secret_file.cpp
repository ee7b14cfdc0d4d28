/*
 * Reads and writes a secret key stored as hex text in a file only its owner may access. Reading
 * opens the file through RegularFile, refuses any group or other permission bits, reads at most
 * one byte past the longest valid content, strips one trailing newline, and hex-decodes the rest
 * into a SecretKey. Writing creates the file exclusively, forces mode 0600 before any key byte
 * reaches it, writes the hex text and a newline, and unlinks the file if a write or the close
 * fails. Fd closes its descriptor on every early return.
 */
#include "tools/varn-cli/secret_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/io/regular_file.hpp"
#include "varn-base/src/hex.hpp"

namespace varn::cli {
namespace {

constexpr std::size_t kHexLength = 2 * SecretKey::kLength;

std::string errno_text(const std::string& path) {
  return path + ": " + std::strerror(errno);
}

std::string mode_text(mode_t mode) {
  char text[8];
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so a mode of 0100644 prints as "0644".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<SecretKey, std::string> read_secret_file(const std::string& path) {
  auto file = RegularFile::open(path);
  if (!file) return fail(file.error().to_string());
  // Any group or other bit rejects the file. For example, 0640 leaves 040 and is refused, while
  // 0600 and 0400 pass.
  if ((file->permissions() & 077) != 0) {
    return fail(path + ": mode " + mode_text(file->permissions()) +
                " lets others read or change the secret key; make it 0600");
  }
  // One byte more than the longest valid file, to see that there is more.
  std::array<char, kHexLength + 2> buffer{};
  auto length = file->read_into(buffer);
  if (!length) return fail(length.error().to_string());
  std::string_view text(buffer.data(), *length);
  // Only one newline, and only directly after exactly kHexLength digits, is stripped. A file of 64
  // digits plus "\n" gives 64 characters, and "\n\n" or "\r\n" endings fail.
  if (text.size() == kHexLength + 1 && text.back() == '\n') text.remove_suffix(1);
  const std::string kShape = ": expected a secret key as 64 lower-case hex digits";
  if (text.size() != kHexLength) return fail(path + kShape);
  std::array<std::uint8_t, SecretKey::kLength> seed{};
  if (!hex::decode_into(text, seed)) return fail(path + kShape);
  SecretKey secret = SecretKey::from_bytes(seed);
  std::fill(seed.begin(), seed.end(), std::uint8_t{0});
  std::fill(buffer.begin(), buffer.end(), '\0');
  return secret;
}

Result<void, std::string> write_secret_file(const std::string& path, const SecretKey& secret) {
  // O_EXCL makes open fail with EEXIST instead of truncating an existing key.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return fail(path + ": already exists; not replacing a key");
    return fail(errno_text(path));
  }
  // The umask may only have narrowed the mode; make it exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno_text(path));
  std::string text = hex::encode(secret.to_bytes());
  text.push_back('\n');
  std::size_t written = 0;
  while (written < text.size()) {
    // write may accept fewer bytes than asked, so the loop resumes at the offset already written.
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved because unlink may overwrite it, and errno_text reads errno to describe the
      // original write failure.
      int saved = errno;
      ::unlink(path.c_str());
      errno = saved;
      return fail(errno_text(path));
    }
    written += static_cast<std::size_t>(n);
  }
  std::fill(text.begin(), text.end(), '\0');
  // release() hands the descriptor over so the Fd destructor does not close it a second time. A
  // failed close still counts as a failed write, and the file is removed.
  if (::close(fd.release()) != 0) {
    int saved = errno;
    ::unlink(path.c_str());
    errno = saved;
    return fail(errno_text(path));
  }
  return {};
}

}  // namespace varn::cli
