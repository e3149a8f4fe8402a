// The `merge` group: merge conflicts resolved with a model.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getMergeProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "editor");
}

namespace {

Result<void> runMergeResolve(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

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
  mergeCmd.PersistentFlags().String("model", "", "LLM model to use");
}

}  // namespace tarnvik::cmd
