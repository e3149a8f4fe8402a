// GitHub issues and pull requests through the gh command-line client, and
// the local branch work through git. The client holds no credentials and
// makes no network call of its own; every operation starts one child process
// per tool call (argument vector, no shell) and waits for it. A non-zero
// exit status is a failure, worded with the tool's output after "\nOutput: ".
// JSON and the pull-request address are read from standard output alone, so
// gh's warnings on standard error never leak into them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::github {

struct Issue {
  int64_t Number = 0;
  std::string Title{};
  std::string Body{};  // Markdown
  std::string State{};
  std::vector<std::string> Labels{};
  std::string Author{};
  std::string URL{};
  std::vector<std::string> Assignees{};
  std::string Milestone{};
  std::string CreatedAt{};  // as received
  std::string UpdatedAt{};
  int64_t Comments = 0;  // never filled
  std::string Repository{};

  // The checkbox, bullet and numbered lines of the body, in order; the title
  // alone when there is none, so the list is never empty.
  std::vector<std::string> ExtractRequirements() const;
  // "issue-N-slug": the title lower-cased, every other character one "-",
  // runs of "-" folded, cut to 50 bytes.
  std::string CreateBranchName() const;
};

struct PullRequest {
  int64_t Number = 0;
  std::string Title{};
  std::string Body{};
  std::string State{};
  std::string HeadBranch{};
  std::string BaseBranch{};
  std::string URL{};
  std::string Author{};
  std::vector<std::string> Labels{};
  std::vector<std::string> Assignees{};
  std::vector<std::string> Reviewers{};
  bool IsDraft = false;
  std::string Repository{};
};

struct ReviewComment {
  std::string ID{};  // the 64-bit id in decimal, exactly
  std::string Author{};
  std::string Body{};
  std::string Path{};
  int64_t Line = 0;
  std::string State{};
  std::string CreatedAt{};
};

struct PROptions {
  std::string Title{};
  std::string Body{};
  std::string HeadBranch{};  // not passed: gh takes the checked-out branch
  std::string BaseBranch{};
  bool Draft = false;
  std::vector<std::string> Labels{};
  std::vector<std::string> Assignees{};
  std::vector<std::string> Reviewers{};
};

class Client {
 public:
  explicit Client(std::string repo) : repo(std::move(repo)) {}

  // The directory of the git calls; gh always runs in the process's one.
  void SetWorkDir(std::string_view dir) { workDir = std::string(dir); }

  Result<Issue> FetchIssue(int64_t number) const;
  // Whether the local branch refs/heads/name exists.
  bool BranchExists(std::string_view name) const;
  // "checkout --no-track -b name base" (base "main" when empty); a branch
  // that already exists is checked out instead.
  Result<void> CreateBranch(std::string_view name, std::string_view base) const;
  // Stages everything (stageAll) or the files, then commits; the message
  // gains "\n\nCloses #N" for an issue number above 0. Nothing to commit is
  // no error. A repository in the middle of a merge, cherry-pick, revert or
  // rebase, or with unmerged paths, is refused before anything is staged.
  Result<void> CommitChanges(std::string_view message, int64_t issueNumber, const std::vector<std::string>& files,
                             bool stageAll) const;
  Result<void> PushBranch(std::string_view name) const;
  // The branch checked out in the work directory.
  Result<std::string> CurrentBranch() const;
  // Commits every change of the work tree as it is, with no closing
  // reference, and pushes the branch checked out: committed runs once the
  // commit is made, pushing with the branch's name before the push.
  struct PushSteps {
    std::function<void()> committed = [] {};
    std::function<void(const std::string& branch)> pushing = [](const std::string&) {};
  };
  Result<void> CommitAndPush(std::string_view message, const PushSteps& steps) const;
  Result<PullRequest> CreatePR(const PROptions& opts) const;
  Result<std::vector<ReviewComment>> FetchPRComments(int64_t number) const;
  // The comments whose state is not "RESOLVED" and whose body is not empty.
  Result<std::vector<ReviewComment>> GetUnresolvedComments(int64_t number) const;
  // The user's permission on the repository as the collaborators API names
  // it ("admin", "write", "read", "none"). A login that is not a GitHub user
  // name (letters, digits, inner single hyphens) is refused before gh runs,
  // so it can never reshape the API path.
  Result<std::string> GetPermission(std::string_view login) const;
  // Whether the user may push to the repository: permission "admin" or
  // "write". Every failure counts as no.
  bool CanWrite(std::string_view login) const;

 private:
  std::string repo;
  std::string workDir;
};

Client NewClient(std::string_view repo);

// The task the autonomous executor gets for an issue: "Fix issue #N:
// title", then the requirements and the files to focus on, when there are.
std::string IssueFixTask(int64_t number, std::string_view title, const std::vector<std::string>& requirements,
                         const std::vector<std::string>& paths);
// The task of one review comment: its file, line and text.
std::string ReviewCommentTask(const ReviewComment& comment);

// "Closes #N", the change lines and the issue's requirements, as Markdown.
std::string GeneratePRBody(const Issue& issue, const std::vector<std::string>& changes);

// The code-hosting host: GH_HOST when set (gh reads the same variable),
// else "github.com".
std::string Host();
// "https://" and Host().
std::string WebRoot();
// The web address of a pull request of repo ("owner/repo").
std::string PullRequestAddress(std::string_view repo, int64_t number);

// "owner/repo" from the origin remote of the working directory when it names
// the code-hosting host (Host); "" otherwise, also when git fails.
std::string detectGitHubRepo();

// The "owner/repo" part of a remote address on host ("" when host is not in
// it): the text after the host, ":" and "/" trimmed, ".git" dropped.
std::string RepoFromRemote(std::string_view remote, std::string_view host);

}  // namespace tarnvik::github
