#include <random>

#include "internal/validation/project_test.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::validation {
namespace {

using testing::sample;
using Parser = void (TestResult::*)(std::string_view);

struct Counts {
  int64_t passed = 0, failed = 0, skipped = 0;
};

Counts parse(Parser p, std::string_view text) {
  TestResult r;
  (r.*p)(text);
  return Counts{r.Passed, r.Failed, r.Skipped};
}

TEST(TestParsers, RealToolOutput) {
  struct Case {
    std::string sample;
    Parser parser;
    Counts want;
  };
  const std::vector<Case> cases = {
      // "Tests:       1 failed, 1 skipped, 2 passed, 4 total"
      {"jest.txt", &TestResult::parseJestOutput, {2, 1, 1}},
      // "==== 1 failed, 2 passed, 1 skipped in 0.03s ===="
      {"pytest.txt", &TestResult::parsePytestOutput, {2, 1, 1}},
      // "=== 1 failed in 0.02s ===" holds no " passed"
      {"pytest_failed_only.txt", &TestResult::parsePytestOutput, {0, 0, 0}},
      // "3 tests, 1 failure, 1 skipped"
      {"exunit.txt", &TestResult::parseElixirOutput, {2, 1, 0}},
      // "3 examples, 1 failure, 1 pending"
      {"rspec.txt", &TestResult::parseRSpecOutput, {2, 1, 0}},
      // rake with minitest: "2 runs, 2 assertions, 1 failures, ..."
      {"minitest.txt", &TestResult::parseRSpecOutput, {0, 0, 0}},
      // one package that does not compile, one with two subtests and a skip
      {"gotest.txt", &TestResult::parseGoOutput, {3, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const Counts got = parse(c.parser, sample(c.sample));
    EXPECT_EQ(got.passed, c.want.passed);
    EXPECT_EQ(got.failed, c.want.failed);
    EXPECT_EQ(got.skipped, c.want.skipped);
  }
}

TEST(TestParsers, SummaryLines) {
  struct Case {
    std::string_view text;
    Parser parser;
    Counts want;
  };
  const std::vector<Case> cases = {
      {"Tests: 1 failed, 1 skipped, 3 passed, 5 total", &TestResult::parseJestOutput, {3, 1, 1}},
      {"Tests:       2 passed, 2 total", &TestResult::parseJestOutput, {2, 0, 0}},
      {"Tests: 3 skipped", &TestResult::parseJestOutput, {0, 0, 3}},
      // The last line that gives a count wins; counts are not added.
      {"Tests: 1 passed, 1 total\nTests: 4 passed, 4 total", &TestResult::parseJestOutput, {4, 0, 0}},
      {"Tests: 2 passed, 2 total\nTests: many passed, 9 total", &TestResult::parseJestOutput, {2, 0, 0}},
      {"2 passed 1 failed", &TestResult::parseJestOutput, {0, 0, 0}},
      {"2 passed, 1 skipped in 0.10s", &TestResult::parsePytestOutput, {2, 0, 1}},
      {"1 failed, 2 passed in 0.12s", &TestResult::parsePytestOutput, {2, 1, 0}},
      {"3 failed in 0.10s", &TestResult::parsePytestOutput, {0, 0, 0}},
      // The number is scanned up to the first character that is not a digit.
      {"== 2x passed, +3 failed, -1 skipped ==", &TestResult::parsePytestOutput, {2, 3, -1}},
      {" passed 7", &TestResult::parsePytestOutput, {0, 0, 0}},
      {"99999999999999999999 passed", &TestResult::parsePytestOutput, {0, 0, 0}},
      {"5 tests, 1 failure", &TestResult::parseElixirOutput, {4, 1, 0}},
      {"1 test, 0 failures", &TestResult::parseElixirOutput, {0, 0, 0}},
      {"2 doctests, 6 tests, 2 failures", &TestResult::parseElixirOutput, {4, 2, 0}},
      {"10 examples, 2 failures, 1 pending", &TestResult::parseRSpecOutput, {8, 2, 0}},
      {"1 example, 0 failures", &TestResult::parseRSpecOutput, {0, 0, 0}},
      {"--- PASS: A (0.00s)\n--- FAIL: B (0.00s)\n    --- FAIL: B/x (0.00s)\nFAIL\nPASS",
       &TestResult::parseGoOutput,
       {1, 2, 0}},
      {"?   \texample.com/demo\t[no test files]\n", &TestResult::parseGoOutput, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Counts got = parse(c.parser, c.text);
    EXPECT_EQ(got.passed, c.want.passed);
    EXPECT_EQ(got.failed, c.want.failed);
    EXPECT_EQ(got.skipped, c.want.skipped);
  }
}

TEST(TestParsers, GoSuccessFollowsTheExitStatus) {
  // A package that does not compile beside one that passes: go test exits
  // non-zero, and that stands although the output holds PASS.
  TestResult failed;
  failed.ErrorMessage = "exit status 2";
  failed.parseGoOutput(sample("gotest.txt"));
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.ErrorMessage, "exit status 2");

  TestResult passed;
  passed.Success = true;
  passed.parseGoOutput("?   \texample.com/demo\t[no test files]\n");
  EXPECT_TRUE(passed.Success);
}

TEST(ParseIssues, RealLinterOutput) {
  struct Case {
    std::string sample;
    int64_t errors, warnings;
  };
  const std::vector<Case> cases = {
      // two error lines, two warning lines, "✖ 4 problems (2 errors, 2 warnings)"
      // and "0 errors and 2 warnings potentially fixable"
      {"eslint.txt", 4, 2},
      // the finding and "Found 1 error in 1 file"
      {"mypy.txt", 2, 0},
      {"flake8.txt", 0, 0},
      {"black.txt", 0, 0},
      {"prettier.txt", 0, 0},
      {"rubocop.txt", 0, 0},
      {"govet.txt", 0, 0},
      {"golangci-lint.txt", 1, 0},
      {"golangci-lint_clean.txt", 0, 0},
      {"ruff.txt", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    const LintResult r = parseIssues(sample(c.sample));
    EXPECT_EQ(r.Errors, c.errors);
    EXPECT_EQ(r.Warnings, c.warnings);
    EXPECT_EQ(r.Issues, c.errors + c.warnings);
  }
}

TEST(ParseIssues, Lines) {
  struct Case {
    std::string_view text;
    int64_t errors, warnings;
  };
  const std::vector<Case> cases = {
      {"Error: cannot find module", 1, 0},
      {"ERROR in x.ts", 1, 0},
      {"a warning about an error", 1, 0},  // counted once, as an error
      {"Warning: deprecated\nwarning: unused", 0, 2},
      {"\u2717 build broke\n\u26a0 slow test\n\u26a0\ufe0f flaky", 1, 2},
      {"", 0, 0},
      // The reset: "0 issues" or "no issues" as words, in the text as it stands.
      {"warning: x\nno issues found", 0, 0},
      {"error: x\nFound 0 issues.", 0, 0},
      {"warning: x\nNo issues", 0, 1},
      {"error: x\n10 issues", 1, 0},
      {"error: x\npiano issues", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const LintResult r = parseIssues(c.text);
    EXPECT_EQ(r.Errors, c.errors);
    EXPECT_EQ(r.Warnings, c.warnings);
    EXPECT_EQ(r.Issues, c.errors + c.warnings);
  }
}

TEST(Parsers, BinaryAndHugeOutput) {
  std::mt19937 rng(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  noise += "\nTests: 9 passed, 9 total\n";
  noise.append(std::string(1 << 20, ' '));
  noise += std::string(1 << 16, '9') + " passed,";
  TestResult r;
  for (Parser p : {&TestResult::parseGoOutput, &TestResult::parseJestOutput, &TestResult::parsePytestOutput,
                   &TestResult::parseElixirOutput, &TestResult::parseRSpecOutput})
    (r.*p)(noise);
  const LintResult issues = parseIssues(noise);
  EXPECT_GE(issues.Issues, 0);
  TestResult jest;
  jest.parseJestOutput(noise);
  EXPECT_EQ(jest.Passed, 9);
}

}  // namespace
}  // namespace tarnvik::validation
