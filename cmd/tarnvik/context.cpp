// The `context` group: the project context layer under .tarnvik and its exports.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runContextInit(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runContextAdd(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runContextShow(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runContextSync(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runContextExport(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runContextLive(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command contextCmd({.use = "context", .short_text = "Manage universal AI context layer"});
cli::Command contextInitCmd({
    .use = "init",
    .short_text = "Initialize .tarnvik context directory",
    .run = runContextInit,
});
cli::Command contextAddCmd({
    .use = "add <type> <content>",
    .short_text = "Add content to context (types: shared, next, roadmap)",
    .args = cli::MinimumNArgs(2),
    .run = runContextAdd,
});
cli::Command contextShowCmd({
    .use = "show [type]",
    .short_text = "Show context content (types: shared, next, roadmap, all)",
    .args = cli::MaximumNArgs(1),
    .run = runContextShow,
});
cli::Command contextSyncCmd({
    .use = "sync",
    .short_text = "Sync context to integration formats (WARP.md, .cursor/docs, etc)",
    .run = runContextSync,
});
cli::Command contextExportCmd({
    .use = "export <format>",
    .short_text = "Export context to specific format (warp, cursor, clipboard)",
    .args = cli::ExactArgs(1),
    .run = runContextExport,
});
cli::Command contextLiveCmd({
    .use = "live",
    .short_text = "Sync context with Live Dashboard (real-time)",
    .run = runContextLive,
});

}  // namespace

void wireContext(cli::Command& root) {
  root.AddCommand(contextCmd);
  contextCmd.AddCommands({&contextInitCmd, &contextAddCmd, &contextShowCmd, &contextSyncCmd,
                          &contextExportCmd, &contextLiveCmd});
}

}  // namespace tarnvik::cmd
