// `varn resolve NAME [--type A|AAAA|TXT] [--server ADDR:PORT[/udp|/tcp|/tls|/https]]
//               [--tls-name NAME] [--ca PEM] [--stagger]`:
// one lookup through the endpoint's DNS resolver, as the endpoint itself
// would make it (3 s per attempt; with `--stagger`, the endpoint's stagger
// delays). Without `--type` both address families are asked at once.
// Without `--server` the system's configuration is used.
//
// Prints one address or one TXT record (its strings joined) per line, or the
// resolver's error text on standard error with exit status 1; exit status 2
// for bad arguments, among them a --ca that is not a readable regular file.
#pragma once

#include "tools/varn-cli/command.hpp"

namespace varn::cli {

void add_resolve_command(CLI::App& root, CommandRun& chosen);

}  // namespace varn::cli
