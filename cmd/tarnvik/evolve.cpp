// The `evolve` group: zero-downtime schema evolution.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getEvolveProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "editor");
}

namespace {

Result<void> runEvolveGenerate(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command evolveCmd({.use = "evolve", .short_text = "Zero-downtime database schema evolution"});
cli::Command evolveGenerateCmd({
    .use = "generate <description>",
    .short_text = "Generate zero-downtime migration strategy",
    .args = cli::ExactArgs(1),
    .run = runEvolveGenerate,
});

}  // namespace

void wireEvolve(cli::Command& root) {
  root.AddCommand(evolveCmd);
  evolveCmd.AddCommand(evolveGenerateCmd);
  evolveCmd.PersistentFlags().String("model", "", "LLM model to use");
  evolveCmd.PersistentFlags().String("dir", "migrations", "Migration directory");
}

}  // namespace tarnvik::cmd
