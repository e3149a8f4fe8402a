#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/config/home_testing.hpp"
#include "internal/gittool/gittool.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::repotest {
namespace {

using nlohmann::json;

TEST(GitRepo, OriginShowsTheHostButPushesToTheBareRepository) {
  GitRepo repo;
  EXPECT_EQ(repo.Git({"remote", "get-url", "origin"}).output, "https://github.com/acme/widgets.git\n");
  EXPECT_EQ(repo.Git({"log", "--format=%s %an <%ae>"}).output, "Initial commit Test User <test@example.com>\n");
  EXPECT_EQ(repo.Git({"branch", "--show-current"}).output, "main\n");

  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "issue-7"}).ok());
  repo.Write("src/a.go", "package a\n");
  repo.CommitAll("add a");
  gittool::Outcome pushed = repo.Git({"push", "-u", "origin", "issue-7"});
  ASSERT_TRUE(pushed.ok()) << pushed.output;
  // The bare branch pointing at the work tree's HEAD shows the push went through the pushInsteadOf
  // rewrite.
  EXPECT_EQ(repo.Bare({"rev-parse", "issue-7"}).output, repo.Rev() + "\n");
  EXPECT_EQ(repo.Read("src/a.go"), "package a\n");

  // Only the push address is rewritten: a fetch would leave the machine.
  gittool::Outcome fetched = repo.Git({"fetch", "origin"});
  EXPECT_FALSE(fetched.ok());
  // "not allowed" is git's refusal under protocol.https.allow=never.
  EXPECT_NE(fetched.output.find("not allowed"), std::string::npos) << fetched.output;
}

TEST(GitRepo, GivenDirectoryStaysAfterwards) {
  config::testutil::TempHome home;
  const std::string dir = home.dir() + "/project";
  {
    // An ssh-style origin is shown exactly as given.
    GitRepo repo({.dir = dir, .origin = "git@github.com:o/r.git"});
    EXPECT_EQ(repo.Git({"remote", "get-url", "origin"}).output, "git@github.com:o/r.git\n");
  }
  // own_dir_ is false for a given directory, so the destructor leaves the repository in place.
  EXPECT_TRUE(std::filesystem::exists(dir + "/.git"));
}

class FakeGitHubTest : public testing::Test {
 protected:
  // home_ is declared before github_, so it is built first and is ready when SetUp exports the
  // fake into it.
  void SetUp() override { github_.Export(home_.dir()); }
  config::testutil::TempHome home_;
  FakeGitHub github_;
};

TEST_F(FakeGitHubTest, AnswersRESTByPathAndRecordsTheRequest) {
  github_.OnREST("GET", "/repos/acme/widgets/pulls/3/comments", fakemodel::JSONReply(json::array({{{"id", 1}}})));
  gittool::Outcome out = gittool::Gh("", {"api", "/repos/acme/widgets/pulls/3/comments"}, gittool::Output::kStdout);
  ASSERT_TRUE(out.ok()) << out.error.message() << out.errors;
  EXPECT_EQ(json::parse(out.output), json::array({{{"id", 1}}}));

  auto reqs = github_.RESTRequests("GET", "/repos/acme/widgets/pulls/3/comments");
  ASSERT_EQ(reqs.size(), 1u);
  // The recorded HTTP path carries the "/api/v3" prefix, while RESTRequests matches by the API
  // path alone.
  EXPECT_EQ(reqs[0].http.path, "/api/v3/repos/acme/widgets/pulls/3/comments");
  EXPECT_EQ(reqs[0].http.Header("Authorization"), "token test-token");

  // An unscripted REST path answers 404, which gh reports and turns into exit status 1.
  gittool::Outcome missing = gittool::Gh("", {"api", "/repos/acme/widgets/nothing"});
  EXPECT_EQ(missing.error.message(), "exit status 1");
  EXPECT_NE(missing.output.find("Not Found (HTTP 404)"), std::string::npos) << missing.output;
}

TEST_F(FakeGitHubTest, AnswersGraphQLByOperationAndKeepsTheLastReply) {
  ASSERT_TRUE(github_.LoadScript(json::parse(R"({"graphql": {"Probe": [
      {"json": {"data": {"n": 1}}}, {"json": {"data": {"n": 2}}}]}})")));
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    gittool::Outcome out =
        gittool::Gh("", {"api", "graphql", "-f", "query=query Probe { n }"}, gittool::Output::kStdout);
    ASSERT_TRUE(out.ok()) << out.errors;
    seen.push_back(json::parse(out.output)["data"]["n"].get<int>());
  }
  // After the queue runs out, the last reply keeps answering, so the third call sees 2 again.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(github_.GraphQLRequests("Probe").size(), 3u);

  gittool::Outcome unscripted =
      gittool::Gh("", {"api", "graphql", "-f", "query=fragment f on X { a } mutation Other { x }"});
  EXPECT_FALSE(unscripted.ok());
  EXPECT_NE(unscripted.output.find("no reply scripted for operation \"Other\""), std::string::npos)
      << unscripted.output;
}

TEST_F(FakeGitHubTest, RefusesAnotherToken) {
  ::setenv("GH_ENTERPRISE_TOKEN", "wrong", 1);
  gittool::Outcome out = gittool::Gh("", {"api", "/user"});
  EXPECT_FALSE(out.ok());
  EXPECT_NE(out.output.find("HTTP 401"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace tarnvik::repotest
