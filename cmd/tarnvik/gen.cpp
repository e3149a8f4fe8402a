// The `gen` group: generated tests, mocks, migrations and changelogs.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getGenProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "query");
}

namespace {

Result<void> runGenTest(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGenChangelog(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGenMock(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGenIntegration(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGenMigration(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGenSnapshot(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command genCmd({.use = "gen", .short_text = "Generate code, tests, and more"});
cli::Command genTestCmd({
    .use = "test <file>",
    .short_text = "Generate unit tests for a source file",
    .args = cli::ExactArgs(1),
    .run = runGenTest,
});
cli::Command genChangelogCmd({
    .use = "changelog [from-tag] [to-tag]",
    .short_text = "Generate CHANGELOG entry from git commits",
    .args = cli::MaximumNArgs(2),
    .run = runGenChangelog,
});
cli::Command genMockCmd({
    .use = "mock <file>",
    .short_text = "Generate mock implementation for interfaces in a file",
    .args = cli::ExactArgs(1),
    .run = runGenMock,
});
cli::Command genIntegrationCmd({
    .use = "integration <package>",
    .short_text = "Generate integration tests for a package",
    .args = cli::ExactArgs(1),
    .run = runGenIntegration,
});
cli::Command genMigrationCmd({
    .use = "migration <name>",
    .short_text = "Generate database migration from model changes",
    .args = cli::ExactArgs(1),
    .run = runGenMigration,
});
cli::Command genSnapshotCmd({
    .use = "snapshot <file>",
    .short_text = "Generate snapshot tests for a source file",
    .args = cli::ExactArgs(1),
    .run = runGenSnapshot,
});

}  // namespace

void wireGen(cli::Command& root) {
  root.AddCommand(genCmd);
  genCmd.AddCommands({&genTestCmd, &genChangelogCmd, &genMockCmd, &genIntegrationCmd,
                      &genMigrationCmd, &genSnapshotCmd});
  genCmd.PersistentFlags().String("model", "", "LLM model to use (default: from config)");
}

}  // namespace tarnvik::cmd
