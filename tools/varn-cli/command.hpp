// How the `varn` diagnostics command is put together: every subcommand adds
// itself to the root parser with an `add_<name>_command` function and, when
// the parser picks it, leaves its work in the one `CommandRun` slot. `main`
// runs that work after parsing succeeded; its value is the exit status.
//
// Exit statuses shared by every subcommand: 0 success, 1 the network or a
// peer said no (the text says why), 2 bad arguments or unreadable input.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace CLI {
class App;
}

namespace varn::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

using CommandRun = std::function<int()>;

// Prints "varn <command>: <text>" on standard error and returns `status`.
int report_error(std::string_view command, std::string_view text, int status = kExitFailed);

// For a file option whose file a library opens by name later (the TLS roots
// of --ca): fails with "<option>: <path>: <why>" unless `path` is absent or
// names a regular file that can be opened for reading, found out without
// blocking on a FIFO or opening a device. A bad argument, so exit 2.
Result<void, std::string> check_file_option(std::string_view option, const std::optional<std::string>& path);

}  // namespace varn::cli
