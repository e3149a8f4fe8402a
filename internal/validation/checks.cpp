// The lint, coverage and dependency-vulnerability runners.

#include <unistd.h>

#include <cstdlib>

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/files/temp.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/proc/capture.hpp"
#include "internal/validation/lines.hpp"
#include "internal/validation/tool.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::validation {
namespace {

void runLinter(std::string_view workDir, std::vector<std::string> args, std::string tool,
               std::vector<LintResult>& results) {
  LintLines out, err;
  ToolRun run = runTool(workDir, std::move(args), Capture::kSeparate, [&](std::string_view line, proc::Stream from) {
    (from == proc::Stream::kStdout ? out : err).Line(line);
  });
  out.Append(err);
  LintResult r;
  out.ApplyTo(r);
  r.Success = run.Success;
  r.Output = std::move(run.Output);
  r.ErrorMessage = run.error.message();
  r.Tool = std::move(tool);
  results.push_back(std::move(r));
}

std::vector<LintResult> runGoLinters(const std::string& dir) {
  std::vector<LintResult> out;
  if (commandExists("golangci-lint")) runLinter(dir, {"golangci-lint", "run", "./..."}, "golangci-lint", out);
  runLinter(dir, {"go", "vet", "./..."}, "go vet", out);
  return out;
}

std::vector<LintResult> runNodeLinters(const std::string& dir) {
  std::vector<LintResult> out;
  if (!files::IsFile(files::Join(dir, "package.json"))) return out;
  if (commandExists("eslint")) runLinter(dir, {"eslint", ".", "--ext", ".js,.jsx,.ts,.tsx"}, "eslint", out);
  if (files::IsFile(files::Join(dir, "tsconfig.json")) && commandExists("tsc"))
    runLinter(dir, {"tsc", "--noEmit"}, "tsc", out);
  if (commandExists("prettier")) runLinter(dir, {"prettier", "--check", "."}, "prettier", out);
  return out;
}

std::vector<LintResult> runPythonLinters(const std::string& dir) {
  std::vector<LintResult> out;
  // ruff covers what flake8 checks; running both would count findings twice.
  if (commandExists("ruff")) runLinter(dir, {"ruff", "check", "."}, "ruff", out);
  else if (commandExists("flake8")) runLinter(dir, {"flake8", "."}, "flake8", out);
  if (commandExists("mypy")) runLinter(dir, {"mypy", "."}, "mypy", out);
  if (commandExists("black")) runLinter(dir, {"black", "--check", "."}, "black", out);
  return out;
}

std::vector<LintResult> runElixirLinters(const std::string& dir) {
  std::vector<LintResult> out;
  if (!commandExists("mix")) return out;
  runLinter(dir, {"mix", "credo", "--strict"}, "credo", out);
  runLinter(dir, {"mix", "dialyzer"}, "dialyzer", out);
  runLinter(dir, {"mix", "format", "--check-formatted"}, "mix format", out);
  return out;
}

std::vector<LintResult> runRubyLinters(const std::string& dir) {
  std::vector<LintResult> out;
  if (commandExists("rubocop")) runLinter(dir, {"rubocop"}, "rubocop", out);
  return out;
}

// The coverage total of a "go tool cover -func" line; the first line that
// holds one is the one read.
bool coverageTotal(std::string_view line, double& total) {
  static const RE2 pattern(R"(total:\s+\(statements\)\s+([0-9]+\.[0-9]+)%)");
  std::string number;
  if (!RE2::PartialMatch(line, pattern, &number)) return false;
  total = std::strtod(number.c_str(), nullptr);
  return true;
}

SecurityResult scanWith(const std::string& dir, std::vector<std::string> args, std::string_view marker) {
  // The findings are counted over the whole output as it comes (the marker
  // never spans lines); the first line said is kept with them.
  int64_t found = 0;
  std::string said;
  ToolRun run = runTool(dir, std::move(args), Capture::kMerged, [&](std::string_view line, proc::Stream) {
    found += countOccurrences(line, marker);
    if (said.empty()) said = base::TrimSpace(line).substr(0, proc::kKeptToolOutput);
  });
  SecurityResult r;
  r.Success = run.Success;
  r.Output = std::move(run.Output);
  if (!run.Success) {
    r.ErrorMessage = run.error.message();
    r.Vulnerabilities = found;
    // No finding in a failed run: the checker's own first words say why.
    if (r.Vulnerabilities == 0 && !said.empty()) r.ErrorMessage += ": " + said;
  }
  return r;
}

SecurityResult skipped(std::string notice) { return SecurityResult{true, 0, std::move(notice), ""}; }

}  // namespace

LinterExecutor NewLinterExecutor(std::string_view workDir) { return LinterExecutor(std::string(workDir)); }
CoverageExecutor NewCoverageExecutor(std::string_view workDir) { return CoverageExecutor(std::string(workDir)); }
SecurityScanner NewSecurityScanner(std::string_view workDir) { return SecurityScanner(std::string(workDir)); }

Result<std::vector<LintResult>> LinterExecutor::RunLinters() const {
  const langdetect::Language lang = langdetect::DetectLanguage(workDir);
  if (lang == "go") return runGoLinters(workDir);
  if (lang == "ruby") return runRubyLinters(workDir);
  if (lang == "elixir") return runElixirLinters(workDir);
  if (lang == "python") return runPythonLinters(workDir);
  if (lang == "typescript") return runNodeLinters(workDir);
  return Fail(Sprintf("unsupported language: %s", lang));
}

CoverageRun CoverageExecutor::RunCoverage(double threshold) const {
  // A profile left by an earlier run must not pass for this one's. This
  // run's stays after a failure, for the uncovered lines to be looked at,
  // and goes after a success (or an interrupt).
  files::Temporary claimed = files::Temporary::Claim(files::Join(workDir, "coverage.out"));
  const std::string& profile = claimed.path();

  CoverageRun out;
  CoverageResult& r = out.result;
  ToolRun test =
      runTool(workDir, {"go", "test", "./...", "-coverprofile=coverage.out", "-covermode=atomic"}, Capture::kMerged);
  r.Output = std::move(test.Output);
  if (!test.Success) {
    r.ErrorMessage = test.error.message();
    out.error = std::move(test.error);
    claimed.Keep();
    return out;
  }
  if (!files::IsFile(profile)) {
    r.ErrorMessage = "coverage profile not found";
    out.error = Error(r.ErrorMessage, ErrorCode::kNotFound);
    return out;
  }

  bool totalRead = false;
  double total = 0;
  ToolRun cover = runTool(workDir, {"go", "tool", "cover", "-func=coverage.out"}, Capture::kStdoutOnly,
                          [&](std::string_view line, proc::Stream) {
                            if (!totalRead) totalRead = coverageTotal(line, total);
                          });
  r.Output.append(cover.Output);
  if (!cover.Success) {
    r.ErrorMessage = cover.error.message();
    out.error = std::move(cover.error);
    claimed.Keep();
    return out;
  }
  r.Coverage = total;
  // A share of statements above 100 is no measurement at all.
  if (r.Coverage > 100) {
    r.Coverage = 0;
    r.ErrorMessage = "invalid coverage figure in the cover summary";
    out.error = Error(r.ErrorMessage, ErrorCode::kInvalid);
    claimed.Keep();
    return out;
  }
  if (threshold > 0 && r.Coverage < threshold) {
    // The profile stays so that the uncovered lines can be looked at.
    r.ErrorMessage = "coverage below threshold";
    out.error = Error(r.ErrorMessage);
    claimed.Keep();
    return out;
  }
  r.Success = true;
  return out;
}

SecurityResult SecurityScanner::RunScan() const {
  const langdetect::Language lang = langdetect::DetectLanguage(workDir);
  if (lang == "go") {
    if (!commandExists("govulncheck")) return skipped("govulncheck not installed (skipping)");
    return scanWith(workDir, {"govulncheck", "./..."}, "Vulnerability");
  }
  if (lang == "typescript") {
    if (!files::IsFile(files::Join(workDir, "package.json"))) return skipped("");
    return scanWith(workDir, {"npm", "audit", "--json"}, "\"severity\"");
  }
  if (lang == "python") {
    if (!commandExists("safety")) return skipped("safety not installed (skipping)");
    return scanWith(workDir, {"safety", "check", "--json"}, "vulnerability");
  }
  return skipped("");
}

}  // namespace tarnvik::validation
