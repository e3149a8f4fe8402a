// The `merge` group: merge conflicts resolved with a model.

#include "internal/merge/merge.hpp"

#include <chrono>
#include <ostream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/setup.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

constexpr GroupModelFlag getMergeProvider{.role = "editor", .help = kModelHelp};

namespace {

constexpr std::chrono::seconds kResolveDeadline{600};

// The resolver's conflict loop, printed: a failed request leaves the work
// tree as it was; a conflict that is not text with markers, or an answer
// refused, is named and left unmerged, and the run then ends in failure.
Result<void> runMergeResolve(cli::Command& cmd, const cli::Args&) {
  config::Loaded loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  auto tool = getMergeProvider(cmd, loaded.setup);
  if (!tool) return Fail(tool.error());
  merge::Resolver resolver = merge::NewResolver(tool->provider, tool->model);

  std::ostream& out = cmd.Out();
  auto conflicts = resolver.DetectConflicts();
  if (!conflicts) return Failf("failed to detect conflicts: %w", conflicts.error());
  if (conflicts->empty()) {
    out << "✅ No merge conflicts detected\n";
    return Ok();
  }
  out << Sprintf("🔍 Found %d file(s) with conflicts\n\n", conflicts->size()) << std::flush;

  Context ctx = Context::Background().WithTimeout(kResolveDeadline);
  merge::Settlement run = resolver.ResolveAndStage(ctx);
  ctx.Cancel();
  if (run.error) return Failf("failed to resolve conflicts: %w", run.error);

  size_t unresolved = 0;
  for (const merge::Settled& settled : run.files) {
    using State = merge::Settled::State;
    if (settled.state == State::kDecision) {
      out << Sprintf("⚠️  %s\n", base::Printable(settled.error.message()));
      ++unresolved;
      continue;
    }
    out << Sprintf("📝 Resolving %s...\n", base::Printable(gittool::QuotePath(settled.file.Path)));
    if (settled.state == State::kStaged) {
      out << "   ✅ Resolved and staged\n";
      continue;
    }
    if (settled.state == State::kRefused) {
      out << Sprintf("   ⚠️  Warning: %v\n", settled.error);
    } else {
      out << Sprintf("   ❌ Failed: %v\n", settled.error);
    }
    ++unresolved;
  }
  // A run that leaves a file in conflict must not read as a success.
  if (unresolved > 0) {
    out << std::flush;
    return Failf("%d of %d file(s) left unresolved", unresolved, run.files.size());
  }
  out << "\n✅ All conflicts resolved\n"
      << "💡 Review changes with: git diff --cached\n"
      << "💡 Commit with: git commit\n";
  return Ok();
}

cli::Command mergeCmd({.use = "merge", .short_text = "Resolve merge conflicts with AI assistance"});
cli::Command mergeResolveCmd({
    .use = "resolve",
    .short_text = "Resolve all merge conflicts",
    .run = runMergeResolve,
});

}  // namespace

void wireMerge(cli::Command& root) {
  root.AddCommand(mergeCmd);
  mergeCmd.AddCommand(mergeResolveCmd);
  getMergeProvider.Declare(mergeCmd.PersistentFlags());
}

}  // namespace tarnvik::cmd
