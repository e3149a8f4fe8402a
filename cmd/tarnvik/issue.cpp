// The `issue` group: GitHub issues, pull requests and CI through gh.
#include "cmd/tarnvik/commands.hpp"

#include "internal/base/context.hpp"
#include "internal/base/strings.hpp"
#include "internal/config/setup.hpp"
#include "internal/github/github.hpp"
#include "internal/gittool/gittool.hpp"
#include "internal/llm/provider.hpp"
#include "internal/recovery/recovery.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::cmd {

namespace {

// The fixer of the setup's default backend, taken as it is, also when empty
// or not configured.
Result<recovery::ErrorFixer> defaultFixer(const std::string& dir) {
  config::Loaded loaded = config::LoadSetup();
  if (loaded.error) return Fail(loaded.error);
  const std::string& name = loaded.setup.defaults.backend;
  const config::BackendConfig backend = backendConfig(loaded.setup, name);
  return recovery::NewErrorFixer(backendProvider(loaded.setup, name), backend.GetModelForAgent("editor"), dir);
}

}  // namespace

Result<void> attemptTestFix(const std::string& dir, const validation::TestResult& result) {
  auto fixer = defaultFixer(dir);
  if (!fixer) return Fail(fixer.error());
  recovery::FixRun run = fixer->FixTestFailures(Context::Background(), result, 2);
  if (run.error) return Fail(run.error);
  return Ok();
}

Result<void> attemptLintFix(const std::string& dir, const std::vector<validation::LintResult>& results) {
  auto fixer = defaultFixer(dir);
  if (!fixer) return Fail(fixer.error());
  recovery::FixRun run = fixer->FixLintIssues(Context::Background(), results, 2);
  if (run.error) return Fail(run.error);
  return Ok();
}

std::string detectGitHubRepo() {
  gittool::Outcome o = gittool::Git("", {"remote", "get-url", "origin"}, gittool::Output::kStdout);
  if (!o.ok()) return "";
  return github::RepoFromRemote(base::TrimSpace(o.output), github::Host());
}

namespace {

Result<void> runIssueFix(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runIssueShow(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runIssueCommit(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runIssuePush(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runIssueReview(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }
Result<void> runIssueCI(cli::Command& cmd, const cli::Args&) { return notAvailable(cmd); }

cli::Command issueFixCmd({
    .use = "fix <issue-number>",
    .short_text = "Autonomously fix a GitHub issue",
    .args = cli::ExactArgs(1),
    .run = runIssueFix,
});
cli::Command issueShowCmd({
    .use = "show <issue-number>",
    .short_text = "Show GitHub issue details",
    .args = cli::ExactArgs(1),
    .run = runIssueShow,
});
cli::Command issueCommitCmd({
    .use = "commit <issue-number>",
    .short_text = "Commit changes with issue reference",
    .args = cli::ExactArgs(1),
    .run = runIssueCommit,
});
cli::Command issuePushCmd({
    .use = "push <issue-number>",
    .short_text = "Push branch and create pull request",
    .args = cli::ExactArgs(1),
    .run = runIssuePush,
});
cli::Command issueReviewCmd({
    .use = "review <pr-number>",
    .short_text = "Address review comments on a PR",
    .args = cli::ExactArgs(1),
    .run = runIssueReview,
});
cli::Command issueCICmd({
    .use = "ci <pr-number>",
    .short_text = "Handle CI failures on a PR",
    .args = cli::ExactArgs(1),
    .run = runIssueCI,
});

}  // namespace

cli::Command issueCmd({.use = "issue", .short_text = "GitHub issue management and automation"});

void wireIssue(cli::Command&) {
  issueCmd.AddCommands({&issueFixCmd, &issueShowCmd, &issueCommitCmd, &issuePushCmd,
                        &issueReviewCmd, &issueCICmd});
}

}  // namespace tarnvik::cmd
