// `setup`: the first-run wizard that writes ~/.tarnvik.

#include <iostream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/config/wizard.hpp"

namespace tarnvik::cmd {
namespace {

// Setup has no error result: it reports every problem itself.
void runSetup(cli::Command& cmd, const cli::Args&) { config::RunSetup(std::cin, cmd.Err()); }

cli::Command setupCmd({
    .use = "setup",
    .short_text = "Initialize ~/.tarnvik with default profile and system prompt",
    .run = cli::NoErrorHandler(runSetup),
});

}  // namespace

void wireSetup(cli::Command& root) { root.AddCommand(setupCmd); }

}  // namespace tarnvik::cmd
