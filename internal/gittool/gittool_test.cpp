// The forms of git and gh output that the repository commands read, pinned
// against the real tools (gh against the loopback fake of tests/support).

#include "internal/gittool/gittool.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/strings.hpp"
#include "internal/config/home_testing.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::gittool {
namespace {

using nlohmann::json;
using repotest::CheckRunFixture;
using namespace std::string_view_literals;

TEST(Git, FailureKeepsOutputAndStdoutModeKeepsStreamsApart) {
  repotest::GitRepo repo;
  // With kCombined, git's fatal message is in output and the error names only the exit status;
  // Failure is what adds the text.
  Outcome combined = Git(repo.dir(), {"rev-parse", "--verify", "--end-of-options", "nosuch"});
  EXPECT_EQ(combined.error.message(), "exit status 128");
  EXPECT_TRUE(combined.error.Is(ErrorCode::kExitStatus));
  EXPECT_TRUE(base::ContainsAny(combined.output, {"fatal: Needed a single revision"})) << combined.output;
  EXPECT_EQ(combined.errors, "");

  // The same failure with kStdout leaves output empty and moves the message to errors.
  Outcome apart = Git(repo.dir(), {"rev-parse", "--verify", "--end-of-options", "nosuch"}, Output::kStdout);
  EXPECT_EQ(apart.output, "");
  EXPECT_TRUE(base::ContainsAny(apart.errors, {"fatal:"})) << apart.errors;

  Outcome branch = Git(repo.dir(), {"rev-parse", "--abbrev-ref", "HEAD"}, Output::kStdout);
  EXPECT_TRUE(branch.ok());
  // Successful kStdout output keeps git's trailing line feed; callers trim it themselves.
  EXPECT_EQ(branch.output, "main\n");
}

TEST(Git, RunsInTheCallersDirectory) {
  repotest::GitRepo repo;
  config::testutil::TempHome elsewhere(false);
  EXPECT_TRUE(InsideWorkTree(repo.dir()));
  // A path through "/." still resolves inside the repository.
  EXPECT_TRUE(InsideWorkTree(repo.dir() + "/."));
  EXPECT_FALSE(InsideWorkTree(elsewhere.dir()));
  // Outside a work tree git itself runs and exits 128.
  EXPECT_EQ(Git(elsewhere.dir(), {"status"}).error.message(), "exit status 128");
  // A missing directory fails before git starts. The runner words it as a chdir error with no exit
  // status.
  EXPECT_EQ(Git(elsewhere.dir() + "/missing", {"status"}).error.message(),
            "chdir " + elsewhere.dir() + "/missing: no such file or directory");
}

// The stages of each unmerged path, read from a real rename/rename conflict
// (the ancestor's stage alone, and each side's alone) and a both-sided one.
// Names with a control character are quoted as every value is (a line
// feed reads as in git's own plain output); the others are printed as they
// are.
TEST(Git, QuotePathLikeGit) {
  struct Case {
    std::string_view name, want;
  };
  // Spaces, quotes, backslashes and UTF-8 bytes alone leave a name as it is. Once a control byte
  // forces quoting, quotes and backslashes are escaped too, \n, \t and \r use letter escapes, and
  // ESC, DEL and 0x01 use hex escapes.
  for (const Case& c : std::vector<Case>{
           {"plain.txt", "plain.txt"},
           {"with space \"q\" \\ é.txt", "with space \"q\" \\ é.txt"},
           {"new\nline.txt", "\"new\\nline.txt\""},
           {"tab\there\r", "\"tab\\there\\r\""},
           {"\x1b[31mred \"q\" \\", "\"\\x1b[31mred \\\"q\\\" \\\\\""},
           {"del\x7f\x01", "\"del\\x7f\\x01\""},
       }) {
    EXPECT_EQ(QuotePath(c.name), c.want) << c.name;
  }
  // git's own quoting of the same name, with non-ASCII bytes kept.
  repotest::GitRepo repo;
  // A file whose name holds a line feed, so that git itself must quote it.
  repo.Write("new\nline.txt", "x\n");
  // core.quotePath=false stops git from octal-escaping non-ASCII bytes, so only the
  // control-character quoting is compared with QuotePath's form.
  Outcome status = Git(repo.dir(), {"-c", "core.quotePath=false", "status", "--porcelain"}, Output::kStdout);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.output, "?? " + QuotePath("new\nline.txt") + "\n");
}

TEST(Git, UnmergedStagesByPath) {
  repotest::GitRepo repo;
  // f.txt is renamed to b.txt on "other" and to a.txt on main, while t.txt is edited on both
  // sides. The merge must stop with a rename/rename conflict plus a content conflict.
  repo.Write("f.txt", "one\ntwo\nthree\nfour\nfive\n");
  repo.Write("t.txt", "base\n");
  repo.CommitAll("base");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
  ASSERT_TRUE(repo.Git({"mv", "f.txt", "b.txt"}).ok());
  repo.Write("t.txt", "theirs\n");
  repo.CommitAll("theirs");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  ASSERT_TRUE(repo.Git({"mv", "f.txt", "a.txt"}).ok());
  repo.Write("t.txt", "ours\n");
  repo.CommitAll("ours");
  ASSERT_FALSE(repo.Git({"merge", "other"}).ok());

  Outcome listed = Git(repo.dir(), {"ls-files", "-u", "-z"}, Output::kStdout);
  ASSERT_TRUE(listed.ok());
  const std::vector<UnmergedEntry> entries = ParseUnmergedZ(listed.output);
  std::vector<std::string> shapes;
  for (const UnmergedEntry& e : entries) {
    std::string shape = e.path + ":";
    for (int stage = 1; stage <= 3; ++stage) {
      if (e.has(stage)) shape += std::to_string(stage);
    }
    shapes.push_back(shape);
    for (int stage = 1; stage <= 3; ++stage) {
      if (!e.has(stage)) continue;
      EXPECT_EQ(e.stages[stage].mode, "100644") << shape;
      // Object ids are the 40 hex digits of a SHA-1 repository.
      EXPECT_EQ(e.stages[stage].object.size(), 40u) << shape;
    }
  }
  // The ancestor's path keeps stage 1 alone, each side's new name keeps only its own stage (2
  // ours, 3 theirs), and t.txt has all three. Paths come out in git's sorted order.
  EXPECT_EQ(shapes, (std::vector<std::string>{"a.txt:2", "b.txt:3", "f.txt:1", "t.txt:123"}));
  // Stage 2 of t.txt is main's blob, confirming that stage 2 is the checked-out side.
  EXPECT_EQ(entries.back().stages[2].object, repo.Rev("main:t.txt"));
  EXPECT_TRUE(ParseUnmergedZ("").empty());
  // The sv literal keeps the embedded NULs. "garbage" has no tab, and the second record is well
  // formed but has stage 7, so both are skipped.
  EXPECT_TRUE(ParseUnmergedZ("garbage\0100644 abc 7\tx\0"sv).empty());
}

TEST(Git, TopLevelFromASubdirectory) {
  repotest::GitRepo repo;
  repo.Write("sub/deeper/x.txt", "x\n");
  auto top = TopLevel(repo.dir() + "/sub/deeper");
  ASSERT_TRUE(top) << top.error().message();
  // Compared with the canonical form of the repository directory, so a temporary directory reached
  // through a symlink still matches git's answer.
  EXPECT_EQ(*top, std::filesystem::canonical(repo.dir()).string());
  auto outside = TopLevel("/");
  EXPECT_FALSE(outside);
}

TEST(Gh, MissingProgramIsAFailureToStart) {
  const std::string saved = std::getenv("PATH");
  config::testutil::TempHome empty(false);
  ::setenv("PATH", empty.dir().c_str(), 1);
  Outcome out = Gh("", {"--version"});
  // Returns false from the LookPath check, without trying to run git.
  EXPECT_FALSE(InsideWorkTree("."));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(out.error.message(), "exec: \"gh\": executable file not found in $PATH");
  EXPECT_EQ(out.output, "");
}

// A work tree with every kind of change: README.md modified (unstaged),
// new.go added and old.txt removed (both staged), untracked.txt untracked.
class ChangedTree : public testing::Test {
 protected:
  void SetUp() override {
    repo_.Write("old.txt", "old\n");
    repo_.CommitAll("Add old file");
    repo_.Write("README.md", "# widgets\nmore\n");
    repo_.Write("new.go", "package main\n");
    ASSERT_TRUE(repo_.Git({"add", "new.go"}).ok());
    ASSERT_TRUE(repo_.Git({"rm", "-q", "old.txt"}).ok());
    repo_.Write("untracked.txt", "x\n");
  }
  // Expects success and returns standard output alone, so each case compares git's exact text,
  // trailing line feeds included.
  std::string out(const std::vector<std::string>& args) {
    Outcome o = Git(repo_.dir(), args, Output::kStdout);
    EXPECT_TRUE(o.ok()) << o.error.message() << o.errors;
    return o.output;
  }
  repotest::GitRepo repo_;
};

TEST_F(ChangedTree, LineForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : {
           // Without a revision only the unstaged README.md shows; against HEAD the staged new.go
           // and old.txt join it. HEAD~1..HEAD covers only the "Add old file" commit.
           Case{{"diff", "--name-only"}, "README.md\n"},
           Case{{"diff", "--name-only", "HEAD"}, "README.md\nnew.go\nold.txt\n"},
           Case{{"diff", "--name-status", "HEAD"}, "M\tREADME.md\nA\tnew.go\nD\told.txt\n"},
           Case{{"diff", "--name-only", "HEAD~1..HEAD"}, "old.txt\n"},
           Case{{"diff", "--name-status", "HEAD~1", "HEAD"}, "A\told.txt\n"},
           Case{{"status", "--porcelain"}, " M README.md\nA  new.go\nD  old.txt\n?? untracked.txt\n"},
           Case{{"log", "--pretty=format:%s|%an|%ae"},
                "Add old file|Test User|test@example.com\nInitial commit|Test User|test@example.com"},
           Case{{"log", "-1", "--pretty=format:%s"}, "Add old file"},
           Case{{"show", "HEAD:old.txt"}, "old\n"},
       }) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(out(c.args), c.want);
  }
  EXPECT_EQ(out({"log", "-1", "--pretty=format:%H"}), repo_.Rev());
}

TEST(Git, BranchAndCommitMessagesCallersMatch) {
  repotest::GitRepo repo;
  ASSERT_TRUE(Git(repo.dir(), {"checkout", "-b", "issue-1", "main"}).ok());
  // Callers recognise an existing branch by "already exists" in the combined output, with exit
  // status 128.
  Outcome again = Git(repo.dir(), {"checkout", "-b", "issue-1", "main"});
  EXPECT_EQ(again.error.message(), "exit status 128");
  EXPECT_TRUE(base::ContainsAny(again.output, {"already exists"})) << again.output;

  // With nothing staged, commit exits 1 and says "nothing to commit".
  Outcome clean = Git(repo.dir(), {"commit", "-m", "nothing here"});
  EXPECT_EQ(clean.error.message(), "exit status 1");
  EXPECT_TRUE(base::ContainsAny(clean.output, {"nothing to commit"})) << clean.output;

  repo.Write("a.txt", "a\n");
  ASSERT_TRUE(Git(repo.dir(), {"add", "a.txt"}).ok());
  ASSERT_TRUE(Git(repo.dir(), {"commit", "-m", "Add a\n\nCloses #1"}).ok());
  Outcome pushed = Git(repo.dir(), {"push", "-u", "origin", "issue-1"});
  ASSERT_TRUE(pushed.ok()) << pushed.output;
  // The multi-paragraph message reaches the remote with its blank line intact.
  EXPECT_EQ(repo.Bare({"log", "-1", "--format=%B", "issue-1"}).output, "Add a\n\nCloses #1\n\n");
  EXPECT_EQ(Git(repo.dir(), {"remote", "get-url", "origin"}, Output::kStdout).output,
            "https://github.com/acme/widgets.git\n");
}

class GhContract : public testing::Test {
 protected:
  // Each test points gh at the fake server through the temporary home and answers RepositoryInfo
  // for acme/widgets.
  void SetUp() override {
    github_.Export(home_.dir());
    github_.OnGraphQL("RepositoryInfo", repotest::RepositoryInfoReply("acme/widgets"));
  }
  config::testutil::TempHome home_;
  repotest::FakeGitHub github_;
};

TEST_F(GhContract, IssueViewJSONKeys) {
  github_.OnGraphQL("IssueByNumber", repotest::IssueReply("acme/widgets", {
                                                                              .number = 42,
                                                                              .title = "Crash on load",
                                                                              .body = "- [ ] fix it",
                                                                              .labels = {"bug", "p1"},
                                                                              .author = "alice",
                                                                              .assignees = {"bob"},
                                                                              .milestone = "v1",
                                                                          }));
  Outcome out = Gh("", {"issue", "view", "42", "--json",
                        "number,title,body,state,labels,author,url,assignees,milestone,createdAt,updatedAt", "--repo",
                        "acme/widgets"});
  ASSERT_TRUE(out.ok()) << out.output;
  const json issue = json::parse(out.output);
  std::vector<std::string> keys;
  for (const auto& [k, v] : issue.items()) keys.push_back(k);
  // The keys come out alphabetically because nlohmann::json objects are ordered by key, not by
  // gh's output order. The set matches the fields requested with --json exactly.
  EXPECT_EQ(keys, (std::vector<std::string>{"assignees", "author", "body", "createdAt", "labels", "milestone", "number",
                                            "state", "title", "updatedAt", "url"}));
  EXPECT_EQ(issue["number"], 42);
  EXPECT_EQ(issue["title"], "Crash on load");
  EXPECT_EQ(issue["body"], "- [ ] fix it");
  EXPECT_EQ(issue["state"], "OPEN");
  EXPECT_EQ(issue["labels"][1]["name"], "p1");
  EXPECT_EQ(issue["author"]["login"], "alice");
  EXPECT_EQ(issue["assignees"][0]["login"], "bob");
  EXPECT_EQ(issue["milestone"]["title"], "v1");
  EXPECT_EQ(issue["url"], "https://github.com/acme/widgets/issues/42");
  EXPECT_EQ(issue["createdAt"], "2026-01-02T03:04:05Z");
  ASSERT_EQ(github_.GraphQLRequests("IssueByNumber").size(), 1u);
  // gh splits "acme/widgets" into owner and repo variables for the query.
  EXPECT_EQ(github_.GraphQLRequests("IssueByNumber")[0].variables,
            json::parse(R"({"number": 42, "owner": "acme", "repo": "widgets"})"));
}

TEST_F(GhContract, APIHandsBackTheRESTAnswer) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Reading it back as int64 proves the
  // id passes through gh and the parser without rounding.
  const json comments = json::parse(R"([{"id": 9007199254740993, "user": {"login": "rev"}, "body": "nit",
      "path": "a.go", "line": 3, "state": "COMMENTED", "created_at": "2026-01-02T03:04:05Z"}])");
  github_.OnREST("GET", "/repos/acme/widgets/pulls/5/comments", fakemodel::JSONReply(comments));
  Outcome out = Gh("", {"api", "/repos/acme/widgets/pulls/5/comments"});
  ASSERT_TRUE(out.ok()) << out.output;
  EXPECT_EQ(json::parse(out.output), comments);
  EXPECT_EQ(json::parse(out.output)[0]["id"].get<int64_t>(), 9007199254740993);
}

TEST_F(GhContract, PRCreatePrintsTheAddressEndingInTheNumber) {
  repotest::GitRepo repo;
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "issue-7"}).ok());
  repo.Write("fix.go", "package fix\n");
  repo.CommitAll("Fix");
  ASSERT_TRUE(repo.Git({"push", "-u", "origin", "issue-7"}).ok());
  github_.OnGraphQL("PullRequestForBranch", repotest::NoPullRequestForBranchReply());
  github_.OnGraphQL("PullRequestCreate", repotest::PullRequestCreateReply("acme/widgets", 17));

  Outcome out = Gh(repo.dir(), {"pr", "create", "--title", "Fix crash", "--body", "Closes #7", "--base", "main",
                                "--repo", "acme/widgets"});
  ASSERT_TRUE(out.ok()) << out.output;
  // The output is nothing but the new pull request's address, whose last segment is the number 17.
  EXPECT_EQ(out.output, "https://github.com/acme/widgets/pull/17\n");
  auto created = github_.GraphQLRequests("PullRequestCreate");
  ASSERT_EQ(created.size(), 1u);
  const json& input = created[0].variables["input"];
  // The head branch comes from the checked-out issue-7; the base and text come from the flags.
  EXPECT_EQ(input["headRefName"], "issue-7");
  EXPECT_EQ(input["baseRefName"], "main");
  EXPECT_EQ(input["title"], "Fix crash");
  EXPECT_EQ(input["body"], "Closes #7");
}

// Without a terminal each check is "name<TAB>state<TAB>elapsed<TAB>url": the
// state is the second field, and any failed or pending check makes the
// command fail.
TEST_F(GhContract, PRChecksLineFormAndExitStatus) {
  struct Case {
    std::vector<CheckRunFixture> checks;
    std::string want;
    bool ok;
  };
  for (const Case& c : {
           // The failed check is listed before the passing one, a pending check shows "0" elapsed,
           // and a missing details URL leaves an empty last field.
           Case{{{.name = "build"}}, "build\tpass\t1m30s\t\n", true},
           Case{{{.name = "build"}, {.name = "lint", .conclusion = "FAILURE", .details_url = "https://ci/1"}},
                "lint\tfail\t1m30s\thttps://ci/1\nbuild\tpass\t1m30s\t\n",
                false},
           Case{{{.name = "e2e", .status = "IN_PROGRESS", .conclusion = ""}}, "e2e\tpending\t0\t\n", false},
       }) {
    SCOPED_TRACE(c.want);
    // A fresh fake per case, so the replies of one case cannot answer the next.
    repotest::FakeGitHub github;
    github.Export(home_.dir());
    github.OnGraphQL("RepositoryInfo", repotest::RepositoryInfoReply("acme/widgets"));
    github.OnGraphQL("PullRequestByNumber", repotest::PullRequestByNumberReply(3, "issue-7"));
    github.OnGraphQL("PullRequestStatusChecks", repotest::StatusChecksReply(c.checks));
    Outcome out = Gh("", {"pr", "checks", "3", "--repo", "acme/widgets"}, Output::kStdout);
    EXPECT_EQ(out.output, c.want);
    EXPECT_EQ(out.ok(), c.ok) << out.error.message();
    if (!c.ok) {
      // Failed and pending checks both give exit status 1, so callers must read the state field to
      // tell them apart.
      EXPECT_EQ(out.error.message(), "exit status 1");
    }
  }
}

TEST_F(GhContract, RunViewLogNeedsARunID) {
  Outcome out = Gh("", {"run", "view", "--repo", "acme/widgets", "--log"});
  EXPECT_EQ(out.error.message(), "exit status 1");
  EXPECT_TRUE(out.output.starts_with("run or job ID required when not running interactively\n")) << out.output;
  // With no terminal, gh refuses before contacting the server, so the fake records no request.
  EXPECT_TRUE(github_.Requests().empty());
}

}  // namespace
}  // namespace tarnvik::gittool
