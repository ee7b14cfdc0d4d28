// RegularFile: a file that a command-line option or a configuration names,
// opened for reading only when it is a regular file.
//
// Anything else is refused before it can block the process or do something
// on being opened: opening a FIFO waits for a writer and reading it waits for
// bytes, a character device may never end (/dev/zero, a terminal) or act when
// opened (a tape rewinds), and a directory or a socket has no bytes to give.
// So the path is stat()ed first and nothing but a regular file is opened at
// all; the open itself does not wait (O_NONBLOCK), and the opened descriptor
// is fstat()ed again, so that a path swapped for a FIFO in between is still
// refused without blocking. Symbolic links are followed: the checks apply to
// what a link points to.
//
// Every error names the path:
//   InvalidInput  "PATH: is a FIFO, not a regular file" (or a directory, a
//                 character device, a block device, a socket)
//   InvalidData   "PATH: larger than N bytes" (`read_all`)
//   from errno    "PATH: No such file or directory (os error 2)", ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"

namespace varn {

class RegularFile {
 public:
  static Result<RegularFile, IoError> open(const std::string& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  const std::string& path() const { return path_; }
  // The permission bits (st_mode & 07777) of the opened file.
  std::uint32_t permissions() const { return permissions_; }

  // Reads until `buffer` is full or the file ends; the number of bytes read.
  // A full buffer says nothing about whether more follows.
  Result<std::size_t, IoError> read_into(std::span<char> buffer);
  // The rest of the file; InvalidData when it holds more than `limit` bytes.
  Result<std::string, IoError> read_all(std::size_t limit);

 private:
  RegularFile(int fd, std::string path, std::uint32_t permissions)
      : fd_(fd), path_(std::move(path)), permissions_(permissions) {}

  int fd_ = -1;
  std::string path_;
  std::uint32_t permissions_ = 0;
};

// Opens, reads at most `limit` bytes and closes.
Result<std::string, IoError> read_regular_file(const std::string& path, std::size_t limit);

// For a library that opens the file by name itself (OpenSSL, GnuTLS): whether
// `path` is a regular file this process can open for reading, found without
// blocking. The file may still change before the library opens it; callers
// that can hand the library bytes should use `read_regular_file` instead.
Result<void, IoError> check_regular_file(const std::string& path);

// "a regular file", "a directory", "a FIFO", "a character device", "a block
// device", "a socket", "a symbolic link", or "an unknown kind of file", for a
// `st_mode` value.
std::string_view file_type_text(std::uint32_t st_mode);

}  // namespace varn
