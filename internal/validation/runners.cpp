// The build and test runners.

#include "internal/base/format.hpp"
#include "internal/files/files.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/validation/lines.hpp"
#include "internal/validation/tool.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::validation {
namespace {

BuildResult buildResult(ToolRun run) { return BuildResult{run.Success, std::move(run.Output), run.error.message()}; }

// Runs the tests and counts their lines on each stream as they come, then
// standard output's counts followed by standard error's.
TestResult runTestTool(const std::string& dir, std::vector<std::string> args, TestFormat format) {
  TestLines out(format), err(format);
  ToolRun run = runTool(dir, std::move(args), Capture::kSeparate, [&](std::string_view line, proc::Stream from) {
    (from == proc::Stream::kStdout ? out : err).Line(line);
  });
  out.Append(err);
  TestResult r;
  r.Success = run.Success;
  r.Output = std::move(run.Output);
  out.ApplyTo(r);
  if (!run.Success) r.ErrorMessage = run.error.message();
  return r;
}

}  // namespace

BuildExecutor NewBuildExecutor(std::string_view workDir) { return BuildExecutor(std::string(workDir)); }
TestExecutor NewTestExecutor(std::string_view workDir) { return TestExecutor(std::string(workDir)); }

BuildResult BuildExecutor::RunBuild() const {
  const langdetect::Language lang = langdetect::DetectLanguage(workDir);
  // Built to the null device: `go build ./...` of a module whose only
  // package is a main one writes the program beside the sources, where the
  // next commit of all changes would pick it up.
  if (lang == "go") return buildResult(runTool(workDir, {"go", "build", "-o", "/dev/null", "./..."}));
  if (lang == "typescript") {
    if (!files::IsFile(files::Join(workDir, "package.json"))) return BuildResult{true, "", ""};
    return buildResult(runTool(workDir, {"npm", "run", "build"}));
  }
  if (lang == "elixir") return buildResult(runTool(workDir, {"mix", "compile"}));
  return BuildResult{true, "", ""};
}

Result<TestResult> TestExecutor::RunTests() const {
  const langdetect::Language lang = langdetect::DetectLanguage(workDir);
  if (lang == "go") return runTestTool(workDir, {"go", "test", "./...", "-v"}, TestFormat::kGo);
  if (lang == "typescript") {
    std::string tool = "npm";
    if (files::IsFile(files::Join(workDir, "yarn.lock"))) tool = "yarn";
    else if (files::IsFile(files::Join(workDir, "pnpm-lock.yaml"))) tool = "pnpm";
    return runTestTool(workDir, {tool, "test"}, TestFormat::kJest);
  }
  if (lang == "python") {
    std::vector<std::string> args = {"pytest", "-v"};
    if (files::IsFile(files::Join(workDir, "manage.py"))) args = {"python", "manage.py", "test"};
    return runTestTool(workDir, std::move(args), TestFormat::kPytest);
  }
  if (lang == "elixir") return runTestTool(workDir, {"mix", "test"}, TestFormat::kElixir);
  if (lang == "ruby") {
    std::vector<std::string> args = {"rake", "test"};
    // Any entry counts, as RSpec projects keep a spec directory.
    if (files::ExistsNoFollow(files::Join(workDir, "spec"))) args = {"rspec"};
    return runTestTool(workDir, std::move(args), TestFormat::kRSpec);
  }
  return Fail(Sprintf("unsupported language: %s", lang));
}

}  // namespace tarnvik::validation
