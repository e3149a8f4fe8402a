// The fix loops against the fake model server and the real runners on a Go
// module whose TestAdd fails.

#include "internal/recovery/recovery.hpp"

#include <gtest/gtest.h>

#include "internal/base/strings.hpp"
#include "internal/llm/chat_completion.hpp"
#include "internal/validation/project_testing.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::recovery {
namespace {

using fakemodel::FakeModelServer;

// Builds a TestResult with only Success and Output set, for cases that need no real test run;
// every other field keeps its default.
validation::TestResult testRun(bool success, std::string output) {
  validation::TestResult r;
  r.Success = success;
  r.Output = std::move(output);
  return r;
}

// Builds a LintResult from its four fields without running a linter, so the prompt and clean-run
// cases can be set up directly.
validation::LintResult lintRun(bool success, std::string output, int64_t issues, std::string tool) {
  validation::LintResult r;
  r.Success = success;
  r.Output = std::move(output);
  r.Issues = issues;
  r.Tool = std::move(tool);
  return r;
}

// Each test gets a Go module in dir whose TestAdd fails, plus a fresh fake model server whose
// answers are queued per path and whose requests are recorded for checking.
class FixLoop : public validation::testutil::Project {
 protected:
  void SetUp() override {
    Project::SetUp();
    // The API key is placed in the environment before any provider is built in fixer().
    setenv("FAKEKEYED_API_KEY", "k-test", 1);
    goModule();
    // Add subtracts, so Add(2, 2) is 0 and TestAdd fails on every run; no answer of the model is
    // ever applied, so it keeps failing.
    write("add.go", "package demo\n\nfunc Add(a, b int) int { return a - b }\n");
    write("add_test.go",
          "package demo\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n"
          "\tif Add(2, 2) != 4 {\n\t\tt.Fatal(\"Add(2, 2) is not 4\")\n\t}\n}\n");
  }
  // A new ErrorFixer for each call, talking to the fake server with model name "fixer-model" and
  // working in the project directory.
  ErrorFixer fixer() {
    return NewErrorFixer(
        std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "fakekeyed")),
        "fixer-model", dir);
  }
  FakeModelServer server;
};

// Two queued answers feed two attempts; both re-runs still fail, so the loop ends with the
// attempt-count error and keeps the second answer as FixApplied.
TEST_F(FixLoop, TestsThatKeepFailingUseEveryAttempt) {
  server.Enqueue("/chat/completions", fakemodel::ChatText("## Analysis\nfirst"));
  server.Enqueue("/chat/completions", fakemodel::ChatText("## Analysis\nsecond"));
  auto first = validation::NewTestExecutor(dir).RunTests();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_FALSE(first->Success);

  FixRun run = fixer().FixTestFailures(Context::Background(), *first, 2);
  EXPECT_EQ(run.error.message(), "could not fix test failures after 2 attempts");
  EXPECT_EQ(run.result.FixAttempts, 2);
  EXPECT_FALSE(run.result.Success);
  EXPECT_EQ(run.result.ErrorType, "test_failure");
  EXPECT_EQ(run.result.OriginalError, first->Output);
  EXPECT_EQ(run.result.FixApplied, "## Analysis\nsecond");
  EXPECT_EQ(run.result.FinalStatus, "Failed after 2 attempts");

  // Each request must carry exactly a system and a user message and no tools.
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    auto body = r.BodyJSON();
    EXPECT_EQ(body["model"], "fixer-model");
    ASSERT_EQ(body["messages"].size(), 2u) << body.dump();
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"], std::string(kTestFixSystemPrompt));
    EXPECT_FALSE(body.contains("tools"));
    const std::string prompt = body["messages"][1]["content"];
    // Real go test output yields the failures ["--- FAIL: TestAdd (…)", "Test failed: TestAdd"]:
    // matching lines come before the names, so the FAIL line is item 1 and the name is item 2; a
    // bare "FAIL" line has no colon and is not picked.
    EXPECT_EQ(prompt.rfind("Fix these test failures:\n\n1. --- FAIL: TestAdd (", 0), 0u) << prompt;
    EXPECT_NE(prompt.find("2. Test failed: TestAdd"), std::string::npos) << prompt;
    EXPECT_TRUE(prompt.ends_with("```\n\nProvide exact code changes to fix these test failures."));
  }
}

// A passing run returns success with zero attempts. Output with no "FAIL:", "Error:" or "---
// FAIL:" fails before any request, so the server sees nothing across both calls.
TEST_F(FixLoop, NoRequestWithoutAFailureToShow) {
  const validation::TestResult passing = testRun(true, "ok");
  FixRun ok = fixer().FixTestFailures(Context::Background(), passing, 2);
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(ok.result.Success);
  EXPECT_EQ(ok.result.FixAttempts, 0);
  EXPECT_EQ(ok.result.FinalStatus, "No fixes needed - tests passing");

  const validation::TestResult unreadable = testRun(false, "panic somewhere\nexit status 2");
  FixRun none = fixer().FixTestFailures(Context::Background(), unreadable, 2);
  EXPECT_EQ(none.error.message(), "could not extract test failures from output");
  EXPECT_EQ(none.result.FixAttempts, 0);
  EXPECT_TRUE(server.Requests().empty());
}

// A 500 from the server ends the loop on its first call; FixAttempts is already 1 because an
// attempt counts once begun, and no answer is kept.
TEST_F(FixLoop, ModelFailureEndsTheLoop) {
  server.Enqueue("/chat/completions", fakemodel::APIError("boom", "", 500));
  const validation::TestResult failed = testRun(false, "--- FAIL: TestAdd (0.00s)\nFAIL\n");
  FixRun run = fixer().FixTestFailures(Context::Background(), failed, 2);
  EXPECT_EQ(run.error.message().rfind("LLM request failed: ", 0), 0u) << run.error.message();
  EXPECT_EQ(run.result.FixAttempts, 1);
  EXPECT_EQ(run.result.FixApplied, "");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(FixLoop, LintLoopOverGoVet) {
  // Printf with %d and a string argument is something go vet reports, so the real linter run
  // fails.
  write("vet.go", "package demo\n\nimport \"fmt\"\n\nfunc Show() { fmt.Printf(\"%d\\n\", \"text\") }\n");
  auto linted = validation::NewLinterExecutor(dir).RunLinters();
  ASSERT_TRUE(linted.has_value()) << linted.error().message();
  server.Enqueue("/chat/completions", fakemodel::ChatText("use %s"));
  FixRun run = fixer().FixLintIssues(Context::Background(), *linted, 1);
  EXPECT_EQ(run.error.message(), "could not fix lint issues after 1 attempts");
  EXPECT_EQ(run.result.ErrorType, "lint_issues");
  EXPECT_EQ(run.result.FixAttempts, 1);
  EXPECT_EQ(run.result.FixApplied, "use %s");
  EXPECT_NE(run.result.OriginalError.find("go vet: "), std::string::npos) << run.result.OriginalError;
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  auto body = requests[0].BodyJSON();
  EXPECT_EQ(body["messages"][0]["content"], std::string(kLintFixSystemPrompt));
  const std::string prompt = body["messages"][1]["content"];
  EXPECT_EQ(prompt.rfind("Fix these linting issues:\n\n## go vet (", 0), 0u) << prompt;

  // A single passing linter means no request, so the server's count stays at the one request from
  // the first loop.
  FixRun clean = fixer().FixLintIssues(Context::Background(), {lintRun(true, "", 0, "go vet")}, 2);
  EXPECT_TRUE(clean.result.Success);
  EXPECT_EQ(clean.result.FinalStatus, "No fixes needed - all linters passing");
  EXPECT_EQ(server.Requests().size(), 1u);
}

// One request whose user message is the prompt verbatim; errorText never reaches the model and
// only comes back as OriginalError.
TEST_F(FixLoop, GenericAnalysis) {
  server.Enqueue("/chat/completions", fakemodel::ChatText("## Analysis\nmissing import"));
  FixRun run = fixer().FixGenericError(Context::Background(), "Why?", "the error text");
  EXPECT_FALSE(run.error);
  EXPECT_TRUE(run.result.Success);
  EXPECT_EQ(run.result.ErrorType, "generic_error");
  EXPECT_EQ(run.result.OriginalError, "the error text");
  EXPECT_EQ(run.result.FixAttempts, 1);
  EXPECT_EQ(run.result.FixApplied, "## Analysis\nmissing import");
  EXPECT_EQ(run.result.FinalStatus, "Fix analysis provided");
  auto body = server.Requests().at(0).BodyJSON();
  EXPECT_EQ(body["messages"][0]["content"], std::string(kAnalysisSystemPrompt));
  EXPECT_EQ(body["messages"][1]["content"], "Why?");
}

// "stem1\n…stemN" with no trailing newline, e.g. numbered(3, "x") is "x1\nx2\nx3".
std::string numbered(int n, std::string_view stem) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(stem) + std::to_string(i) + (i < n ? "\n" : "");
  return out;
}

// Seven failures show five and then "...and 2 more failures" (7 − 5); 120 output lines keep
// line1..line50 and then "... (70 more lines)" (120 − 50).
TEST(Prompts, Cuts) {
  std::vector<std::string> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back("f" + std::to_string(i));
  const std::string p = buildTestFixPrompt(seven, "out");
  EXPECT_EQ(p,
            "Fix these test failures:\n\n1. f1\n2. f2\n3. f3\n4. f4\n5. f5\n\n...and 2 more failures"
            "\nFull test output:\n```\nout\n```\n\nProvide exact code changes to fix these test failures.");

  const std::string long_out = numbered(120, "line");
  const std::string q = buildTestFixPrompt({"x"}, long_out);
  EXPECT_NE(q.find("line50\n... (70 more lines)\n```"), std::string::npos) << q;
  EXPECT_EQ(q.find("line51"), std::string::npos);

  // The two trailing blank lines are not shown, the expected section still ends with
  // "...(truncated)", and the passing "other" linter gets no section.
  const validation::LintResult twenty = lintRun(false, numbered(20, "issue") + "\n\n", 20, "go vet");
  const validation::LintResult fine = lintRun(true, "ok", 0, "other");
  EXPECT_EQ(buildLintFixPrompt({twenty, fine}),
            "Fix these linting issues:\n\n## go vet (20 issues)\n" + numbered(20, "issue") +
                "\n...(truncated)\n\nProvide exact code changes to fix these issues.");
}

// Indented lines are trimmed, "=== RUN" and "ok" are skipped, and names taken from "--- FAIL:"
// keep subtest paths such as TestB/sub without the duration.
TEST(Failures, LinesThenTestNames) {
  EXPECT_EQ(extractTestFailures(
                "=== RUN TestA\n    --- FAIL: TestA (0.00s)\n  x.go:3: Error: bad\nok\n--- FAIL: TestB/sub (0.1s)"),
            (std::vector<std::string>{"--- FAIL: TestA (0.00s)", "x.go:3: Error: bad", "--- FAIL: TestB/sub (0.1s)",
                                      "Test failed: TestA", "Test failed: TestB/sub"}));
  // Matching is case-sensitive: lower-case "fail:" and "error:" yield nothing.
  EXPECT_TRUE(extractTestFailures("fail: lower case\nerror: too").empty());
}

}  // namespace
}  // namespace tarnvik::recovery
