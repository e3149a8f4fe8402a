// The runners against tools that print far more than is kept of them: what
// they count is counted over the whole output, and what they keep is its
// start and its end.

#include "internal/proc/capture.hpp"
#include "internal/validation/project_testing.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::validation {
namespace {

using LongOutput = testutil::Project;

// Some MB of filler on standard output, with the line `marker` after every
// `every`-th one (its number appended), and `tail` printed last; each stream
// is well past the part of it that is kept.
std::string flood(const std::string& marker, int every, const std::string& tail = "") {
  return "awk 'BEGIN { for (i = 1; i <= 40000; i++) { print \"    output of the tool that goes on and on, line \" i; "
         "if (i % " +
         std::to_string(every) + " == 0) print \"" + marker + " \" i } }'\n" + tail;
}

// Nothing but its start, its end and the note between them.
void expectBounded(const std::string& output, size_t texts) {
  EXPECT_LT(output.size(), texts * (proc::kKeptToolOutput + 256));
  EXPECT_NE(output.find("bytes left out] ...\n"), std::string::npos);
}

TEST_F(LongOutput, TestCountsReadEveryLine) {
  goModule();
  // Markers all through standard output (most of them in the part let go)
  // and some on standard error.
  fakeScript("go", flood("--- PASS: TestP", 100) + flood("--- FAIL: TestF", 1000) + flood("--- SKIP: TestS", 5000) +
                       "echo '--- FAIL: TestErr (0.00s)' >&2\nexit 1\n");
  auto r = NewTestExecutor(dir).RunTests();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Passed, 400);
  EXPECT_EQ(r->Failed, 41);
  EXPECT_EQ(r->Skipped, 8);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->ErrorMessage, "exit status 1");
  expectBounded(r->Output, 1);
  EXPECT_TRUE(r->Output.ends_with("--- SKIP: TestS 40000\n--- FAIL: TestErr (0.00s)\n")) << r->Output.substr(0, 200);
}

TEST_F(LongOutput, StandardErrorsSummaryComesAfterStandardOutputs) {
  // pytest's summary on standard error is read as the later one, though it
  // was printed first.
  write("requirements.txt", "");
  fakeScript("pytest", "echo '2 passed, 1 failed in 0.10s' >&2\nsleep 0.1\n" + flood("", 40000, "echo '7 passed'\n"));
  auto r = NewTestExecutor(dir).RunTests();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Passed, 2);
  EXPECT_EQ(r->Failed, 1);
  EXPECT_TRUE(r->Success);
}

TEST_F(LongOutput, LintCountsReadEveryLine) {
  goModule();
  fakeScript("golangci-lint", flood("a.go:1: error: unused", 100) + flood("a.go:2: warning: long", 250) + "exit 1\n");
  auto results = NewLinterExecutor(dir).RunLinters();
  ASSERT_TRUE(results.has_value()) << results.error().message();
  ASSERT_FALSE(results->empty());
  const LintResult& r = results->front();
  EXPECT_EQ(r.Tool, "golangci-lint");
  EXPECT_EQ(r.Errors, 400);
  EXPECT_EQ(r.Warnings, 160);
  EXPECT_EQ(r.Issues, 560);
  expectBounded(r.Output, 1);
}

TEST_F(LongOutput, ScanCountsEveryFindingAndTellsTheFirstLine) {
  goModule();
  struct Case {
    std::string name, script;
    int64_t vulnerabilities;
    std::string message;
  };
  for (const Case& c : {
           Case{"findings", flood("GO-2023-1 vulnerability in a/b c", 1000) + "exit 3\n", 40, ""},
           Case{"none", "printf '\\n  \\n  no network here  \\n'\n" + flood("retrying", 1000) + "exit 1\n", 0,
                "govulncheck: exit status 1: no network here"},
       }) {
    SCOPED_TRACE(c.name);
    fakeScript("govulncheck", c.script);
    const SecurityResult r = NewSecurityScanner(dir).RunScan();
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Vulnerabilities, c.vulnerabilities);
    EXPECT_EQ(r.ErrorMessage, c.message);
    expectBounded(r.Output, 1);
  }
}

TEST_F(LongOutput, CoverageTotalAfterALongSummary) {
  goModule();
  fakeScript("go",
             "case \"$1\" in\n"
             "test) for a in \"$@\"; do case \"$a\" in -coverprofile=*) printf 'mode: set\\n' > \"${a#*=}\";; esac; "
             "done\n" +
                 flood("ok m", 1000) +
                 "exit 0;;\n"
                 "tool) " +
                 flood("m/a.go:3:\tA\t50.0%", 10, "printf 'total:\\t(statements)\\t42.5%%\\n'\n") + "exit 0;;\nesac\n");
  const CoverageRun run = NewCoverageExecutor(dir).RunCoverage(40);
  EXPECT_FALSE(run.error) << run.error.message();
  EXPECT_TRUE(run.result.Success);
  EXPECT_DOUBLE_EQ(run.result.Coverage, 42.5);
  expectBounded(run.result.Output, 2);
  EXPECT_TRUE(run.result.Output.ends_with("total:\t(statements)\t42.5%\n"));
}

}  // namespace
}  // namespace tarnvik::validation
