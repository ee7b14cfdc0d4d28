// `varn relay-check URL [--ca PEM] [--proxy URL]`: checks that a relay
// works for an endpoint, the way the endpoint itself would use it.
//
// With a fresh key it dials the relay (10 s bound, as the relay transport
// does), authenticates, and prints the negotiated protocol version and how
// the relay accepted the key (key export or challenge); then measures one
// ping round trip, and finally sends a datagram to its own endpoint id
// through the relay and waits up to 5 s for it to come back. Exit status 0
// only when the datagram came back; 1 with the failing step's text on
// standard error otherwise; 2 for a URL that does not parse or a --ca that
// is not a readable regular file.
#pragma once

#include "tools/varn-cli/command.hpp"

namespace varn::cli {

void add_relay_check_command(CLI::App& root, CommandRun& chosen);

}  // namespace varn::cli
