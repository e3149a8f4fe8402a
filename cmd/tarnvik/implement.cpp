// The `implement` command: a Markdown plan executed step by step.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runImplement(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

}  // namespace

cli::Command implementCmd({
    .use = "implement <plan_file>",
    .short_text = "Execute an implementation plan",
    .args = cli::ExactArgs(1),
    .run = runImplement,
});

void wireImplement(cli::Command&) {}

}  // namespace tarnvik::cmd
