/*
 * Helpers shared by the subcommands: one line on standard error that also hands back the exit
 * status to return, and an early check of a file option's path so that a bad path is a usage
 * error.
 */
#include "tools/varn-cli/command.hpp"

#include <cstdio>
#include <string>

#include "runtime/io/regular_file.hpp"

namespace varn::cli {

int report_error(std::string_view command, std::string_view text, int status) {
  std::string line = "varn " + std::string(command) + ": " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  return status;
}

Result<void, std::string> check_file_option(std::string_view option, const std::optional<std::string>& path) {
  if (!path) return {};
  auto checked = check_regular_file(*path);
  if (!checked) return fail(std::string(option) + ": " + checked.error().to_string());
  return {};
}

}  // namespace varn::cli
