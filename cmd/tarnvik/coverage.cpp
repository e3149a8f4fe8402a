// The `coverage` command: test coverage and its gaps.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getCoverageProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "query");
}

namespace {

Result<void> runCoverage(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command coverageCmd({
    .use = "coverage [package]",
    .short_text = "Analyze test coverage and identify gaps",
    .args = cli::MaximumNArgs(1),
    .run = runCoverage,
});

}  // namespace

void wireCoverage(cli::Command& root) {
  root.AddCommand(coverageCmd);
  coverageCmd.Flags().String("model", "", "LLM model to use (default: from config)");
}

}  // namespace tarnvik::cmd
