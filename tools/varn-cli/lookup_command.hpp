// `varn lookup ENDPOINT_ID --origin DOMAIN [--server ADDR:PORT]`: finds an
// endpoint's published record the way an endpoint does, through the DNS
// address-lookup service (staggered attempts, 3 s each) under the origin
// domain. ENDPOINT_ID is the key in hex (64 digits) or z-base-32 (52
// characters). Without `--server` the system's name servers are asked.
//
// Prints "endpoint-id <hex>" and then the record's attributes one a line,
// as they are published ("relay=<url>", "addr=<address>",
// "user-data=<text>"), or the lookup's error on standard error with exit
// status 1.
#pragma once

#include "tools/varn-cli/command.hpp"

namespace varn::cli {

void add_lookup_command(CLI::App& root, CommandRun& chosen);

}  // namespace varn::cli
