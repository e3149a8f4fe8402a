// The `graph` group: the project's import dependency graph.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
namespace {

Result<void> runGraphBuild(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGraphQuery(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command graphCmd({.use = "graph", .short_text = "Manage dependency graph"});
cli::Command graphBuildCmd({
    .use = "build",
    .short_text = "Build and index the dependency graph",
    .run = runGraphBuild,
});
cli::Command graphQueryCmd({
    .use = "query <terms>",
    .short_text = "Query the graph for relevant files",
    .args = cli::MinimumNArgs(1),
    .run = runGraphQuery,
});

}  // namespace

void wireGraph(cli::Command& root) {
  root.AddCommand(graphCmd);
  graphCmd.AddCommands({&graphBuildCmd, &graphQueryCmd});
}

}  // namespace tarnvik::cmd
