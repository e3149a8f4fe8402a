// The validation of a commit: the build, the tests, the linters, the
// coverage and the vulnerability scan in that order, with the fix loops for
// failed tests and linters, run on the setup's default backend. What each
// check finds is reported as it happens, for the caller to print; the first
// check that fails ends the run with its error.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::recovery {

// The fix loops of a commit's checks: the setup's defaults.backend as it is
// (also when empty or not configured), its "editor" model else
// default_model, 2 attempts, no deadline. The answers are not applied; the
// loop's error is returned unchanged.
Result<void> attemptTestFix(const std::string& dir, const validation::TestResult& result);
Result<void> attemptLintFix(const std::string& dir, const std::vector<validation::LintResult>& results);

enum class Check { kBuild, kTests, kLint, kCoverage, kSecurity };

// What a check found.
enum class Finding {
  kPassed,       // the build, every test, every linter, the threshold or the scan is clean
  kFailed,       // the build broke, tests or linters failed, vulnerabilities were found
  kRunnerError,  // the tests, the linters or the coverage could not run; a scan that ran and failed
  kBelow,        // coverage measured above 0 and below the threshold
  kUnavailable,  // the vulnerability scanner is not installed
};

struct CheckReport {
  Check check = Check::kBuild;
  Finding finding = Finding::kPassed;
  Error error{};  // the runner's error, with kRunnerError (the scan's is security.ErrorMessage)
  // The runner's result, of the check's kind.
  validation::BuildResult build{};
  validation::TestResult tests{};
  std::vector<validation::LintResult> lint{};
  validation::CoverageRun coverage{};
  validation::SecurityResult security{};
  bool fixing = false;  // a fix loop follows the failure
  Error fixError{};     // once the loop has run: how it failed, empty when it succeeded
};

// The news of the checks, in the order they happen.
class CheckProgress {
 public:
  virtual ~CheckProgress() = default;
  // A check begins.
  virtual void Started(Check check) = 0;
  // Its runner has answered.
  virtual void Ran(const CheckReport& report) = 0;
  // Its fix loop has ended.
  virtual void Fixed(const CheckReport& report) = 0;
};

// Which checks run, and how.
struct CommitChecks {
  bool build = true;
  bool tests = true;
  bool lint = true;
  bool coverage = false;
  double minCoverage = 0;  // percent; 0 means no threshold
  bool security = false;
  bool autoFix = true;  // failed tests and linters go to the fix loops
};

// A linter result with nothing to report.
bool LintClean(const validation::LintResult& result);

// The checks of dir in order. A runner that cannot run the tests or the
// linters, and any coverage finding, let the run go on. The run ends with
// "build failed"; "tests failed (use --auto-fix to attempt automatic
// fixes)", or "tests failed" when the fix loop failed; likewise "linting
// issues found"; "security vulnerabilities found"; "security scan failed:
// %s" for a scan that ran and failed, which has not shown the project clean.
Result<void> ValidateCommit(const std::string& dir, const CommitChecks& checks, CheckProgress& progress);

}  // namespace tarnvik::recovery
