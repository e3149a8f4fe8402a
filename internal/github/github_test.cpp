// The GitHub client against real git and the real gh talking to the
// loopback GitHub fake.

#include "internal/github/github.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/home_testing.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::github {
namespace {

using nlohmann::json;

// Each body is read with the title "The title"; the cases cover checkbox, bullet and numbered
// lines, an upper-case X that is no checkbox, the short-bullet cut and the title fallback.
TEST(Requirements, Table) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           // The first case drops "* short" (5 bytes, not over 10); the third keeps "irst" from
           // "1.First" because three bytes are skipped, and ignores "10. Tenth"; the fourth loses
           // both markers and skips the empty checkbox.
           Case{"- [ ] Add a flag\n- [x] Done\n* short\n* a much longer bullet item",
                {"Add a flag", "Done", "a much longer bullet item"}},
           Case{"- [X] Uppercase\n- [X] ab", {"[X] Uppercase"}},
           Case{"1. First\n1.First\n10. Tenth", {"First", "irst"}},
           Case{"  - * both markers here  \n- [ ]   \n", {"both markers here"}},
           Case{"Just prose.\n\nMore prose.", {"The title"}},
       }) {
    SCOPED_TRACE(c.body);
    Issue is{.Title = "The title", .Body = c.body};
    EXPECT_EQ(is.ExtractRequirements(), c.want);
  }
  // A default issue still yields one entry, its empty title.
  EXPECT_EQ(Issue{}.ExtractRequirements(), std::vector<std::string>{""});
}

TEST(BranchName, Table) {
  struct Case {
    std::string title;
    std::string want;
  };
  for (const Case& c : {
           Case{"Fix: Crash on Über-Load!!", "issue-42-fix-crash-on-ber-load"},
           Case{"?!...", "issue-42-"},
           Case{"\xE2\x84\xAA"
                "elvin \xC4\xB0"
                "stanbul",
                "issue-42-kelvin-istanbul"},
           Case{"ab\xFF\xFE"
                "cd",
                "issue-42-ab-cd"},
           Case{std::string(49, 'a') + " b-c", "issue-42-" + std::string(49, 'a')},
           Case{std::string(60, 'x'), "issue-42-" + std::string(50, 'x')},
       }) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ((Issue{.Number = 42, .Title = c.title}).CreateBranchName(), c.want);
  }
}

TEST(Remote, Table) {
  struct Case {
    std::string remote, host, want;
  };
  for (const Case& c : {
           // Covers the ssh form with ":", a trailing slash, extra path segments kept once the
           // newline is trimmed, another host giving "", and a host with a port.
           Case{"git@github.com:owner/repo.git", "github.com", "owner/repo"},
           Case{"https://github.com/owner/repo/", "github.com", "owner/repo"},
           Case{"https://github.com/owner/repo/tree/x\n", "github.com", "owner/repo/tree/x"},
           Case{"https://gitlab.com/owner/repo.git", "github.com", ""},
           Case{"https://127.0.0.1:8443/acme/widgets.git", "127.0.0.1:8443", "acme/widgets"},
       }) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(RepoFromRemote(c.remote, c.host), c.want);
  }
}

// GH_HOST is saved and put back, or unset again, so other tests see the environment unchanged.
TEST(Host, FromGHHost) {
  const char* saved = std::getenv("GH_HOST");
  const std::string keep = saved ? saved : "";
  ::unsetenv("GH_HOST");
  EXPECT_EQ(Host(), "github.com");
  EXPECT_EQ(WebRoot(), "https://github.com");
  ::setenv("GH_HOST", "ghe.example.com", 1);
  EXPECT_EQ(WebRoot(), "https://ghe.example.com");
  if (saved) ::setenv("GH_HOST", keep.c_str(), 1);
  else ::unsetenv("GH_HOST");
}

TEST(PRBody, ChangesThenRequirements) {
  Issue is{.Number = 7, .Title = "Crash", .Body = "- [ ] Add a flag"};
  // The requirements section follows the change lines and comes from the body's checkbox.
  EXPECT_EQ(GeneratePRBody(is, {"a.go: fixed"}),
            "Closes #7\n\n## Changes\n\n- a.go: fixed\n\n## Requirements Addressed\n\n- Add a flag\n");
}

TEST(Git, BranchCommitPush) {
  repotest::GitRepo repo;
  Client c = NewClient("acme/widgets");
  c.SetWorkDir(repo.dir());
  // An empty base starts the branch from main.
  ASSERT_TRUE(c.CreateBranch("issue-12-x", ""));
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  // The branch already exists, so CreateBranch falls back to checking it out and HEAD moves off
  // main.
  auto again = c.CreateBranch("issue-12-x", "main");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(repo.Git({"rev-parse", "--abbrev-ref", "HEAD"}).output, "issue-12-x\n");

  repo.Write("a.txt", "a\n");
  ASSERT_TRUE(c.CommitChanges("Add a", 12, {"a.txt"}, false));
  // The closing reference follows a blank line; the final extra newline comes from git log's
  // output.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}).output, "Add a\n\nCloses #12\n\n");
  repo.Write("b.txt", "b\n");
  ASSERT_TRUE(c.CommitChanges("Add b", 0, {}, true));
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}).output, "Add b\n\n");
  // The tree is clean after the last commit, so git refuses the commit and the call still
  // succeeds.
  EXPECT_TRUE(c.CommitChanges("Nothing", 0, {}, true)) << "nothing to commit is no error";
  auto missing = c.CommitChanges("x", 0, {"nosuch.txt"}, false);
  ASSERT_FALSE(missing);
  // git add of a path that does not exist exits 128, and the message names the staging step.
  EXPECT_TRUE(missing.error().message().starts_with("failed to stage files: exit status 128\nOutput: "));

  ASSERT_TRUE(c.PushBranch("issue-12-x"));
  // repo.Bare reads the repository the push lands in, which now holds the last commit.
  EXPECT_EQ(repo.Bare({"log", "-1", "--format=%s", "issue-12-x"}).output, "Add b\n");
  auto nobranch = c.PushBranch("nosuch");
  ASSERT_FALSE(nobranch);
  // Pushing a branch that does not exist locally makes git exit 1.
  EXPECT_TRUE(nobranch.error().message().starts_with("failed to push branch nosuch: exit status 1\nOutput: "));
}

// With main renamed to trunk the default start point is gone; the failure carries git's "fatal:"
// output and names main.
TEST(Git, NoMainBranch) {
  repotest::GitRepo repo;
  ASSERT_TRUE(repo.Git({"branch", "-m", "main", "trunk"}).ok());
  Client c = NewClient("acme/widgets");
  c.SetWorkDir(repo.dir());
  auto r = c.CreateBranch("issue-1-a", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to create branch issue-1-a: exit status 128\nOutput: fatal: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("main"), std::string::npos);
}

class GhClient : public testing::Test {
 protected:
  // Each test gets the fake exported into a temporary home and a ready answer to the
  // RepositoryInfo query for acme/widgets.
  void SetUp() override {
    github_.Export(home_.dir());
    github_.OnGraphQL("RepositoryInfo", repotest::RepositoryInfoReply("acme/widgets"));
  }
  config::testutil::TempHome home_;
  repotest::FakeGitHub github_;
};

TEST_F(GhClient, FetchIssue) {
  github_.OnGraphQL("IssueByNumber", repotest::IssueReply("acme/widgets", {.number = 42,
                                                                           .title = "Crash",
                                                                           .body = "- [ ] fix it",
                                                                           .labels = {"bug", "p1"},
                                                                           .author = "alice",
                                                                           .assignees = {"bob"}}));
  auto is = NewClient("acme/widgets").FetchIssue(42);
  ASSERT_TRUE(is) << is.error().message();
  EXPECT_EQ(is->Number, 42);
  EXPECT_EQ(is->Title, "Crash");
  EXPECT_EQ(is->Body, "- [ ] fix it");
  EXPECT_EQ(is->State, "OPEN");
  EXPECT_EQ(is->Labels, (std::vector<std::string>{"bug", "p1"}));
  EXPECT_EQ(is->Author, "alice");
  EXPECT_EQ(is->Assignees, std::vector<std::string>{"bob"});
  // Milestone stays "" since the reply sets none, and Comments stays 0 because FetchIssue never
  // fills it.
  EXPECT_EQ(is->Milestone, "");
  EXPECT_EQ(is->URL, "https://github.com/acme/widgets/issues/42");
  EXPECT_EQ(is->CreatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ(is->Comments, 0);
  EXPECT_EQ(is->Repository, "acme/widgets");
}

TEST_F(GhClient, ReviewComments) {
  // Four comments: one id past 2^53, one with null user, path and line, one with an empty body,
  // and one whose state is a lower-case "resolved".
  github_.OnREST("GET", "/repos/acme/widgets/pulls/5/comments", fakemodel::JSONReply(json::parse(R"([
      {"id": 9007199254740993, "user": {"login": "rev"}, "body": "nit", "path": "a.go", "line": 3,
       "state": "COMMENTED", "created_at": "2026-01-02T03:04:05Z"},
      {"id": 2, "user": null, "body": "done", "path": null, "line": null, "state": "RESOLVED"},
      {"id": 3, "body": "", "state": "COMMENTED"},
      {"id": 4, "body": "still open", "state": "resolved"}])")));
  Client c = NewClient("acme/widgets");
  auto all = c.FetchPRComments(5);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  // The id keeps its last digit, which a double would have rounded away.
  EXPECT_EQ((*all)[0].ID, "9007199254740993");
  EXPECT_EQ((*all)[0].Author, "rev");
  EXPECT_EQ((*all)[0].Path, "a.go");
  EXPECT_EQ((*all)[0].Line, 3);
  EXPECT_EQ((*all)[0].CreatedAt, "2026-01-02T03:04:05Z");
  EXPECT_EQ((*all)[1].Author, "");
  EXPECT_EQ((*all)[1].Line, 0);
  auto open = c.GetUnresolvedComments(5);
  ASSERT_TRUE(open);
  // The exact "RESOLVED" and the empty body are dropped; the first comment and the lower-case
  // "resolved" one remain.
  ASSERT_EQ(open->size(), 2u);
  EXPECT_EQ((*open)[0].ID, "9007199254740993");
  EXPECT_EQ((*open)[1].ID, "4");

  // An object instead of a list is refused as a parse failure.
  github_.OnREST("GET", "/repos/acme/widgets/pulls/6/comments", fakemodel::JSONReply(json::object()));
  auto notList = c.FetchPRComments(6);
  ASSERT_FALSE(notList);
  EXPECT_TRUE(notList.error().message().starts_with("failed to parse comments: "));
  // No answer is set for pull request 8, so gh exits 1 and the fetch step fails.
  auto none = c.GetUnresolvedComments(8);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("failed to fetch PR comments: exit status 1\nOutput: "));
}

TEST_F(GhClient, CreatePRFromADirtyTree) {
  repotest::GitRepo repo;
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "issue-7"}).ok());
  repo.Write("fix.go", "package fix\n");
  repo.CommitAll("Fix");
  ASSERT_TRUE(repo.Git({"push", "-u", "origin", "issue-7"}).ok());
  // The uncommitted README change leaves the tree dirty, and the pull request is still created.
  repo.Write("README.md", "changed, not committed\n");
  github_.OnGraphQL("PullRequestForBranch", repotest::NoPullRequestForBranchReply());
  github_.OnGraphQL("PullRequestCreate", repotest::PullRequestCreateReply("acme/widgets", 17));

  // CreatePR runs gh in the process's directory, so the test moves into the repository for the
  // call and back before asserting.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(repo.dir());
  auto pr = NewClient("acme/widgets")
                .CreatePR({.Title = "Fix crash",
                           .Body = "Closes #7",
                           .HeadBranch = "issue-7",
                           .BaseBranch = "main",
                           .Draft = true});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(pr->URL, "https://github.com/acme/widgets/pull/17");
  EXPECT_EQ(pr->Number, 17);
  EXPECT_EQ(pr->HeadBranch, "issue-7");
  EXPECT_TRUE(pr->IsDraft);
  EXPECT_EQ(pr->Repository, "acme/widgets");
  EXPECT_EQ(pr->State, "");
  auto created = github_.GraphQLRequests("PullRequestCreate");
  ASSERT_EQ(created.size(), 1u);
  // The recorded GraphQL input shows what gh sent: base from --base, head from the checked-out
  // branch, draft from --draft.
  const json& input = created[0].variables["input"];
  EXPECT_EQ(input["title"], "Fix crash");
  EXPECT_EQ(input["body"], "Closes #7");
  EXPECT_EQ(input["baseRefName"], "main");
  EXPECT_EQ(input["headRefName"], "issue-7");
  EXPECT_EQ(input["draft"], true);
}

TEST_F(GhClient, WritePermission) {
  for (const auto& [login, permission] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "admin"}, {"bob", "write"}, {"carol", "read"}, {"dave", "none"}})
    github_.OnREST("GET", "/repos/acme/widgets/collaborators/" + login + "/permission",
                   fakemodel::JSONReply({{"permission", permission}, {"user", {{"login", login}}}}));
  // erin's answer has no permission member, so GetPermission reports a parse failure.
  github_.OnREST("GET", "/repos/acme/widgets/collaborators/erin/permission", fakemodel::JSONReply(json::object()));
  Client c = NewClient("acme/widgets");
  auto p = c.GetPermission("bob");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, "write");
  struct Case {
    std::string login;
    bool writes;
  };
  for (const Case& k : {Case{"alice", true}, Case{"bob", true}, Case{"carol", false}, Case{"dave", false},
                        Case{"erin", false}, Case{"frank", false}}) {
    SCOPED_TRACE(k.login);
    EXPECT_EQ(c.CanWrite(k.login), k.writes);
  }
  EXPECT_TRUE(c.GetPermission("frank").error().message().starts_with(
      "failed to fetch permission of frank: exit status 1\nOutput: "));
  EXPECT_TRUE(c.GetPermission("erin").error().message().starts_with("failed to parse permission: "));

  // A name that could reshape the API path never reaches gh.
  const size_t before = github_.Requests().size();
  // Covers empty, path climbing, a slash, a query string, a leading hyphen, a double hyphen and
  // brackets.
  for (const std::string bad : {"", "../../../user", "a/b", "bob?x=1", "-bob", "bo--b", "dependabot[bot]"}) {
    SCOPED_TRACE(bad);
    auto r = c.GetPermission(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid user name: "));
  }
  EXPECT_EQ(github_.Requests().size(), before);
}

TEST(GhMissing, StartFailureInsideTheMessage) {
  const std::string saved = std::getenv("PATH");
  // PATH points at an empty directory so gh cannot be started; the start failure ends up inside
  // the message, with empty output after it.
  config::testutil::TempHome empty(false);
  ::setenv("PATH", empty.dir().c_str(), 1);
  auto is = NewClient("acme/widgets").FetchIssue(1);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(is);
  EXPECT_EQ(is.error().message(),
            "failed to fetch issue #1: exec: \"gh\": executable file not found in $PATH\nOutput: ");
}

}  // namespace
}  // namespace tarnvik::github
