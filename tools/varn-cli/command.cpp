#include "tools/varn-cli/command.hpp"

#include <cstdio>
#include <string>

namespace varn::cli {

int report_error(std::string_view command, std::string_view text, int status) {
  std::string line = "varn " + std::string(command) + ": " + std::string(text) + "\n";
  std::fputs(line.c_str(), stderr);
  return status;
}

}  // namespace varn::cli
