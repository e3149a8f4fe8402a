// What a repository is in the middle of and where a branch starts, read
// from real repositories.

#include "internal/gittool/state.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/gittool/gittool.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::gittool {
namespace {

namespace fs = std::filesystem;

// f.txt changed one way on main and another on "other"; on main.
void diverge(const repotest::GitRepo& repo) {
  repo.Write("f.txt", "base\n");
  repo.CommitAll("base");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
  repo.Write("f.txt", "theirs\n");
  repo.CommitAll("theirs");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  repo.Write("f.txt", "ours\n");
  repo.CommitAll("ours");
}

std::string refusal(std::string_view dir) {
  auto r = RefuseMidOperation(dir);
  return r ? "" : r.error().message();
}

TEST(RefuseMidOperation, NamesWhatIsInProgressFromAnyDirectory) {
  repotest::GitRepo repo;
  diverge(repo);
  repo.Write("sub/keep.txt", "k\n");
  repo.CommitAll("sub");
  EXPECT_EQ(refusal(repo.dir()), "");
  ASSERT_FALSE(repo.Git({"merge", "-q", "other"}).ok());
  const std::string want =
      "a merge is in progress (MERGE_HEAD exists); the index holds unmerged paths: f.txt (finish it or abort it first)";
  EXPECT_EQ(refusal(repo.dir()), want);
  // From a subdirectory the top's unmerged paths still count.
  EXPECT_EQ(refusal(repo.dir() + "/sub"), want);
  ASSERT_TRUE(repo.Git({"merge", "--abort"}).ok());
  EXPECT_EQ(refusal(repo.dir()), "");

  // A linked work tree is asked about its own state, not the main one's.
  const std::string linked = repo.dir() + "-linked";
  ASSERT_TRUE(repo.Git({"worktree", "add", "-q", "-b", "side", linked, "main"}).ok());
  ASSERT_FALSE(Git(linked, {"merge", "-q", "other"}).ok());
  EXPECT_EQ(refusal(repo.dir()), "");
  EXPECT_EQ(refusal(linked), want);
  ASSERT_TRUE(Git(linked, {"merge", "--abort"}).ok());
  ASSERT_TRUE(repo.Git({"worktree", "remove", "--force", linked}).ok());

  // Outside any repository there is nothing for git to say.
  EXPECT_EQ(refusal(fs::temp_directory_path().string()), "");
}

TEST(DefaultStartPoint, OriginsHeadElseTheCurrentBranchElseHead) {
  repotest::GitRepo repo;
  StartPoint p = DefaultStartPoint(repo.dir());
  EXPECT_EQ(p.ref, "main");
  EXPECT_EQ(p.why, "the current branch");

  // origin/HEAD naming a branch that was never fetched counts for nothing.
  ASSERT_TRUE(repo.Git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"}).ok());
  EXPECT_EQ(DefaultStartPoint(repo.dir()).ref, "main");
  ASSERT_TRUE(repo.Git({"update-ref", "refs/remotes/origin/trunk", "HEAD"}).ok());
  p = DefaultStartPoint(repo.dir());
  EXPECT_EQ(p.ref, "origin/trunk");
  EXPECT_EQ(p.why, "origin's default branch");

  ASSERT_TRUE(repo.Git({"symbolic-ref", "--delete", "refs/remotes/origin/HEAD"}).ok());
  ASSERT_TRUE(repo.Git({"checkout", "-q", "--detach"}).ok());
  p = DefaultStartPoint(repo.dir());
  EXPECT_EQ(p.ref, "HEAD");
  EXPECT_EQ(p.why, "the checked-out commit");
}

}  // namespace
}  // namespace tarnvik::gittool
