// The secret-key file every `--secret FILE` option reads and `varn keygen
// --out` writes: the 32-byte seed as 64 lower-case hex digits, optionally
// followed by one newline, in a file only its owner can read.
//
// Writing never replaces an existing file (a key is not lost by a slip of
// the path) and creates the file with mode 0600 before any secret byte is
// written. Reading refuses anything but a regular file without waiting on it
// (a FIFO, a device; see runtime/io/regular_file.hpp), and files that others
// can read or write, since such a key no longer names one owner; the error
// says which mode was found.
#pragma once

#include <string>

#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"

namespace varn::cli {

Result<SecretKey, std::string> read_secret_file(const std::string& path);
Result<void, std::string> write_secret_file(const std::string& path, const SecretKey& secret);

}  // namespace varn::cli
