/*
 * Registers `varn keygen`. The parser fills a shared KeygenOptions, and the subcommand's callback
 * only stores a closure running run_keygen in the caller's slot, so no key is made until main
 * calls that closure after parsing.
 */
#include "tools/varn-cli/keygen_command.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "tools/varn-cli/secret_file.hpp"
#include "varn-base/src/key.hpp"

namespace varn::cli {
namespace {

struct KeygenOptions {
  std::optional<std::string> out;
};

int run_keygen(const KeygenOptions& options) {
  SecretKey secret = SecretKey::generate();
  if (options.out) {
    auto written = write_secret_file(*options.out, secret);
    // A failed write is treated as a bad argument (exit 2), and no endpoint id is printed in that
    // case.
    if (!written) return report_error("keygen", written.error(), kExitUsage);
  } else {
    std::fputs("varn keygen: no --out given; the secret key was not kept\n", stderr);
  }
  std::printf("%s\n", secret.public_key().to_string().c_str());
  return kExitOk;
}

}  // namespace

void add_keygen_command(CLI::App& root, CommandRun& chosen) {
  auto options = std::make_shared<KeygenOptions>();
  CLI::App* command = root.add_subcommand("keygen", "Make a new secret key and print its endpoint id");
  command->add_option("--out", options->out,
                      "File for the secret key (64 hex digits, mode 0600; never replaced)");
  // `options` is held by shared_ptr so the parsed values outlive this function; `chosen` is
  // captured by reference and must outlive parsing.
  command->callback([&chosen, options] { chosen = [options] { return run_keygen(*options); }; });
}

}  // namespace varn::cli
