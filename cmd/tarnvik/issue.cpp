// The `issue` group: GitHub issues, pull requests and CI through gh.
#include "cmd/tarnvik/commands.hpp"

namespace tarnvik::cmd {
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
