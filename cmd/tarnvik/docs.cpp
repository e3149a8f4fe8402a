// The `docs` group: API documentation and README updates.

#include <cerrno>
#include <chrono>

#include "cmd/tarnvik/commands.hpp"
#include "internal/answer/answer.hpp"
#include "internal/config/setup.hpp"
#include "internal/docs/api.hpp"
#include "internal/docs/readme.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"
#include "internal/ownfile/ownfile.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::cmd {

// Declared on the docs group's persistent flags, so both the update and api subcommands accept the
// same model flag.
constexpr GroupModelFlag getDocsProvider{.role = "query", .help = kModelHelpFromConfig};

namespace {

// The steps every docs command starts with: the setup, the model, the
// working directory.
struct DocsRun {
  // The provider and model chosen for the "query" role.
  llm::ToolProvider tool;
  // The working directory; README paths and generated output are placed relative to it.
  std::string dir;
};

// Runs the setup, model and directory steps in that order and returns the first failure, so
// nothing after a failing step is attempted.
Result<DocsRun> startDocsRun(const cli::Command& cmd) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  auto tool = getDocsProvider(cmd, loaded.setup);
  if (!tool) return Fail(tool.error());
  std::string dir = files::CurrentDir();
  if (dir.empty()) return Failf("failed to get working directory: %w", ErrnoError("getwd", errno));
  return DocsRun{std::move(*tool), std::move(dir)};
}

Result<void> runDocsUpdate(cli::Command& cmd, const cli::Args&) {
  auto run = startDocsRun(cmd);
  if (!run) return Fail(run.error());
  // The 180-second deadline covers only the README analysis and not the writes that follow.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(180));
  const bool apply = cmd.GetBool("apply");
  // With --apply the target is README.md itself; otherwise it is README.new.md beside it.
  const std::string readme = run->dir + "/README.md", preview = run->dir + "/README.new.md";
  // A target the writer would refuse is refused before the model is asked.
  if (auto target = tools::projectTarget(run->dir, apply ? readme : preview); !target)
    return Failf(apply ? "failed to apply update: %w" : "failed to write preview: %w", target.error());
  cmd.Out() << "📚 Analyzing recent changes...\n";
  docs::ReadmeUpdater updater = docs::NewReadmeUpdater(run->tool.provider, run->tool.model, run->dir);
  auto result = updater.UpdateReadme(ctx);
  if (!result) return Failf("failed to update README: %w", result.error());
  // When nothing needs changing, neither README.md nor the preview is written.
  if (!result->Updated) {
    cmd.Out() << "✅ README is up to date\n";
    return Ok();
  }
  cmd.Out() << Sprintf("\n📝 Detected %d change(s):\n", result->Changes.size());
  for (const std::string& change : result->Changes) cmd.Out() << Sprintf("  - %s\n", change);
  if (apply) {
    // Writes the held README text to README.md.
    if (auto applied = docs::ApplyUpdate(*result->Held); !applied)
      return Failf("failed to apply update: %w", applied.error());
    cmd.Out() << "\n✅ README updated successfully\n";
    return Ok();
  }
  cmd.Out() << "\n📋 Preview changes:\nRun with --apply to update README.md\n";
  // The preview is the held README, beside it.
  auto held = answer::Hold(run->dir, preview, result->Held->text(), tools::FileKind::kText);
  if (!held) return Failf("failed to write preview: %w", held.error());
  if (auto written = held->Commit(); !written) return Failf("failed to write preview: %w", written.error());
  cmd.Out() << Sprintf("\nPreview saved to: %s\n", preview);
  cmd.Out() << "Review with: diff README.md README.new.md\n";
  return Ok();
}

Result<void> runDocsAPI(cli::Command& cmd, const cli::Args& args) {
  // With no argument the format is "markdown"; the value is passed to the generator as given.
  const std::string format = args.empty() ? "markdown" : args[0];
  auto run = startDocsRun(cmd);
  if (!run) return Fail(run.error());
  // API generation gets 300 seconds, longer than the README update.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(300));
  cmd.Out() << "📚 Discovering API endpoints...\n";
  docs::APIDocGenerator generator = docs::NewAPIDocGenerator(run->tool.provider, run->tool.model, run->dir);
  auto path = generator.Generate(ctx, format);
  if (!path) return Failf("failed to generate API docs: %w", path.error());
  // A non-empty KeptFile means the generator left an existing file in place, and the notice names
  // it together with the new path.
  if (!generator.KeptFile.empty()) cmd.Out() << ownfile::KeptNotice(generator.KeptFile, *path);
  cmd.Out() << Sprintf("✅ Generated: %s\n", *path);
  cmd.Out() << "\n📚 Documentation includes:\n  - Endpoint descriptions\n  - Request/response examples\n"
               "  - Authentication info\n  - Error responses\n";
  return Ok();
}

// The group has no run function of its own and only holds the update and api subcommands.
cli::Command docsCmd({.use = "docs", .short_text = "Manage documentation"});
cli::Command docsUpdateCmd({
    .use = "update",
    .short_text = "Update README.md based on recent changes",
    .run = runDocsUpdate,
});
cli::Command docsAPICmd({
    .use = "api [format]",
    .short_text = "Generate API documentation from code",
    .args = cli::MaximumNArgs(1),
    .run = runDocsAPI,
});

}  // namespace

void wireDocs(cli::Command& root) {
  root.AddCommand(docsCmd);
  docsCmd.AddCommands({&docsUpdateCmd, &docsAPICmd});
  getDocsProvider.Declare(docsCmd.PersistentFlags());
  docsUpdateCmd.Flags().Bool("apply", false, "Apply changes automatically");
}

}  // namespace tarnvik::cmd
