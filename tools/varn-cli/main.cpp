// varn: diagnostics for users who need to see what their network does to the
// endpoint. One subcommand per concern; see each *_command.hpp.
#include <cstdio>

#include <CLI/CLI.hpp>

#include "tools/varn-cli/command.hpp"
#include "tools/varn-cli/keygen_command.hpp"
#include "tools/varn-cli/lookup_command.hpp"
#include "tools/varn-cli/publish_command.hpp"
#include "tools/varn-cli/relay_check_command.hpp"
#include "tools/varn-cli/resolve_command.hpp"

int main(int argc, char** argv) {
  using namespace varn::cli;
  CLI::App app{"varn: diagnostics for varn endpoints"};
  app.require_subcommand(1);
  CommandRun chosen;
  add_keygen_command(app, chosen);
  add_resolve_command(app, chosen);
  add_relay_check_command(app, chosen);
  add_lookup_command(app, chosen);
  add_publish_command(app, chosen);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error);
    return status == 0 ? kExitOk : kExitUsage;
  }
  if (!chosen) return kExitUsage;
  return chosen();
}
