// The checks of a commit on a Go module whose TestAdd fails, with the real
// runners: what each check reports, in order, and where the run ends.

#include "internal/recovery/commit.hpp"

#include <gtest/gtest.h>

#include "internal/validation/project_testing.hpp"

namespace tarnvik::recovery {
namespace {

// Records each call as text in order and keeps a copy of each Ran report, so a test can compare
// the sequence of events and the findings.
struct Recorded : CheckProgress {
  std::vector<std::string> events;
  std::vector<CheckReport> reports;
  void Started(Check check) override { events.push_back("started " + name(check)); }
  void Ran(const CheckReport& r) override {
    events.push_back("ran " + name(r.check));
    reports.push_back(r);
  }
  void Fixed(const CheckReport& r) override { events.push_back("fixed " + name(r.check)); }
  static std::string name(Check check) {
    switch (check) {
      case Check::kBuild: return "build";
      case Check::kTests: return "tests";
      case Check::kLint: return "lint";
      case Check::kCoverage: return "coverage";
      case Check::kSecurity: return "security";
    }
    // Reached only for a value outside the enum's five members.
    return "?";
  }
};

class CommitChecksOnGo : public validation::testutil::Project {
 protected:
  // Add subtracts, so Add(2, 2) is 0 and TestAdd fails, while the build still passes.
  void SetUp() override {
    Project::SetUp();
    goModule();
    write("add.go", "package demo\n\nfunc Add(a, b int) int { return a - b }\n");
    write("add_test.go",
          "package demo\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n"
          "\tif Add(2, 2) != 4 {\n\t\tt.Fatal(\"Add(2, 2) is not 4\")\n\t}\n}\n");
  }
};

TEST_F(CommitChecksOnGo, FailedTestsWithoutAutoFixEndTheRun) {
  Recorded seen;
  // With autoFix off, the failed tests end the run, so neither lint nor security ever starts,
  // although security is on.
  auto r = ValidateCommit(dir, {.lint = false, .security = true, .autoFix = false}, seen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tests failed (use --auto-fix to attempt automatic fixes)");
  // There is no "fixed tests" event, because no fix loop runs without autoFix.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"started build", "ran build", "started tests", "ran tests"}));
  ASSERT_EQ(seen.reports.size(), 2u);
  EXPECT_EQ(seen.reports[0].finding, Finding::kPassed);
  EXPECT_EQ(seen.reports[1].finding, Finding::kFailed);
  EXPECT_FALSE(seen.reports[1].fixing);
  EXPECT_EQ(seen.reports[1].tests.Failed, 1);
}

TEST_F(CommitChecksOnGo, NothingRunsWhenEveryCheckIsOff) {
  Recorded seen;
  // Coverage and security are off by default, so every check is off and the progress gets no call.
  EXPECT_TRUE(ValidateCommit(dir, {.build = false, .tests = false, .lint = false}, seen));
  EXPECT_TRUE(seen.events.empty());
}

validation::LintResult lint(bool success, int64_t issues) {
  validation::LintResult r;
  r.Success = success;
  r.Issues = issues;
  return r;
}

// Clean needs both Success and zero Issues.
TEST(LintClean, OnlyASuccessWithoutIssues) {
  EXPECT_TRUE(LintClean(lint(true, 0)));
  EXPECT_FALSE(LintClean(lint(true, 1)));
  EXPECT_FALSE(LintClean(lint(false, 0)));
}

}  // namespace
}  // namespace tarnvik::recovery
