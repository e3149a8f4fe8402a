// The `gen` group: generated tests, mocks, migrations and changelogs.
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "cmd/tarnvik/commands.hpp"
#include "internal/changelog/generator.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getGenProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "query");
}

namespace {

Result<void> runGenTest(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGenChangelog(cli::Command& cmd, const cli::Args& args) {
  const std::string from = args.empty() ? "" : args[0];
  const std::string to = args.size() > 1 ? args[1] : "HEAD";
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  auto tool = getGenProvider(cmd, loaded.setup);
  if (!tool) return Fail(tool.error());
  const std::string dir = files::CurrentDir();
  if (dir.empty()) return Failf("failed to get working directory: %w", ErrnoError("getwd", errno));
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
  const std::string header = Sprintf("📝 Generating CHANGELOG from %s to %s...\n", from, to);
  std::fwrite(header.data(), 1, header.size(), stdout);
  changelog::ChangelogGenerator generator = changelog::NewChangelogGenerator(tool->provider, tool->model, dir);
  auto entry = generator.Generate(ctx, from, to);
  if (!entry) return Failf("failed to generate changelog: %w", entry.error());
  const std::string text = "\n" + *entry + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return Ok();
}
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
