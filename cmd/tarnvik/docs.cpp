// The `docs` group: API documentation and README updates.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getDocsProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "query");
}

namespace {

Result<void> runDocsUpdate(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runDocsAPI(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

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
  docsCmd.PersistentFlags().String("model", "", "LLM model to use (default: from config)");
}

}  // namespace tarnvik::cmd
