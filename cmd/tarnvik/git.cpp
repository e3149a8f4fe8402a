// The `git` group: model-assisted history operations.
#include "cmd/tarnvik/commands.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::cmd {

Result<llm::ToolProvider> getGitProvider(const cli::Command& cmd, const config::Setup& setup) {
  return llm::ResolveToolProvider(setup, cmd.GetString("model"), "editor");
}

namespace {

Result<void> runGitBisect(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGitCherryPick(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGitRebase(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGitSquash(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runGitReword(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command gitCmd({.use = "git", .short_text = "Advanced Git operations with AI assistance"});
cli::Command gitBisectCmd({
    .use = "bisect <good-commit> <bad-commit>",
    .short_text = "AI-assisted binary search for bug introduction",
    .args = cli::ExactArgs(2),
    .run = runGitBisect,
});
cli::Command gitCherryPickCmd({
    .use = "cherry-pick <commits...>",
    .short_text = "Intelligent cherry-pick with conflict resolution",
    .args = cli::MinimumNArgs(1),
    .run = runGitCherryPick,
});
cli::Command gitRebaseCmd({
    .use = "rebase [branch]",
    .short_text = "Interactive rebase with AI assistance",
    .run = runGitRebase,
});
cli::Command gitSquashCmd({
    .use = "squash <base-commit>",
    .short_text = "Squash commits with AI-powered commit message",
    .args = cli::ExactArgs(1),
    .run = runGitSquash,
});
cli::Command gitRewordCmd({
    .use = "reword <commit>",
    .short_text = "Reword commit message with AI assistance",
    .args = cli::ExactArgs(1),
    .run = runGitReword,
});

}  // namespace

void wireGit(cli::Command& root) {
  root.AddCommand(gitCmd);
  gitCmd.AddCommands({&gitBisectCmd, &gitCherryPickCmd, &gitRebaseCmd, &gitSquashCmd,
                      &gitRewordCmd});
  gitCmd.PersistentFlags().String("model", "", "LLM model to use");
}

}  // namespace tarnvik::cmd
