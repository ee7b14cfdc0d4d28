// `varn publish --pkarr-relay URL [--relay URL] [--addr IP:PORT ...]
//               [--user-data TEXT] [--secret FILE] [--ca PEM]`:
// signs one endpoint record and publishes it once to a pkarr relay, as the
// endpoint's publisher does, but with every address given (no filter).
// Without `--secret` a fresh key is made for this one publication. HTTPS
// relays are checked against the system's trust store, or `--ca`.
//
// Prints "endpoint-id <hex>" first, then "published to <URL>" (the relay
// URL with the key added), or the error on standard error with exit status
// 1. Bad arguments exit 2 before anything is sent: among them user data that
// is not valid UTF-8, a record too large for one signed packet, and a
// --secret or --ca that is not a readable regular file.
#pragma once

#include "tools/varn-cli/command.hpp"

namespace varn::cli {

void add_publish_command(CLI::App& root, CommandRun& chosen);

}  // namespace varn::cli
