/*
 * Runs the linter, coverage and security runners against a scratch project built by the
 * testutil::Project fixture, and checks which tools each language picks, the arguments they get,
 * and the counts, messages and success flags read back from their output. Tests choose the
 * language by writing marker files such as go.mod, requirements.txt, package.json, Gemfile or
 * mix.exs. They shape the tool set by putting fake tools in front of the search path or narrowing
 * it with onlyOnPath, and they restore PATH from systemPath when a later step needs the real tools
 * again. Several steps rely on the real Go, Python, Node, Ruby or Elixir tools being installed.
 */
#include <set>

#include "internal/validation/project_testing.hpp"
#include "internal/validation/validation.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::validation {
namespace {

namespace fs = std::filesystem;
using CheckTest = testutil::Project;

// Plain substring test, so an empty part always matches.
bool mentions(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// On failure it records a non-fatal expectation and returns an empty list, so the callers'
// ASSERT_EQ on tool names fails cleanly; gtest evaluates the streamed r.error() only when the
// expectation fails, that is, when there is no value.
std::vector<LintResult> lint(const std::string& dir) {
  auto r = NewLinterExecutor(dir).RunLinters();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : std::vector<LintResult>{};
}

// Keeps the order the runner reports, which the tests compare exactly.
std::vector<std::string> tools(const std::vector<LintResult>& results) {
  std::vector<std::string> out;
  for (const LintResult& r : results) out.push_back(r.Tool);
  return out;
}

// The Printf passes a string to %d, which go vet reports; with only go and test on the path,
// golangci-lint is absent and go vet runs alone.
TEST_F(CheckTest, GoLinters) {
  goModule();
  write("main.go", "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Printf(\"%d\\n\", \"x\")\n}\n");
  onlyOnPath({"go", "test"});
  auto results = lint(dir);
  ASSERT_EQ(tools(results), std::vector<std::string>{"go vet"});
  EXPECT_FALSE(results[0].Success);
  EXPECT_TRUE(mentions(results[0].Output, "wrong type string")) << results[0].Output;
  EXPECT_EQ(results[0].ErrorMessage, "exit status 2");
  // The run failed, yet vet's lines hold neither "error" nor "warning", so parseIssues finds no
  // issue.
  EXPECT_EQ(results[0].Issues, 0);

  // Once a fake golangci-lint is on the path it comes first; its exit status of 1 shows up as
  // "exit status 1".
  fakeTool("golangci-lint", "golangci-lint.txt", 1);
  results = lint(dir);
  ASSERT_EQ(tools(results), (std::vector<std::string>{"golangci-lint", "go vet"}));
  // fakeArgs gives the arguments one per line.
  EXPECT_EQ(fakeArgs("golangci-lint"), "run\n./...\n");
  EXPECT_FALSE(results[0].Success);
  EXPECT_EQ(results[0].Errors, 1);
  EXPECT_EQ(results[0].ErrorMessage, "exit status 1");
}

TEST_F(CheckTest, PythonLinters) {
  write("requirements.txt", "");
  // The unused os import is a flake8 finding; returning x where str is declared is mypy's.
  write("m.py", "import os\n\ndef f(x: int) -> str:\n    return x\n");
  fakeTool("ruff", "ruff.txt", 1);
  auto results = lint(dir);
  // ruff stands in for flake8; mypy and black follow.
  ASSERT_EQ(tools(results), (std::vector<std::string>{"ruff", "mypy", "black"}));
  EXPECT_EQ(fakeArgs("ruff"), "check\n.\n");
  EXPECT_EQ(results[0].Errors, 1);
  EXPECT_FALSE(results[1].Success);
  // The finding and mypy's "Found 1 error" summary line each count as an error.
  EXPECT_EQ(results[1].Errors, 2) << results[1].Output;
  EXPECT_FALSE(results[2].Success);
  EXPECT_TRUE(mentions(results[2].Output, "would reformat")) << results[2].Output;

  // Restoring the system path drops the fake ruff, so flake8 takes its place when no real ruff is
  // installed.
  setenv("PATH", systemPath.c_str(), 1);
  if (commandExists("ruff")) GTEST_SKIP() << "a real ruff is installed";
  results = lint(dir);
  ASSERT_EQ(tools(results), (std::vector<std::string>{"flake8", "mypy", "black"}));
  EXPECT_TRUE(mentions(results[0].Output, "F401")) << results[0].Output;
}

TEST_F(CheckTest, NodeLinters) {
  withNodeTools();
  write("tsconfig.json", R"({"compilerOptions": {"strict": true}, "include": ["*.ts"]})");
  // tsconfig.json alone does not make a Node project for the linters.
  EXPECT_EQ(lint(dir).size(), 0u);  // no package.json

  write("package.json", R"({"name": "demo", "version": "1.0.0"})");
  write(".eslintrc.json", R"({"root": true, "parserOptions": {"ecmaVersion": 2020, "sourceType": "module"},
 "rules": {"no-unused-vars": "error", "semi": "warn"}})");
  write("a.js", "const x = 1\n");
  write("b.ts", "export const n: number = 'one';\n");
  auto results = lint(dir);
  ASSERT_EQ(tools(results), (std::vector<std::string>{"eslint", "tsc", "prettier"}));
  // The finding, espree's parse error in b.ts, the summary and the fixable line.
  EXPECT_EQ(results[0].Errors, 4) << results[0].Output;
  EXPECT_EQ(results[0].Warnings, 1);
  EXPECT_FALSE(results[1].Success);
  EXPECT_TRUE(mentions(results[1].Output, "error TS2322")) << results[1].Output;
  EXPECT_FALSE(results[2].Success);

  // The project is still Node, but each missing linter is dropped, so the list is empty rather
  // than an error.
  onlyOnPath({"test"});
  EXPECT_EQ(lint(dir).size(), 0u);  // none of the three installed
}

TEST_F(CheckTest, RubyElixirAndOtherLanguages) {
  write("Gemfile", "");
  write("a.rb", "def f(x)\n  return x+1\nend\n");
  auto results = lint(dir);
  ASSERT_EQ(tools(results), std::vector<std::string>{"rubocop"});
  EXPECT_FALSE(results[0].Success);
  // With rubocop gone, the Ruby project yields no linters and no error.
  onlyOnPath({"test"});
  EXPECT_EQ(lint(dir).size(), 0u);
  // Restores the real tools, which the Elixir step needs.
  setenv("PATH", systemPath.c_str(), 1);

  fs::remove(dir + "/Gemfile");
  fs::remove(dir + "/a.rb");
  write("mix.exs",
        "defmodule Calc.MixProject do\n  use Mix.Project\n\n"
        "  def project, do: [app: :calc, version: \"0.1.0\", deps: []]\nend\n");
  results = lint(dir);
  // credo and dialyzer are not part of the project, so they fail, yet run.
  ASSERT_EQ(tools(results), (std::vector<std::string>{"credo", "dialyzer", "mix format"}));
  EXPECT_FALSE(results[0].Success);
  EXPECT_FALSE(results[1].Success);

  fs::remove(dir + "/mix.exs");
  write("notes.txt", "");
  // With no marker file left, RunLinters returns an error instead of an empty list.
  auto none = NewLinterExecutor(dir).RunLinters();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "unsupported language: unknown");
}

TEST_F(CheckTest, GoCoverage) {
  goModule();
  // Add holds one statement and Sub three; the test calls Add only, so one of four statements
  // runs, giving 25.0 percent.
  write("calc.go",
        "package demo\n\nfunc Add(a, b int) int { return a + b }\n\n"
        "func Sub(a, b int) int {\n\tif a < b {\n\t\treturn 0\n\t}\n\treturn a - b\n}\n");
  write("calc_test.go", "package demo\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) { _ = Add(1, 2) }\n");
  const std::string profile = dir + "/coverage.out";

  CoverageRun run = NewCoverageExecutor(dir).RunCoverage(0);
  EXPECT_FALSE(run.error) << run.error.message() << run.result.Output;
  EXPECT_TRUE(run.result.Success);
  EXPECT_DOUBLE_EQ(run.result.Coverage, 25.0);
  EXPECT_TRUE(mentions(run.result.Output, "total:")) << run.result.Output;
  // The runner's profile is not left in the project directory.
  EXPECT_FALSE(fs::exists(profile));

  // A threshold of 80 above the 25 reached fails the run, with the same message in the error and
  // in the result.
  run = NewCoverageExecutor(dir).RunCoverage(80);
  EXPECT_FALSE(run.result.Success);
  EXPECT_EQ(run.error.message(), "coverage below threshold");
  EXPECT_EQ(run.result.ErrorMessage, "coverage below threshold");
  EXPECT_DOUBLE_EQ(run.result.Coverage, 25.0);
  // The profile was a temporary one of our own: the project holds nothing new.
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.insert(e.path().filename().string());
  EXPECT_EQ(entries, (std::set<std::string>{"calc.go", "calc_test.go", "go.mod"}));

  // A threshold equal to the coverage passes, so the comparison is not strict.
  run = NewCoverageExecutor(dir).RunCoverage(25);
  EXPECT_TRUE(run.result.Success) << run.error.message();
}

TEST_F(CheckTest, CoverageOutsideAModuleAndWithoutGo) {
  // Without go.mod, go test fails with exit status 1 and a message about the module, and the
  // user's existing coverage.out keeps its content.
  write("calc.go", "package demo\n");
  write("coverage.out", "mode: atomic\n");  // the user's own profile stays as it is
  CoverageRun run = NewCoverageExecutor(dir).RunCoverage(0);
  EXPECT_FALSE(run.result.Success);
  EXPECT_EQ(run.error.message(), "exit status 1");
  EXPECT_EQ(run.result.ErrorMessage, "exit status 1");
  EXPECT_TRUE(mentions(run.result.Output, "module")) << run.result.Output;
  EXPECT_EQ(files::ReadFile(dir + "/coverage.out").value_or(""), "mode: atomic\n");

  // With go off the path, the error carries the exec message and the output stays empty.
  onlyOnPath({"test"});
  run = NewCoverageExecutor(dir).RunCoverage(0);
  EXPECT_EQ(run.error.message(), "exec: \"go\": executable file not found in $PATH");
  EXPECT_EQ(run.result.Output, "");
}

TEST_F(CheckTest, GoAndPythonScans) {
  goModule();
  onlyOnPath({"test"});
  // A missing govulncheck is a skip, not a failure.
  SecurityResult r = NewSecurityScanner(dir).RunScan();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "govulncheck not installed (skipping)");

  // The scan is security scan's own: its arguments, its findings.
  const std::string findings =
      "printf 'GO-2024-2687: vulnerability in golang.org/x/net net/http high\\n"
      "GO-2023-2402: vulnerability in golang.org/x/crypto ssh critical\\n"
      "GO-2023-2185: vulnerability in std path/filepath low\\n'\n";
  // Three finding lines and exit status 3 give three vulnerabilities; ErrorMessage stays empty
  // because the findings explain the failure.
  fakeScript("govulncheck", findings + "exit 3\n");
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_EQ(fakeArgs("govulncheck"), "-json\n./...\n");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Vulnerabilities, 3);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_TRUE(mentions(r.Output, "GO-2023-2185")) << r.Output;

  // govulncheck -json exits 0 whatever it found: the findings still count.
  fakeScript("govulncheck", findings);
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Vulnerabilities, 3);

  // Output with no finding line and a zero exit passes.
  fakeScript("govulncheck", "echo 'No vulnerabilities found.'\n");
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Vulnerabilities, 0);
  EXPECT_EQ(r.ErrorMessage, "");

  // With go.mod gone, requirements.txt makes the project Python, whose scanner is safety.
  fs::remove(dir + "/go.mod");
  write("requirements.txt", "requests==2.19.0\n");
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "safety not installed (skipping)");
  fakeTool("safety", "safety.json", 64);
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_EQ(fakeArgs("safety"), "check\n--json\n");
  // The fake safety prints its sample and exits with status 64.
  EXPECT_FALSE(r.Success);
  // Its vulnerability_id line and its CVE line, as security scan lists them.
  EXPECT_EQ(r.Vulnerabilities, 2);
}

// Every language's scanner is optional alike: missing, the check is skipped
// naming the scanner and how to install it; a Ruby project with bundler but
// without bundler-audit has no scanner either.
TEST_F(CheckTest, AMissingScannerIsSkippedForEveryLanguage) {
  // The marker file to write, the scanner expected missing with its install hint, and any tools to
  // fake on the path.
  struct Case {
    std::string file, missing, install;
    std::vector<std::string> fakes;
  };
  for (const Case& c : std::vector<Case>{
           {"go.mod", "govulncheck", "go install golang.org/x/vuln/cmd/govulncheck@latest", {}},
           {"package.json", "npm", "install Node.js, which comes with npm", {}},
           {"requirements.txt", "safety", "pip install safety", {}},
           {"Gemfile", "bundle-audit", "gem install bundler-audit", {}},
           {"Gemfile", "bundle-audit", "gem install bundler-audit", {"bundle"}},
       }) {
    SCOPED_TRACE(c.file + " " + c.missing);
    // Each case starts clean, with no marker file, no fake directory and the system path, so an
    // earlier case's fakes cannot leak into it.
    for (const std::string f : {"go.mod", "package.json", "requirements.txt", "Gemfile"}) fs::remove(dir + "/" + f);
    fs::remove_all(tmp + "/fakebin");
    fs::remove_all(tmp + "/onlybin");
    setenv("PATH", systemPath.c_str(), 1);
    // package.json gets an empty JSON object; the other markers get a blank line.
    write(c.file, c.file == "package.json" ? "{}\n" : "\n");
    onlyOnPath({"test"});
    for (const std::string& fake : c.fakes) fakeScript(fake, "exit 0\n");
    SecurityResult r = NewSecurityScanner(dir).RunScan();
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.ErrorMessage, "");
    EXPECT_EQ(r.Output, c.missing + " not installed (skipping)");
    EXPECT_EQ(r.Missing, c.missing);
    EXPECT_EQ(r.Install, c.install);
    // A fake bundle that exits 0 must not be run when bundle-audit is missing.
    for (const std::string& fake : c.fakes) EXPECT_EQ(fakeArgs(fake), "<not run>");
  }
}

TEST_F(CheckTest, NpmAuditAgainstALoopbackRegistry) {
  // A loopback server stands in for the npm registry; its bulk advisory endpoint reports one
  // high-severity advisory for left-pad below 2.0.0.
  fakemodel::FakeModelServer registry;
  registry.Handle("/-/npm/v1/security/advisories/bulk", [](const fakemodel::RecordedRequest&) {
    return fakemodel::JSONReply(nlohmann::json::parse(R"({"left-pad": [{
      "id": 1001, "url": "http://127.0.0.1/advisories/1001", "title": "Prototype pollution in left-pad",
      "severity": "high", "vulnerable_versions": "<2.0.0", "cwe": ["CWE-1321"],
      "cvss": {"score": 7.5, "vectorString": null}}]})"));
  });
  // npm looks up the package's versions for a fix; an unanswered look-up
  // would be retried for a minute.
  registry.Handle("/left-pad", [](const fakemodel::RecordedRequest&) {
    return fakemodel::JSONReply(nlohmann::json::parse(R"({"name": "left-pad", "dist-tags": {"latest": "1.3.0"},
      "versions": {"1.3.0": {"name": "left-pad", "version": "1.3.0",
        "dist": {"tarball": "http://127.0.0.1/left-pad-1.3.0.tgz"}}}})"));
  });
  // npm reads the registry from this variable, and it is unset right after the scan so that later
  // steps do not reach the server.
  setenv("npm_config_registry", (registry.BaseURL() + "/").c_str(), 1);
  write("package.json", R"({"name": "audited", "version": "1.0.0", "dependencies": {"left-pad": "^1.3.0"}})");
  // The lockfile pins left-pad 1.3.0, which falls in the advisory's vulnerable range.
  write("package-lock.json", R"({
  "name": "audited", "version": "1.0.0", "lockfileVersion": 3, "requires": true,
  "packages": {
    "": {"name": "audited", "version": "1.0.0", "dependencies": {"left-pad": "^1.3.0"}},
    "node_modules/left-pad": {"version": "1.3.0"}
  }
})");
  SecurityResult r = NewSecurityScanner(dir).RunScan();
  unsetenv("npm_config_registry");
  EXPECT_FALSE(r.Success) << r.Output;
  EXPECT_EQ(r.ErrorMessage, "");
  // The package entry and its advisory each name a severity.
  EXPECT_EQ(r.Vulnerabilities, 2) << r.Output;
  // npm audit sends one bulk request.
  EXPECT_EQ(registry.RequestsTo("/-/npm/v1/security/advisories/bulk").size(), 1u);

  fs::remove(dir + "/package.json");
  write("tsconfig.json", "{}");
  // tsconfig.json without package.json gives no scan, so the result passes with empty output.
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "");

  // Ruby is scanned too; its scanner, like every other, is skipped when it
  // is not installed.
  fs::remove(dir + "/tsconfig.json");
  fs::remove(dir + "/package-lock.json");
  write("Gemfile", "");
  onlyOnPath({"test"});
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Vulnerabilities, 0);
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.Output, "bundle-audit not installed (skipping)");

  fs::remove(dir + "/Gemfile");
  write("mix.exs", "");
  // mix.exs yields no scan and no skip note: success with empty output.
  r = NewSecurityScanner(dir).RunScan();
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "");
}

}  // namespace
}  // namespace tarnvik::validation
