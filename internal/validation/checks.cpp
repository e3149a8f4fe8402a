// The lint, coverage and dependency-vulnerability runners. The coverage
// check and the scan are those of the coverage and security packages, read
// into this package's records.

#include "internal/base/format.hpp"
#include "internal/coverage/coverage.hpp"
#include "internal/files/files.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/security/security.hpp"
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

SecurityResult skipped(std::string notice) { return SecurityResult{true, 0, std::move(notice), "", "", ""}; }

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
  CoverageRun out;
  CoverageResult& r = out.result;
  coverage::TestRun test;
  auto data = coverage::MeasureCoverage(workDir, "./...", test);
  r.Output = std::move(test.Output);
  if (!data) {
    r.ErrorMessage = data.error().message();
    out.error = std::move(data.error());
    return out;
  }
  r.Output.append(data->RawOutput);
  r.Coverage = data->Total;
  if (threshold > 0 && r.Coverage < threshold) {
    r.ErrorMessage = "coverage below threshold";
    out.error = Error(r.ErrorMessage);
    return out;
  }
  r.Success = true;
  return out;
}

SecurityResult SecurityScanner::RunScan() const {
  const langdetect::Language lang = langdetect::DetectLanguage(workDir);
  // npm audit would look for a package.json above the project.
  if (lang == "typescript" && !files::IsFile(files::Join(workDir, "package.json"))) return skipped("");
  if (!security::HasScanner(lang)) return skipped("");
  SecurityResult r;
  auto found = security::ScanProject(workDir, lang, {}, &r.Output);
  if (!found) {
    // The scanner decides what counts as not installed; such a check is
    // skipped, saying what to install, while a scan that ran and failed
    // is a failure.
    if (found.error().Is(security::NotInstalled())) {
      const security::ScannerTool tool = security::ScannerToolFor(lang).value_or(security::ScannerTool{});
      SecurityResult none = skipped(tool.Name + " not installed (skipping)");
      none.Missing = tool.Name;
      none.Install = tool.Install;
      return none;
    }
    r.ErrorMessage = found.error().message();
    return r;
  }
  r.Vulnerabilities = static_cast<int64_t>(found->size());
  r.Success = found->empty();
  return r;
}

}  // namespace tarnvik::validation
