// `varn keygen [--out FILE]`: makes a new secret key and prints its endpoint
// id (64 hex digits) on standard output. The secret itself goes only to the
// file given with `--out` (see secret_file.hpp), never to the terminal;
// without `--out` the key is thrown away and standard error says so.
#pragma once

#include "tools/varn-cli/command.hpp"

namespace varn::cli {

void add_keygen_command(CLI::App& root, CommandRun& chosen);

}  // namespace varn::cli
