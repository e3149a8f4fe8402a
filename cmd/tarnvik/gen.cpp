// The `gen` group: generated tests, mocks, migrations and changelogs.

#include <cerrno>
#include <chrono>

#include "cmd/tarnvik/commands.hpp"
#include "internal/changelog/generator.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"
#include "internal/migration/generator.hpp"
#include "internal/mockgen/generator.hpp"
#include "internal/ownfile/ownfile.hpp"
#include "internal/testgen/integration.hpp"
#include "internal/testgen/snapshot.hpp"
#include "internal/testgen/testgen.hpp"

namespace tarnvik::cmd {

// The model choice for the whole gen group, resolved under the "query" role. wireGen declares it
// on gen's persistent flags, so each subcommand reads it from its own cmd.
constexpr GroupModelFlag getGenProvider{.role = "query", .help = kModelHelpFromConfig};

namespace {

using namespace std::chrono_literals;

// The first steps of every gen command: the setup, the model, the working
// directory.
struct GenRun {
  // The provider and model that getGenProvider chose. Each handler passes both to its generator.
  llm::ToolProvider tool;
  // The process's working directory, read once at start and handed to each generator that takes a
  // directory.
  std::string dir;
};

// Runs in a fixed order: config, then the provider chosen from it, then the working directory. The
// first failure stops the run.
Result<GenRun> startGenRun(const cli::Command& cmd) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  auto tool = getGenProvider(cmd, loaded.setup);
  if (!tool) return Fail(tool.error());
  std::string dir = files::CurrentDir();
  // CurrentDir signals failure with an empty string. errno is read right away, before any other
  // call can overwrite it.
  if (dir.empty()) return Failf("failed to get working directory: %w", ErrnoError("getwd", errno));
  return GenRun{std::move(*tool), std::move(dir)};
}

Result<void> runGenTest(cli::Command& cmd, const cli::Args& args) {
  auto run = startGenRun(cmd);
  if (!run) return Fail(run.error());
  // args[0] always exists here because the command is declared with ExactArgs(1).
  auto generator = testgen::NewTestGenerator(run->tool.provider, run->tool.model, run->dir);
  if (!generator) return Fail(generator.error());
  // The generator writes its notices to the command's stream; the command outlives this handler
  // and so the generator too.
  generator->notices = &cmd.Out();

  // Each generator has its own deadline: 180s for unit tests, 300s for integration tests, 120s for
  // changelogs.
  Context ctx = Context::Background().WithTimeout(180s);
  cmd.Out() << Sprintf("🧪 Generating unit tests for: %s\n", args[0]);
  // A non-empty err aborts the run. A result that is not Valid only warns, and the handler still
  // returns Ok.
  auto [result, err] = generator->GenerateUnitTests(ctx, args[0]);
  if (err) return Failf("failed to generate tests: %w", err);
  if (result.Valid) {
    cmd.Out() << Sprintf("✅ Generated %s (valid)\n", result.TestFile);
  } else {
    cmd.Out() << Sprintf("⚠️  Generated %s (may have compilation issues)\n", result.TestFile);
    if (result.Error) cmd.Out() << Sprintf("   Error: %v\n", result.Error);
  }
  return Ok();
}

Result<void> runGenIntegration(cli::Command& cmd, const cli::Args& args) {
  auto run = startGenRun(cmd);
  if (!run) return Fail(run.error());
  testgen::IntegrationTestGenerator generator =
      testgen::NewIntegrationTestGenerator(run->tool.provider, run->tool.model, run->dir);
  generator.notices = &cmd.Out();

  Context ctx = Context::Background().WithTimeout(300s);
  cmd.Out() << Sprintf("🔗 Generating integration tests for: %s\n", args[0]);
  auto result = generator.GenerateIntegrationTests(ctx, args[0]);
  if (!result) return Failf("failed to generate integration tests: %w", result.error());
  if (result->Valid) {
    cmd.Out() << Sprintf("✅ Generated %s (valid)\n", result->TestFile);
  } else {
    cmd.Out() << Sprintf("⚠️  Generated %s (may have issues)\n", result->TestFile);
    if (result->Error) cmd.Out() << Sprintf("   Error: %v\n", result->Error);
  }
  cmd.Out() << "\nRun with: go test -tags=integration\n";
  return Ok();
}

// The snapshot generator takes no working directory, so this handler loads the setup and provider
// itself instead of calling startGenRun.
Result<void> runGenSnapshot(cli::Command& cmd, const cli::Args& args) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  auto tool = getGenProvider(cmd, loaded.setup);
  if (!tool) return Fail(tool.error());
  testgen::SnapshotGenerator generator = testgen::NewSnapshotGenerator(tool->provider, tool->model);
  generator.notices = &cmd.Out();

  Context ctx = Context::Background().WithTimeout(180s);
  cmd.Out() << Sprintf("📸 Generating snapshot tests for: %s\n", args[0]);
  auto result = generator.GenerateTests(ctx, args[0]);
  if (!result) return Failf("failed to generate snapshot tests: %w", result.error());
  cmd.Out() << Sprintf("✅ Generated: %s\n", result->TestFile) << result->Advice << "\n💡 Next steps:\n"
            << "  1. Run the tests to generate initial snapshots\n"
            << "  2. Review the snapshots in __snapshots__/\n";
  // A backup is out of the build: it only keeps the tests this run replaced.
  if (result->Backup.empty()) cmd.Out() << "  3. Commit both test files and snapshots\n";
  else
    cmd.Out() << Sprintf("  3. Commit the test file and snapshots (not %s, the tests it replaced)\n", result->Backup);
  return Ok();
}

Result<void> runGenChangelog(cli::Command& cmd, const cli::Args& args) {
  // The range defaults work like this: no arguments gives from "" to "HEAD"; "v1.2" gives v1.2 to
  // HEAD; two arguments give both ends. An empty from is passed to Generate unchanged.
  const std::string from = args.empty() ? "" : args[0];
  const std::string to = args.size() > 1 ? args[1] : "HEAD";
  auto run = startGenRun(cmd);
  if (!run) return Fail(run.error());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
  cmd.Out() << Sprintf("📝 Generating CHANGELOG from %s to %s...\n", from, to);
  changelog::ChangelogGenerator generator =
      changelog::NewChangelogGenerator(run->tool.provider, run->tool.model, run->dir);
  auto entry = generator.Generate(ctx, from, to);
  if (!entry) return Failf("failed to generate changelog: %w", entry.error());
  cmd.Out() << "\n" + *entry + "\n";
  return Ok();
}
Result<void> runGenMock(cli::Command& cmd, const cli::Args& args) {
  auto run = startGenRun(cmd);
  if (!run) return Fail(run.error());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(180));
  cmd.Out() << Sprintf("🎭 Generating mocks for: %s\n", args[0]);
  mockgen::MockGenerator generator = mockgen::NewMockGenerator(run->tool.provider, run->tool.model, run->dir);
  auto result = generator.GenerateMock(ctx, args[0]);
  if (!result) return Failf("failed to generate mock: %w", result.error());
  // When the generator kept an existing file, the notice naming it and the new mock file comes
  // before the success line.
  if (!result->KeptFile.empty()) cmd.Out() << ownfile::KeptNotice(result->KeptFile, result->MockFile);
  cmd.Out() << Sprintf("✅ Generated %s (valid)\n", result->MockFile);
  return Ok();
}

Result<void> runGenMigration(cli::Command& cmd, const cli::Args& args) {
  auto run = startGenRun(cmd);
  if (!run) return Fail(run.error());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(180));
  // args[0] is the name given to the migration.
  cmd.Out() << Sprintf("💾 Analyzing model changes for: %s\n", args[0]);
  migration::MigrationGenerator generator =
      migration::NewMigrationGenerator(run->tool.provider, run->tool.model, run->dir);
  auto result = generator.GenerateMigration(ctx, args[0]);
  if (!result) return Failf("failed to generate migration: %w", result.error());
  // With no detected change the command succeeds and reports no migration file.
  if (result->Changes.empty()) {
    cmd.Out() << "ℹ️  No model changes detected\n";
    return Ok();
  }
  cmd.Out() << Sprintf("\n🔍 Detected %d change(s):\n", result->Changes.size());
  for (const migration::ModelChange& c : result->Changes) {
    // An empty Field marks a whole model added or removed. Any Type other than "added" or
    // "removed" is printed as a field type change. For example, added User.email of type string
    // prints "  + User.email (string)".
    if (c.Type == "added") {
      cmd.Out() << (c.Field.empty() ? Sprintf("  + Model: %s\n", c.ModelName)
                                    : Sprintf("  + %s.%s (%s)\n", c.ModelName, c.Field, c.NewType));
    } else if (c.Type == "removed") {
      cmd.Out() << (c.Field.empty() ? Sprintf("  - Model: %s\n", c.ModelName)
                                    : Sprintf("  - %s.%s\n", c.ModelName, c.Field));
    } else {
      cmd.Out() << Sprintf("  ~ %s.%s: %s -> %s\n", c.ModelName, c.Field, c.OldType, c.NewType);
    }
  }
  cmd.Out() << Sprintf("\n✅ Generated migration: %s\n", result->MigrationFile);
  return Ok();
}

// The group has no run function of its own and only holds the six generators.
cli::Command genCmd({.use = "gen", .short_text = "Generate code, tests, and more"});
cli::Command genTestCmd({
    .use = "test <file>",
    .short_text = "Generate unit tests for a source file",
    .long_text = "Generate unit tests for a source file of the project.\n\n"
                 "The test file is named by the project language's convention, written\n"
                 "beside its source and checked with the language's compiler.\n\n"
                 "Examples:\n"
                 "  tarnvik gen test pkg/util.go\n"
                 "  tarnvik gen test src/app.ts",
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
    .long_text = "Generate integration tests that test component interactions.\n\n"
                 "Examples:\n"
                 "  tarnvik gen integration ./internal/api\n"
                 "  tarnvik gen integration ./pkg/service",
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
    .long_text = "Generate snapshot tests that capture output for regression testing.\n\n"
                 "Supports: Go, TypeScript/React, Python, Ruby\n\n"
                 "Examples:\n"
                 "  tarnvik gen snapshot components/Button.tsx\n"
                 "  tarnvik gen snapshot pkg/formatter/formatter.go",
    .args = cli::ExactArgs(1),
    .run = runGenSnapshot,
});

}  // namespace

// Declaring the provider flag as persistent on gen is what makes getGenProvider readable from
// every subcommand's cmd.
void wireGen(cli::Command& root) {
  root.AddCommand(genCmd);
  genCmd.AddCommands(
      {&genTestCmd, &genChangelogCmd, &genMockCmd, &genIntegrationCmd, &genMigrationCmd, &genSnapshotCmd});
  getGenProvider.Declare(genCmd.PersistentFlags());
}

}  // namespace tarnvik::cmd
