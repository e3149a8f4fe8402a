// The `graph` group: the project's import dependency graph.

#include <chrono>
#include <filesystem>
#include <system_error>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/graph/builder.hpp"
#include "internal/graph/optimizer.hpp"

namespace tarnvik::cmd {
namespace {

// Uses the error_code overload of current_path, so a failure becomes a Fail result carrying the
// system message instead of an exception.
Result<std::string> workingDir() {
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return Fail(Sprintf("getwd: %s", ec.message()));
  return dir.string();
}

// A file name comes from the project and may hold anything but a slash.
void warnSkipped(cli::Command& cmd, const graph::BuildResult& built) {
  for (const graph::SkippedFile& f : built.skipped)
    cmd.Err() << Sprintf("Warning: skipped %s: %s\n", base::Printable(f.path), f.reason);
}

Result<void> runGraphBuild(cli::Command& cmd, const cli::Args&) {
  auto dir = workingDir();
  if (!dir) return Fail(dir.error());
  cmd.Out() << " Building dependency graph...\n";
  // Timed with the steady clock, so the reported duration covers both building and ranking and is
  // not moved by changes to the wall clock.
  const auto start = std::chrono::steady_clock::now();
  graph::Builder builder = graph::NewBuilder(*dir);
  // The entry is written while the graph is ranked; nothing here reads the
  // cache again.
  builder.storeBehind = true;
  auto built = builder.Build();
  // Skipped files are reported before the error check, so a build that fails still lists what it
  // left out.
  warnSkipped(cmd, built);
  if (built.error) return Failf("failed to build graph: %w", built.error);
  cmd.Out() << Sprintf("   Nodes: %d\n", built.graph.Nodes.size());
  cmd.Out() << Sprintf("   Edges: %d\n", built.graph.EdgeCount());
  cmd.Out() << " Calculating PageRank...\n";
  built.graph.PageRank(0.85, 20);
  cmd.Out() << Sprintf("[OK] Done in %v\n", std::chrono::steady_clock::now() - start);
  return Ok();
}

Result<void> runGraphQuery(cli::Command& cmd, const cli::Args& args) {
  auto dir = workingDir();
  if (!dir) return Fail(dir.error());
  auto built = graph::NewBuilder(*dir).Build();
  warnSkipped(cmd, built);
  if (built.error) return Fail(built.error);
  // Ranked with the same arguments as `graph build`, so the PR scores printed below agree with a
  // build run on the same tree.
  built.graph.PageRank(0.85, 20);
  // The command declares MinimumNArgs(1); `query auth token` becomes the single query "auth
  // token".
  const std::string query = base::Join(args, " ");
  // The graph is moved into the optimizer, so from here on it is reached only through
  // optimizer.graph.
  const graph::Optimizer optimizer = graph::NewOptimizer(std::move(built.graph));
  const auto paths = optimizer.OptimizeContext(query, 10);
  cmd.Out() << Sprintf("\n Query: %q\n", query) << "📂 Relevant Context:\n";
  for (const auto& path : paths) {
    double score = 0;
    // A returned path that has no id in the graph's Paths index is printed with a score of 0.
    if (auto id = optimizer.graph.Paths.find(path); id != optimizer.graph.Paths.end())
      score = optimizer.graph.Nodes.at(id->second).Score;
    cmd.Out() << Sprintf("   - %s (PR: %.4f)\n", path, score);
  }
  cmd.Out() << "\n";
  return Ok();
}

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
  // The group is attached to the root first, and its two subcommands are added beneath it, giving
  // `graph build` and `graph query`.
  root.AddCommand(graphCmd);
  graphCmd.AddCommands({&graphBuildCmd, &graphQueryCmd});
}

}  // namespace tarnvik::cmd
