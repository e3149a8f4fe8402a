// The checks of a commit and the fix loops they run on the setup's default
// backend.

#include "internal/recovery/commit.hpp"

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/config/setup.hpp"
#include "internal/llm/primary.hpp"
#include "internal/recovery/recovery.hpp"

namespace tarnvik::recovery {
namespace {

// The fixer of the setup's default backend, taken as it is, also when empty
// or not configured.
Result<ErrorFixer> defaultFixer(const std::string& dir) {
  // The setup is loaded again on every call, so each fix attempt sees the current configuration. A
  // load error stops it before any provider is built.
  config::Loaded loaded = config::LoadSetup();
  if (loaded.error) return Fail(loaded.error);
  const std::string& name = loaded.setup.defaults.backend;
  // The name is not checked; whatever BackendNamed gives for it is what the provider and the model
  // choice use.
  const config::BackendConfig backend = loaded.setup.BackendNamed(name);
  return NewErrorFixer(llm::NewPrimaryProvider(name, backend), backend.GetModelForAgent("editor"), dir);
}

// The build step; an error ends the checks.
Result<void> checkBuild(const std::string& dir, CheckProgress& progress) {
  // Started comes before the runner, Ran after it, and Fixed after any fix loop, which is the
  // order CheckProgress promises.
  progress.Started(Check::kBuild);
  CheckReport report{.check = Check::kBuild};
  report.build = validation::NewBuildExecutor(dir).RunBuild();
  report.finding = report.build.Success ? Finding::kPassed : Finding::kFailed;
  progress.Ran(report);
  // Ran has already carried the failed build's report, so the caller can print it before the error
  // ends the run.
  if (report.finding == Finding::kFailed) return Failf("build failed");
  return Ok();
}

Result<void> checkTests(const std::string& dir, bool autoFix, CheckProgress& progress) {
  progress.Started(Check::kTests);
  CheckReport report{.check = Check::kTests};
  auto tests = validation::NewTestExecutor(dir).RunTests();
  // A runner that cannot run the tests is reported as kRunnerError but returns Ok, so lint,
  // coverage and security still run.
  if (!tests) {
    report.finding = Finding::kRunnerError;
    report.error = tests.error();
    progress.Ran(report);
    return Ok();
  }
  report.tests = std::move(*tests);
  report.finding = report.tests.Success ? Finding::kPassed : Finding::kFailed;
  // fixing is set before Ran, so the progress can announce that a fix loop follows.
  report.fixing = !report.tests.Success && autoFix;
  progress.Ran(report);
  if (report.finding == Finding::kPassed) return Ok();
  if (!autoFix) return Failf("tests failed (use --auto-fix to attempt automatic fixes)");
  // If the fix loop succeeds, the check returns Ok and the run goes on. The report sent earlier
  // still says kFailed; only fixError, passed to Fixed, tells the two outcomes apart.
  if (auto r = attemptTestFix(dir, report.tests); !r) report.fixError = r.error();
  progress.Fixed(report);
  if (report.fixError) return Failf("tests failed");
  return Ok();
}

Result<void> checkLinters(const std::string& dir, bool autoFix, CheckProgress& progress) {
  progress.Started(Check::kLint);
  CheckReport report{.check = Check::kLint};
  auto linters = validation::NewLinterExecutor(dir).RunLinters();
  if (!linters) {
    report.finding = Finding::kRunnerError;
    report.error = linters.error();
    progress.Ran(report);
    return Ok();
  }
  report.lint = std::move(*linters);
  bool clean = true;
  // Every linter must be clean; an empty list counts as clean because clean starts true.
  for (const validation::LintResult& r : report.lint) clean = clean && LintClean(r);
  report.finding = clean ? Finding::kPassed : Finding::kFailed;
  report.fixing = !clean && autoFix;
  progress.Ran(report);
  if (clean) return Ok();
  if (!autoFix) return Failf("linting issues found (use --auto-fix to attempt automatic fixes)");
  if (auto r = attemptLintFix(dir, report.lint); !r) report.fixError = r.error();
  progress.Fixed(report);
  if (report.fixError) return Failf("linting issues found");
  return Ok();
}

// Coverage never ends the checks.
void checkCoverage(const std::string& dir, double threshold, CheckProgress& progress) {
  progress.Started(Check::kCoverage);
  CheckReport report{.check = Check::kCoverage};
  report.coverage = validation::NewCoverageExecutor(dir).RunCoverage(threshold);
  // An error with a measurement above 0 means below the threshold: for example, 65 against 80
  // gives kBelow. An error with 0, including a real 0% measurement, gives kRunnerError. Either way
  // the run goes on.
  if (!report.coverage.error) report.finding = Finding::kPassed;
  else if (report.coverage.result.Coverage > 0) report.finding = Finding::kBelow;
  else report.finding = Finding::kRunnerError;
  // The coverage error is copied for every finding, so it is empty only when the run passed.
  report.error = report.coverage.error;
  progress.Ran(report);
}

Result<void> checkSecurity(const std::string& dir, CheckProgress& progress) {
  progress.Started(Check::kSecurity);
  CheckReport report{.check = Check::kSecurity};
  report.security = validation::NewSecurityScanner(dir).RunScan();
  const validation::SecurityResult& scan = report.security;
  // A scan that ran and failed has not shown the project clean: it fails
  // the validation as a failed build does.
  if (scan.Vulnerabilities > 0) report.finding = Finding::kFailed;
  else if (!scan.Success && !scan.ErrorMessage.empty()) report.finding = Finding::kRunnerError;
  else if (!scan.Missing.empty()) report.finding = Finding::kUnavailable;
  else report.finding = Finding::kPassed;
  progress.Ran(report);
  if (report.finding == Finding::kFailed) return Failf("security vulnerabilities found");
  if (report.finding == Finding::kRunnerError) return Failf("security scan failed: %s", scan.ErrorMessage);
  return Ok();
}

}  // namespace

Result<void> attemptTestFix(const std::string& dir, const validation::TestResult& result) {
  auto fixer = defaultFixer(dir);
  if (!fixer) return Fail(fixer.error());
  // Two attempts on a background context, with no deadline. Only the loop's error is kept; its
  // FixResult is dropped.
  FixRun run = fixer->FixTestFailures(Context::Background(), result, 2);
  if (run.error) return Fail(run.error);
  return Ok();
}

Result<void> attemptLintFix(const std::string& dir, const std::vector<validation::LintResult>& results) {
  auto fixer = defaultFixer(dir);
  if (!fixer) return Fail(fixer.error());
  FixRun run = fixer->FixLintIssues(Context::Background(), results, 2);
  if (run.error) return Fail(run.error);
  return Ok();
}

// A linter that reports failure with zero issues is not clean.
bool LintClean(const validation::LintResult& result) { return result.Success && result.Issues == 0; }

Result<void> ValidateCommit(const std::string& dir, const CommitChecks& checks, CheckProgress& progress) {
  // The checks run as build, tests, lint, coverage, security. The first failing check returns at
  // once and the later ones never start. Coverage cannot stop the run.
  if (checks.build)
    if (auto r = checkBuild(dir, progress); !r) return r;
  if (checks.tests)
    if (auto r = checkTests(dir, checks.autoFix, progress); !r) return r;
  if (checks.lint)
    if (auto r = checkLinters(dir, checks.autoFix, progress); !r) return r;
  if (checks.coverage) checkCoverage(dir, checks.minCoverage, progress);
  if (checks.security)
    if (auto r = checkSecurity(dir, progress); !r) return r;
  return Ok();
}

}  // namespace tarnvik::recovery
