// The `refactor` group: coordinated Go refactorings and compatibility wrappers.

#include <cerrno>
#include <chrono>

#include "cmd/tarnvik/commands.hpp"
#include "internal/compat/compat.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"
#include "internal/refactor/api.hpp"
#include "internal/refactor/breaking.hpp"
#include "internal/refactor/gocode.hpp"
#include "internal/refactor/signature.hpp"
#include "internal/refactor/types.hpp"

namespace tarnvik::cmd {

// Resolves the model for the "editor" role; wireRefactor declares its --model flag on the group's
// persistent flags, so every refactor subcommand reads the same flag.
constexpr GroupModelFlag getRefactorProvider{.role = "editor", .help = kModelHelpFromConfig};

namespace {

// The first steps of every refactor command: the setup, the model, the
// project directory.
struct RefactorRun {
  // The provider and model used by every coordinator and refactorer below.
  llm::ToolProvider tool;
  // The working directory at start; every refactoring is run against this directory.
  std::string dir;
};

// The order is setup, then model, then directory; a failure at any step returns before later steps
// run.
Result<RefactorRun> startRefactorRun(const cli::Command& cmd) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  // The --model value and the setup decide the provider; an unknown model fails here.
  auto tool = getRefactorProvider(cmd, loaded.setup);
  if (!tool) return Fail(tool.error());
  std::string dir = files::CurrentDir();
  // CurrentDir signals failure with an empty string, so errno is read right away, before another
  // call can overwrite it.
  if (dir.empty()) return Failf("failed to get working directory: %w", ErrnoError("getwd", errno));
  return RefactorRun{std::move(*tool), std::move(dir)};
}

// Coordinates API changes under a five-minute limit and fails whenever any change reported an
// error.
Result<void> runRefactorAPI(cli::Command& cmd, const cli::Args&) {
  auto run = startRefactorRun(cmd);
  if (!run) return Fail(run.error());
  refactor::APICoordinator coordinator = refactor::NewAPICoordinator(run->tool.provider, run->tool.model, run->dir);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(300));
  cmd.Out() << "🔄 Analyzing API changes...\n";
  auto result = coordinator.CoordinateChanges(ctx);
  if (!result) return Failf("coordination failed: %w", result.error());
  // No detected changes counts as success at once, even when Errors is not empty.
  if (result->Changes.empty()) {
    cmd.Out() << "✅ No API changes detected\n";
    return Ok();
  }
  cmd.Out() << Sprintf("\n📍 Found %d API endpoint(s):\n", result->Changes.size());
  for (const refactor::APIChange& c : result->Changes)
    cmd.Out() << Sprintf("  %s %s -> %s\n", c.Method, c.Path, c.Handler);
  if (!result->UpdatedFiles.empty()) {
    cmd.Out() << Sprintf("\n📝 Updated %d file(s):\n", result->UpdatedFiles.size());
    for (const std::string& f : result->UpdatedFiles) cmd.Out() << Sprintf("  - %s\n", f);
  }
  if (!result->Errors.empty()) {
    cmd.Out() << Sprintf("\n⚠️  %d error(s) occurred:\n", result->Errors.size());
    for (const Error& e : result->Errors) cmd.Out() << Sprintf("  - %v\n", e);
    // Nothing landed: not a success, as with the other coordinators.
    if (result->UpdatedFiles.empty()) return Failf("API coordination failed: every change failed");
  }
  // Valid only chooses the message; with some files updated and some errors, the completion line
  // prints and the next check still fails.
  cmd.Out() << (result->Valid ? "\n✅ API coordination complete\n"
                              : "\n⚠️  API coordination completed with errors\n");
  // A refused change leaves the project short of what was asked.
  if (!result->Errors.empty()) return Failf("API coordination completed with errors");
  return Ok();
}

// Detection and consumer updates are slower than the others, hence the fifteen-minute limit.
Result<void> runRefactorBreaking(cli::Command& cmd, const cli::Args&) {
  auto run = startRefactorRun(cmd);
  if (!run) return Fail(run.error());
  refactor::BreakingCoordinator coordinator =
      refactor::NewBreakingCoordinator(run->tool.provider, run->tool.model, run->dir);
  // Progress lines are flushed one by one, so they show while the coordinator still works.
  coordinator.progress = [&cmd](std::string_view line) { cmd.Out() << line << "\n" << std::flush; };
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(900));
  cmd.Out() << "🔍 Detecting breaking changes...\n";
  auto result = coordinator.DetectAndCoordinate(ctx);
  if (!result) return Failf("coordination failed: %w", result.error());
  if (result->Changes.empty()) {
    cmd.Out() << "✅ No breaking changes detected\n";
    return Ok();
  }
  cmd.Out() << Sprintf("\n⚠️  Found %d breaking change(s):\n", result->Changes.size());
  int i = 0;
  for (const refactor::BreakingChange& c : result->Changes) {
    cmd.Out() << Sprintf("\n%d. %s\n", ++i, c.Description);
    cmd.Out() << Sprintf("   Type: %s\n", c.Type);
    cmd.Out() << Sprintf("   Symbol: %s.%s\n", c.Package, c.Symbol);
    cmd.Out() << Sprintf("   Old: %s\n", c.OldAPI);
    if (!c.NewAPI.empty()) cmd.Out() << Sprintf("   New: %s\n", c.NewAPI);
    // Consumers are keyed "package.symbol": a change to symbol Run in package api is looked up as
    // "api.Run".
    auto it = result->Consumers.find(c.Package + "." + c.Symbol);
    // Files, not the lines that use the change.
    std::vector<std::string> files;
    if (it != result->Consumers.end())
      for (const refactor::Consumer& consumer : it->second) refactor::addOnce(files, consumer.File);
    const size_t affected = files.size();
    // Changes with no consumer file print no Affected line at all.
    if (affected != 0) cmd.Out() << Sprintf("   Affected: %d file(s)\n", affected);
  }
  if (!result->MigrationPlan.empty()) cmd.Out() << "\n📝 Migration Plan:\n" + result->MigrationPlan + "\n";
  if (!result->UpdatedFiles.empty()) {
    cmd.Out() << Sprintf("\n📝 Updated %d consumer file(s):\n", result->UpdatedFiles.size());
    for (const std::string& f : result->UpdatedFiles) cmd.Out() << Sprintf("  - %s\n", f);
  }
  if (!result->Errors.empty()) {
    cmd.Out() << Sprintf("\n⚠️  %d error(s) occurred:\n", result->Errors.size());
    for (const Error& e : result->Errors) cmd.Out() << Sprintf("  - %v\n", e);
    // Any error fails the command, whether or not some consumer files were updated.
    return Failf("breaking change coordination completed with errors");
  }
  cmd.Out() << "\n✅ Breaking change coordination complete\n\n⚠️  Manual review recommended before committing\n";
  return Ok();
}

// ExactArgs(2) supplies the function name and the new signature; the limit is ten minutes.
Result<void> runRefactorSignature(cli::Command& cmd, const cli::Args& args) {
  auto run = startRefactorRun(cmd);
  if (!run) return Fail(run.error());
  refactor::SignatureRefactor refactorer =
      refactor::NewSignatureRefactor(run->tool.provider, run->tool.model, run->dir);
  refactorer.progress = [&cmd](std::string_view line) { cmd.Out() << line << "\n" << std::flush; };
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(600));
  const std::string& name = args[0];
  const std::string& signature = args[1];
  cmd.Out() << Sprintf("🔄 Refactoring function %s...\n", name);
  auto result = refactorer.RefactorSignature(ctx, name, signature);
  if (!result) return Failf("refactoring failed: %w", result.error());
  cmd.Out() << "\n📍 Function signature changed:\n";
  cmd.Out() << Sprintf("  Old: %s\n", result->OldSignature);
  // NewSignature follows the name directly: name ProcessData with "(ctx context.Context) error"
  // prints "func ProcessData(ctx context.Context) error".
  cmd.Out() << Sprintf("  New: func %s%s\n", name, result->NewSignature);
  if (!result->UpdatedFiles.empty()) {
    cmd.Out() << Sprintf("\n📝 Updated %d file(s):\n", result->UpdatedFiles.size());
    for (const std::string& f : result->UpdatedFiles) cmd.Out() << Sprintf("  - %s\n", f);
  }
  if (!result->Errors.empty()) {
    cmd.Out() << Sprintf("\n⚠️  %d error(s) occurred:\n", result->Errors.size());
    for (const Error& e : result->Errors) cmd.Out() << Sprintf("  - %v\n", e);
    // Reached even after some files were updated; the list of updates has already been printed.
    return Failf("refactoring completed with errors");
  }
  cmd.Out() << "\n✅ Signature refactoring complete\n";
  return Ok();
}

Result<void> runRefactorType(cli::Command& cmd, const cli::Args& args) {
  auto run = startRefactorRun(cmd);
  if (!run) return Fail(run.error());
  refactor::TypeRefactor refactorer = refactor::NewTypeRefactor(run->tool.provider, run->tool.model, run->dir);
  refactorer.progress = [&cmd](std::string_view line) { cmd.Out() << line << "\n" << std::flush; };
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(600));
  const std::string& name = args[0];
  // The definition is optional; a missing or empty one turns the run into impact analysis only.
  const std::string definition = args.size() > 1 ? args[1] : "";
  // apply is false for an empty definition, so RefactorType is asked to analyse without writing
  // files.
  const bool apply = !definition.empty();
  cmd.Out() << Sprintf("🔍 Analyzing type %s...\n", name);
  auto result = refactorer.RefactorType(ctx, name, definition, apply);
  if (!result) return Failf("type refactoring failed: %w", result.error());
  // The impact report is printed in both modes, before any error is shown.
  cmd.Out() << "\n📊 Impact Analysis:\n" + result->ImpactReport + "\n";
  if (apply && !result->UpdatedFiles.empty())
    cmd.Out() << Sprintf("\n📝 Updated %d file(s)\n", result->UpdatedFiles.size());
  if (!result->Errors.empty()) {
    cmd.Out() << Sprintf("\n⚠️  %d error(s):\n", result->Errors.size());
    for (const Error& e : result->Errors) cmd.Out() << Sprintf("  - %v\n", e);
    // Nothing of the change landed: not a success, as with signatures.
    if (result->UpdatedFiles.empty()) return Failf("type refactoring failed: every change failed");
    // Some files changed but not all: still a failure, with a different message from the
    // all-failed case.
    return Failf("type refactoring completed with errors");
  }
  return Ok();
}

// ExactArgs(3) supplies old API, new API and version; the deprecation reason is always "API
// improvement".
Result<void> runRefactorCompat(cli::Command& cmd, const cli::Args& args) {
  auto run = startRefactorRun(cmd);
  if (!run) return Fail(run.error());
  compat::CompatManager manager = compat::NewCompatManager(run->tool.provider, run->tool.model, run->dir);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(300));
  cmd.Out() << Sprintf("🔄 Creating backward compatibility for %s...\n", args[0]);
  auto report = manager.AddDeprecation(ctx, args[0], args[1], args[2], "API improvement");
  if (!report) return Failf("failed to create compatibility layer: %w", report.error());
  // Lists the generated files before they are saved, so a save failure below follows this message.
  cmd.Out() << "\n✅ Generated:\n  - Wrapper code (compat/deprecated.go)\n  - Migration guide (MIGRATION.md)\n";
  cmd.Out() << Sprintf("  - Breaking change scheduled: %s\n", report->BreakingIn);
  // Files are written only after the report is built, so a failed generation writes nothing.
  if (auto saved = manager.SaveCompatibilityFiles(*report); !saved)
    return Failf("failed to save files: %w", saved.error());
  cmd.Out()
      << "\n📝 Next steps:\n  1. Review generated files\n  2. Add deprecation notices to docs\n  3. Update CHANGELOG\n";
  return Ok();
}

// A parent with no run function; its persistent --model flag is inherited by all five subcommands.
cli::Command refactorCmd({
    .use = "refactor",
    .short_text = "Refactoring and code coordination tools",
    .long_text = "Coordinate complex refactorings across multiple files.",
});
cli::Command refactorAPICmd({
    .use = "api",
    .short_text = "Coordinate API changes across routes, handlers and tests",
    .long_text = "Detect API routes and ensure handlers and tests are updated.\n\nExamples:\n"
                 "  tarnvik refactor api           # Analyze and coordinate all API changes",
    .run = runRefactorAPI,
});
cli::Command refactorSignatureCmd({
    .use = "signature <function> <new-signature>",
    .short_text = "Change function signature and update all call sites",
    .long_text = "Refactor function signature across all files that use it.\n\nExamples:\n"
                 "  tarnvik refactor signature ProcessData \"(ctx context.Context, data []byte) error\"\n"
                 "  tarnvik refactor signature handleRequest \"(w http.ResponseWriter, r *http.Request, "
                 "logger *log.Logger)\"",
    .args = cli::ExactArgs(2),
    .run = runRefactorSignature,
});
cli::Command refactorBreakingCmd({
    .use = "breaking",
    .short_text = "Detect breaking changes and update all consumers",
    .long_text = "Analyze git diff for breaking API changes and coordinate updates.\n\nDetects:\n"
                 "- Function signature changes\n- Removed functions/types\n- Type definition changes\n\n"
                 "Generates migration plan and updates all consuming code.\n\nExamples:\n"
                 "  tarnvik refactor breaking    # Analyze and update breaking changes",
    .run = runRefactorBreaking,
});
// MinimumNArgs(1) allows the definition to be left out, which runRefactorType treats as analysis
// only.
cli::Command refactorTypeCmd({
    .use = "type <typename> <new-definition>",
    .short_text = "Refactor type definition and propagate changes",
    .long_text = "Change type definition and update all usages.\n\nExamples:\n"
                 "  tarnvik refactor type User \"struct{ID int; Name string; Email string}\"\n"
                 "  tarnvik refactor type Config \"map[string]interface{}\"",
    .args = cli::MinimumNArgs(1),
    .run = runRefactorType,
});
cli::Command refactorCompatCmd({
    .use = "compat <old-api> <new-api> <version>",
    .short_text = "Add backward compatibility wrapper",
    .long_text = "Generate wrapper code for deprecated API.\n\nExamples:\n"
                 "  tarnvik refactor compat ProcessData ProcessDataV2 v2.0.0\n"
                 "  tarnvik refactor compat GetUser GetUserByID v1.5.0",
    .args = cli::ExactArgs(3),
    .run = runRefactorCompat,
});

}  // namespace

// Subcommands are added before the flag is declared on the group's persistent flags;
// getRefactorProvider later reads that same flag through each subcommand.
void wireRefactor(cli::Command& root) {
  root.AddCommand(refactorCmd);
  refactorCmd.AddCommands(
      {&refactorAPICmd, &refactorSignatureCmd, &refactorBreakingCmd, &refactorTypeCmd, &refactorCompatCmd});
  getRefactorProvider.Declare(refactorCmd.PersistentFlags());
}

}  // namespace tarnvik::cmd
