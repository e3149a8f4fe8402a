// The `coverage` command: test coverage and its gaps.

#include "internal/coverage/coverage.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "cmd/tarnvik/commands.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

// Resolves the provider and model for the "query" role from this command's flags and the loaded
// setup; it is declared on coverageCmd in wireCoverage.
constexpr GroupModelFlag getCoverageProvider{.role = "query", .help = kModelHelpFromConfig};

namespace {

// Only the report request is bound by it: the test run starts the clock, so
// a long run leaves less time for the model.
constexpr std::chrono::seconds kCoverageDeadline{300};

Result<void> runCoverage(cli::Command& cmd, const cli::Args& args) {
  // With no argument the whole module pattern "./..." is analysed; MaximumNArgs(1) means args[0]
  // is the only argument that can be present.
  const std::string pattern = args.empty() ? "./..." : args[0];
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load config: %w", loaded.error);
  // A failure to resolve the model is passed on unchanged, without an added prefix.
  auto tool = getCoverageProvider(cmd, loaded.setup);
  if (!tool) return std::unexpected(tool.error());
  const std::string workDir = files::CurrentDir();
  // An empty directory string is the failure signal, and errno is read straight away to describe
  // it.
  if (workDir.empty()) return Failf("failed to get working directory: %w", Error(std::strerror(errno)));
  coverage::CoverageAnalyzer analyzer = coverage::NewCoverageAnalyzer(tool->provider, tool->model, workDir);
  Context ctx = Context::Background().WithTimeout(kCoverageDeadline);

  std::ostream& out = cmd.Out();
  out << Sprintf("📊 Analyzing coverage for: %s\n\n", pattern);
  // The banner is flushed so it shows before the analysis, which may run for minutes.
  out.flush();
  auto result = analyzer.Analyze(ctx, pattern);
  if (!result) return Failf("coverage analysis failed: %w", result.error());
  out << result->Report << "\n";
  out << Sprintf("\n📈 Total Coverage: %.1f%%\n", result->TotalCoverage);
  // The count of functions needing attention is printed only when there is at least one gap.
  if (!result->Gaps.empty()) out << Sprintf("⚠️  %d function(s) need attention\n", result->Gaps.size());
  return Ok();
}

cli::Command coverageCmd({
    .use = "coverage [package]",
    .short_text = "Analyze test coverage and identify gaps",
    .args = cli::MaximumNArgs(1),
    .run = runCoverage,
});

}  // namespace

void wireCoverage(cli::Command& root) {
  root.AddCommand(coverageCmd);
  // The model flag goes on coverageCmd's own flags, so it applies to this command alone.
  getCoverageProvider.Declare(coverageCmd.Flags());
}

}  // namespace tarnvik::cmd
