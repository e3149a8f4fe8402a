// `key`: adds or replaces a backend's API key in ~/.tarnvik/keys.yaml.

#include <iostream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/config/keys.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runKey(cli::Command& cmd, const cli::Args& args) {
  return config::UpdateAPIKey(args[0], std::cin, cmd.Err());
}

cli::Command keyCmd({
    .use = "key [backend]",
    .short_text = "Add or update API key for a backend (e.g., tarnvik key openrouter)",
    .args = cli::MinimumNArgs(1),
    .run = runKey,
});

}  // namespace

void wireKey(cli::Command& root) { root.AddCommand(keyCmd); }

}  // namespace tarnvik::cmd
