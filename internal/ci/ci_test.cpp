// The CI handler: check lines of both layouts, the real gh against the
// loopback GitHub fake, the failure excerpt and the analysis request.

#include "internal/ci/ci.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/config/home_testing.hpp"
#include "internal/llm/chat_completion.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::ci {
namespace {

using repotest::CheckRunFixture;

// Space-layout lines keep every word after the state, elapsed time included, in the name.
// Tab-layout lines give name, state and link by position, and an empty last column leaves URL
// empty. A single word or blank line is no check.
TEST(CheckLine, BothLayouts) {
  struct Case {
    std::string line;
    bool ok;
    std::string state, conclusion, name, url;
  };
  for (const Case& c : {
           Case{"fail  lint  1m2s", true, "fail", "failure", "lint 1m2s", ""},
           Case{"pass  test  30s", true, "pass", "success", "test 30s", ""},
           Case{"single", false, "", "", "", ""},
           Case{"   ", false, "", "", "", ""},
           Case{"skipping e2e", true, "skipping", "pending", "e2e", ""},
           Case{"pending e2e 0", true, "pending", "pending", "e2e 0", ""},
           Case{"ERROR build", true, "ERROR", "failure", "build", ""},
           Case{"lint\tfail\t1m2s\thttps://ci/runs/5/job/6", true, "fail", "failure", "lint",
                "https://ci/runs/5/job/6"},
           Case{"build and test\tpass\t30s\t", true, "pass", "success", "build and test", ""},
           Case{"e2e\tpending\t0\t", true, "pending", "pending", "e2e", ""},
       }) {
    SCOPED_TRACE(c.line);
    CIStatus s;
    ASSERT_EQ(parseCheckLine(c.line, s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Conclusion, c.conclusion);
    EXPECT_EQ(s.Name, c.name);
    EXPECT_EQ(s.URL, c.url);
  }
}

class Checks : public testing::Test {
 protected:
  // Exports the fake for gh under the temporary home and answers the repository and pull request
  // queries gh makes before it reads checks.
  void SetUp() override {
    github_.Export(home_.dir());
    github_.OnGraphQL("RepositoryInfo", repotest::RepositoryInfoReply("acme/widgets"));
    github_.OnGraphQL("PullRequestByNumber", repotest::PullRequestByNumberReply(3, "issue-7"));
  }
  // No provider, since these tests never reach a model, and an empty work directory.
  Handler handler() { return NewHandler("acme/widgets", "", nullptr, "m"); }
  config::testutil::TempHome home_;
  repotest::FakeGitHub github_;
};

// One passing and one failing check make gh exit 1, yet its lines are the result. Lint comes back
// first although the fixture lists build first, so the order is gh's.
TEST_F(Checks, OneFailureUnderExitStatusOne) {
  github_.OnGraphQL(
      "PullRequestStatusChecks",
      repotest::StatusChecksReply(
          {{.name = "build"},
           {.name = "lint", .conclusion = "FAILURE", .details_url = "https://ci/acme/widgets/actions/runs/99/job/1"}}));
  auto all = handler().CheckPRStatus(3);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "lint");
  EXPECT_EQ((*all)[1].Conclusion, "success");
  // Runs gh again and keeps only lint, whose FAILURE conclusion gh prints as the state "fail".
  auto failed = handler().GetFailedChecks(3);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].Name, "lint");
  EXPECT_EQ((*failed)[0].State, "fail");
}

// With no checks gh prints no table, so exit status 1 becomes the error, with gh's own text
// appended after "Output:".
TEST_F(Checks, NoChecksIsTheError) {
  github_.OnGraphQL("PullRequestStatusChecks", repotest::StatusChecksReply({}));
  auto all = handler().CheckPRStatus(3);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().message().starts_with("failed to check PR status: exit status 1\nOutput: "));
  EXPECT_NE(all.error().message().find("no checks reported"), std::string::npos) << all.error().message();
}

// Only a passing check means no run id, so `gh run view --log` runs without one, exits 1, and only
// that status is reported.
TEST_F(Checks, LogsWithoutARunIDFail) {
  github_.OnGraphQL("PullRequestStatusChecks", repotest::StatusChecksReply({{.name = "build"}}));
  auto log = handler().FetchCILogs(3);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "failed to fetch CI logs: exit status 1");
}

// Lines stem0 through stem(n-1), joined by newlines with none after the last.
std::string lines(int n, std::string_view stem) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(stem) + std::to_string(i) + (i + 1 < n ? "\n" : "");
  return out;
}

TEST(Excerpt, Cases) {
  Handler h = NewHandler("acme/widgets", "", nullptr, "m");
  // The match is the third line, so the excerpt runs l0 to l11 and the later error line is
  // ignored.
  std::string log = "l0\nl1\nsomething FAILED here\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12\nl13 error again";
  CIFailure f = h.ParseCIFailure(log);
  EXPECT_EQ(f.Error, "something FAILED here");
  EXPECT_TRUE(f.LogSnippet.starts_with("l0\n"));
  EXPECT_TRUE(f.LogSnippet.ends_with("\nl11"));
  EXPECT_EQ(f.FullLog, log);

  // A match on the last of 21 lines: the excerpt starts five lines earlier at ok15 and keeps the
  // line untrimmed, while Error is trimmed.
  f = h.ParseCIFailure(lines(20, "ok") + "\n  0 errors  ");
  EXPECT_EQ(f.Error, "0 errors");
  EXPECT_TRUE(f.LogSnippet.starts_with("ok15\n"));
  EXPECT_TRUE(f.LogSnippet.ends_with("\n  0 errors  "));

  // 80 unmatched lines keep the last 50, ok30 to ok79; 10 lines keep all.
  f = h.ParseCIFailure(lines(80, "ok"));
  EXPECT_EQ(f.Error, "Unknown CI failure");
  EXPECT_EQ(f.LogSnippet, lines(80, "ok").substr(lines(30, "ok").size() + 1));
  f = h.ParseCIFailure(lines(10, "ok"));
  EXPECT_EQ(f.LogSnippet, lines(10, "ok"));

  f = h.ParseCIFailure("No detailed logs available");
  EXPECT_EQ(f.Error, "Unknown CI failure");
  EXPECT_EQ(f.LogSnippet, "No detailed logs available");
  EXPECT_EQ(f.JobName, "");
  EXPECT_EQ(f.Step, "");

  // The last marked line wins, and a marker not at the line start leaves the whole trimmed line.
  f = h.ParseCIFailure("Job: build\n##[group]Set up\n##[group]Run tests \nstep Job: lint \n x ##[group]tail");
  EXPECT_EQ(f.Step, "x ##[group]tail");
  EXPECT_EQ(f.JobName, "step Job: lint");
  f = h.ParseCIFailure("Job: build\n##[group]Run tests\n");
  EXPECT_EQ(f.Step, "Run tests");
  EXPECT_EQ(f.JobName, "build");
}

TEST(Excerpt, RealRunViewLog) {
  // What `gh run view ID --log` prints: job, step and the line, tab-separated.
  const std::string log =
      "test\tSet up job\t2026-01-02T03:04:05.0000000Z Current runner version: '2.311.0'\n"
      "test\tRun go test\t2026-01-02T03:04:06.0000000Z ##[group]Run go test ./...\n"
      "test\tRun go test\t2026-01-02T03:04:07.0000000Z --- FAIL: TestAdd (0.00s)\n"
      "test\tRun go test\t2026-01-02T03:04:07.1000000Z     add_test.go:7: Add(2, 2) is not 4\n"
      "test\tRun go test\t2026-01-02T03:04:07.2000000Z ##[error]Process completed with exit code 1.\n";
  CIFailure f = NewHandler("acme/widgets", "", nullptr, "m").ParseCIFailure(log);
  EXPECT_EQ(f.Error, "test\tRun go test\t2026-01-02T03:04:07.0000000Z --- FAIL: TestAdd (0.00s)");
  EXPECT_EQ(f.Step, "test\tRun go test\t2026-01-02T03:04:06.0000000Z ##[group]Run go test ./...");
  EXPECT_EQ(f.LogSnippet, log);
}

TEST(Analysis, PromptAndResult) {
  // A loopback model server answers the chat-completion call the fixer makes.
  fakemodel::FakeModelServer server;
  setenv("FAKEKEYED_API_KEY", "k-test", 1);
  server.Enqueue("/chat/completions", fakemodel::ChatText("## Analysis\nTestAdd"));
  auto provider = std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "fakekeyed"));
  Handler h = NewHandler("acme/widgets", "", provider, "ci-model");
  CIFailure f{.JobName = "test", .Step = "Run tests", .Error = "--- FAIL: TestAdd", .LogSnippet = "snippet"};
  // Success, the snippet as original error and the model's text as FixApplied all come from the
  // fixer's result.
  auto r = h.AnalyzeFailure(f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->OriginalError, "snippet");
  EXPECT_EQ(r->FixApplied, "## Analysis\nTestAdd");
  EXPECT_EQ(r->FinalStatus, "Fix analysis provided");
  auto body = server.Requests().at(0).BodyJSON();
  EXPECT_EQ(body["model"], "ci-model");
  // The analysis prompt is the second message; its filled head and fixed tail are both pinned.
  const std::string prompt = body["messages"][1]["content"];
  EXPECT_TRUE(
      prompt.starts_with("CI/CD Failure Analysis:\n\nJob: test\nStep: Run tests\nError: --- FAIL: TestAdd\n\n"
                         "Log snippet:\nsnippet\n\nPlease analyze the failure"))
      << prompt;
  EXPECT_TRUE(prompt.ends_with("- Environment issues"));

  // A server error comes back wrapped by the provider call and then by AnalyzeFailure.
  server.Enqueue("/chat/completions", fakemodel::APIError("down", "", 500));
  auto bad = h.AnalyzeFailure(f);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to analyze failure: LLM request failed: "));
}

}  // namespace
}  // namespace tarnvik::ci
