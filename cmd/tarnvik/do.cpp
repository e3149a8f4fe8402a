// The `do` command: a task run autonomously from plan to validation.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runDo(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command doCmd({
    .use = "do [task]",
    .short_text = "Execute a task autonomously",
    .args = cli::MinimumNArgs(1),
    .run = runDo,
});

}  // namespace

void wireDo(cli::Command& root) {
  root.AddCommand(doCmd);
}

}  // namespace tarnvik::cmd
