// The language runners: a project's own build, test, lint, coverage and
// dependency-vulnerability tools, run as child processes in the project
// directory, with their output read into counts. Each runner detects the
// project language at every run; none makes a model call, keeps state or
// writes a file in the project.
//
// Every tool of the build, test and lint runners runs the same way: an
// argument vector without a shell, the project directory as working
// directory, the null device as standard input, the tool limit
// (proc::ToolTimeout), past which the run fails with the command line and
// the limit named. The coverage check and the scan are the coverage and
// security packages' own, under the same limit. Output is its standard output followed by its standard
// error, each kept to its first and last half MiB (with a note of what was
// left out between them); the counts read every line, however much a tool
// prints. Success is exit status 0; ErrorMessage is "exit status N", or the
// start failure's text (then Output is empty). A failing tool is reported in
// the result, never as the operation's error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::validation {

struct BuildResult {
  bool Success = false;
  std::string Output;
  std::string ErrorMessage;
};

struct TestResult {
  bool Success = false;
  std::string Output;
  int64_t Passed = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::string Duration;  // never filled by these runners
  std::string ErrorMessage;

  // The parsers read the output line by line and update this record. Where
  // a count follows a keyword, the field just before the keyword is read as
  // a decimal integer and replaces the count, so the last line wins. The
  // runners read a tool's standard output and standard error apart, as it
  // prints them, the latter's lines counting as the later ones.
  //
  // go test -v: each "--- PASS:", "--- FAIL:", "--- SKIP:" line (subtests
  // too) adds one. Success stays with the exit status: a module in which one
  // package does not compile prints PASS for the others yet has failed.
  void parseGoOutput(std::string_view output);
  // jest: lines with "Tests:"; fields "passed,", "failed,", "skipped...".
  void parseJestOutput(std::string_view output);
  // pytest (and manage.py test): lines with " passed"; fields "passed",
  // "failed", "skipped", a trailing comma dropped.
  void parsePytestOutput(std::string_view output);
  // ExUnit: lines with "tests,"; a field containing "tests" is the total, one
  // containing "failure" the failures; Passed is the total less the failures.
  void parseElixirOutput(std::string_view output);
  // RSpec: lines with "examples,"; likewise, pending examples counting as
  // passed. Skipped stays 0.
  void parseRSpecOutput(std::string_view output);
};

struct LintResult {
  bool Success = false;
  std::string Output;
  int64_t Issues = 0;  // Errors + Warnings
  int64_t Warnings = 0;
  int64_t Errors = 0;
  std::string Tool;  // "golangci-lint", "go vet", "eslint", "tsc", ...
  std::string ErrorMessage;
};

struct CoverageResult {
  bool Success = false;
  double Coverage = 0;  // total statement coverage in percent; 0 when not found
  std::string Output;   // the test run, then the cover tool's standard output (when it got that far)
  std::string ErrorMessage;
};

struct SecurityResult {
  bool Success = false;         // the checker found nothing, or none ran
  int64_t Vulnerabilities = 0;  // the findings the checker reported
  std::string Output;           // the checker's report, or a notice with "skipping"
  std::string ErrorMessage;     // why the scan failed (then no finding is counted)
  // With a scan skipped for want of its scanner: the scanner, and how to
  // install it.
  std::string Missing;
  std::string Install;
};

// The build: "go build ./..."; "npm run build" when package.json exists;
// "mix compile"; any other language succeeds without running anything.
class BuildExecutor {
 public:
  explicit BuildExecutor(std::string workDir) : workDir(std::move(workDir)) {}
  BuildResult RunBuild() const;

 private:
  std::string workDir;
};
BuildExecutor NewBuildExecutor(std::string_view workDir);

// The tests: "go test ./... -v"; yarn, pnpm or npm "test" by the lock file;
// "python manage.py test" for Django, else "pytest -v"; "mix test"; "rspec"
// with a spec entry, else "rake test". Other languages: the error
// "unsupported language: %s" and no result.
class TestExecutor {
 public:
  explicit TestExecutor(std::string workDir) : workDir(std::move(workDir)) {}
  Result<TestResult> RunTests() const;

 private:
  std::string workDir;
};
TestExecutor NewTestExecutor(std::string_view workDir);

// The linters installed for the language, one result each, in order:
//   go:         golangci-lint (when installed), go vet
//   typescript: eslint, tsc (with tsconfig.json), prettier; none without package.json
//   python:     ruff, else flake8; then mypy, black
//   elixir:     credo, dialyzer, mix format (all three when mix is installed)
//   ruby:       rubocop
// A linter that is not installed is left out silently. Other languages: the
// error "unsupported language: %s".
class LinterExecutor {
 public:
  explicit LinterExecutor(std::string workDir) : workDir(std::move(workDir)) {}
  Result<std::vector<LintResult>> RunLinters() const;

 private:
  std::string workDir;
};
LinterExecutor NewLinterExecutor(std::string_view workDir);

// The coverage check's result, returned whole also when the check failed.
struct CoverageRun {
  CoverageResult result;
  Error error;  // the measurement's failure or "coverage below threshold"
};

// Go coverage of "./..." by coverage::MeasureCoverage: its profile is a
// temporary file outside the project, so a coverage.out there is never
// touched. Its failures come back as they are; a total below a threshold
// above 0 is "coverage below threshold".
class CoverageExecutor {
 public:
  explicit CoverageExecutor(std::string workDir) : workDir(std::move(workDir)) {}
  CoverageRun RunCoverage(double threshold) const;

 private:
  std::string workDir;
};
CoverageExecutor NewCoverageExecutor(std::string_view workDir);

// The dependency checkers, by security::ScanProject: govulncheck, npm audit
// with package.json, safety, bundle audit; other languages succeed without
// running anything. A scanner that is not installed, as the security package
// decides, is skipped with "<tool> not installed (skipping)" as the Output and
// the scanner and the way to install it in Missing and Install. A scan that ran and failed is reported in
// ErrorMessage.
class SecurityScanner {
 public:
  explicit SecurityScanner(std::string workDir) : workDir(std::move(workDir)) {}
  SecurityResult RunScan() const;

 private:
  std::string workDir;
};
SecurityScanner NewSecurityScanner(std::string_view workDir);

// Counts a linter's output: a line holding "error" or "✗" (any case) is an
// error, else one holding "warning" or "⚠" a warning. "0 issues" or "no
// issues" standing as words anywhere resets every count to 0.
LintResult parseIssues(std::string_view output);

// True when the program is on the search path (or, with a slash, is there).
bool commandExists(std::string_view name);

}  // namespace tarnvik::validation
