/*
 * Runs the build and test runners against real toolchains in the temporary project that
 * testutil::Project sets up, with HOME inside it and Go kept offline. Each test writes sources
 * with write(), calls NewBuildExecutor or NewTestExecutor on dir, and checks Success, the counts,
 * the order of Output and ErrorMessage. Some tests replace tools: onlyOnPath narrows PATH to links
 * of named programs, and fakeScript or fakeTool put recording shell scripts first on it. TearDown
 * restores only HOME and PATH, so a test that sets any other variable resets it itself.
 */
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/base/strings.hpp"
#include "internal/files/files.hpp"
#include "internal/validation/project_testing.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::validation {
namespace {

namespace fs = std::filesystem;
using RunnerTest = testutil::Project;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An error from RunTests, such as an unsupported language, fails the test here, and the empty
// TestResult returned has zero counts, so the caller's checks still run.
TestResult runTests(const std::string& dir) {
  auto r = NewTestExecutor(dir).RunTests();
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : TestResult{};
}

TEST_F(RunnerTest, GoBuildAndTests) {
  goModule();
  write("add.go", "package demo\n\nfunc Add(a, b int) int { return a + b }\n");
  write("add_test.go",
        "package demo\n\nimport \"testing\"\n\n"
        "func TestAdd(t *testing.T) {\n\tif Add(2, 2) != 4 {\n\t\tt.Fatal(\"bad sum\")\n\t}\n}\n"
        "func TestOdd(t *testing.T) {\n\tif Add(1, 1) != 3 {\n\t\tt.Fatal(\"not odd\")\n\t}\n}\n");
  BuildResult b = NewBuildExecutor(dir).RunBuild();
  EXPECT_TRUE(b.Success) << b.Output;
  EXPECT_EQ(b.ErrorMessage, "");

  TestResult t = runTests(dir);
  // One test passes and one fails; go test exits 1, which becomes "exit status 1", and Duration
  // stays empty because the runners never fill it.
  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.Passed, 1);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.ErrorMessage, "exit status 1");
  EXPECT_TRUE(has(t.Output, "not odd")) << t.Output;
  EXPECT_EQ(t.Duration, "");

  // Referring to an undefined name makes go build fail with exit status 2, and the compiler's
  // message is in Output.
  write("add.go", "package demo\n\nfunc Add(a, b int) int { return a + missing }\n");
  b = NewBuildExecutor(dir).RunBuild();
  EXPECT_FALSE(b.Success);
  EXPECT_TRUE(has(b.Output, "undefined: missing")) << b.Output;
  EXPECT_EQ(b.ErrorMessage, "exit status 2");
}

// Package a does not compile while b runs: TestSum and its two subtests give three passes, because
// every "--- PASS:" line counts, and TestLater one skip. The run still fails with exit status 2,
// since Success follows the exit status.
TEST_F(RunnerTest, GoPackageThatDoesNotCompileFailsTheRun) {
  goModule();
  write("a/a.go", "package a\n\nfunc A() int { return 1 }\n");
  write("a/a_test.go", "package a\n\nimport \"testing\"\n\nfunc TestA(t *testing.T) { var x int = \"no\"; _ = x }\n");
  write("b/b_test.go",
        "package b\n\nimport \"testing\"\n\nfunc TestSum(t *testing.T) {\n"
        "\tt.Run(\"small\", func(t *testing.T) {})\n\tt.Run(\"large\", func(t *testing.T) {})\n}\n\n"
        "func TestLater(t *testing.T) { t.Skip(\"later\") }\n");
  TestResult t = runTests(dir);
  EXPECT_FALSE(t.Success) << t.Output;
  EXPECT_EQ(t.Passed, 3);
  EXPECT_EQ(t.Failed, 0);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_EQ(t.ErrorMessage, "exit status 2");
  // Standard output whole, then the compiler's report from standard error.
  const size_t lastStdout = t.Output.rfind("FAIL\n");
  const size_t compiler = t.Output.find("# example.com/demo/a");
  ASSERT_NE(compiler, std::string::npos) << t.Output;
  EXPECT_LT(lastStdout, compiler) << t.Output;
}

TEST_F(RunnerTest, MissingToolIsAFailureWithItsStartError) {
  goModule();
  // The search path now holds only a link to test, so go cannot be found. Both runners then report
  // the start failure's text with empty Output.
  onlyOnPath({"test"});
  const std::string notFound = "exec: \"go\": executable file not found in $PATH";
  BuildResult b = NewBuildExecutor(dir).RunBuild();
  EXPECT_FALSE(b.Success);
  EXPECT_EQ(b.Output, "");
  EXPECT_EQ(b.ErrorMessage, notFound);
  TestResult t = runTests(dir);
  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.Output, "");
  EXPECT_EQ(t.ErrorMessage, notFound);
}

TEST_F(RunnerTest, AToolThatNeverEndsEndsAtTheLimit) {
  goModule();
  // A go whose child holds the pipes open long after the limit.
  fakeScript("go", "sleep 300 &\necho $! > \"$0.child\"\nwait\n");
  setenv("TARNVIK_TOOL_TIMEOUT_SECONDS", "1", 1);
  BuildResult b = NewBuildExecutor(dir).RunBuild();
  TestResult t = runTests(dir);
  // A value that is not a whole number of seconds is refused before any tool starts. The variable
  // is unset afterwards because TearDown does not restore it.
  setenv("TARNVIK_TOOL_TIMEOUT_SECONDS", "soon", 1);
  BuildResult refused = NewBuildExecutor(dir).RunBuild();
  unsetenv("TARNVIK_TOOL_TIMEOUT_SECONDS");
  EXPECT_FALSE(b.Success);
  EXPECT_EQ(b.ErrorMessage,
            "go build -o /dev/null ./... did not finish within 1s (TARNVIK_TOOL_TIMEOUT_SECONDS sets the limit)");
  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.ErrorMessage, "go test ./... -v did not finish within 1s (TARNVIK_TOOL_TIMEOUT_SECONDS sets the limit)");
  // What the tool started went with it.
  auto child = files::ReadFile(tmp + "/fakebin/go.child");
  ASSERT_TRUE(child.has_value());
  const std::string pid(base::TrimSpace(*child));
  // The child counts as ended when its /proc stat is gone or its state after the closing
  // parenthesis is Z, meaning it exited but was not yet reaped.
  const auto ended = [&] {
    auto stat = files::ReadFile("/proc/" + pid + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  // Polls up to 100 times at 100 ms, ten seconds in all.
  for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(ended());
  // Kills a surviving sleep so it does not outlive the test.
  if (!ended()) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.ErrorMessage,
            "invalid TARNVIK_TOOL_TIMEOUT_SECONDS \"soon\": want a whole number of seconds, at least 1");
}

TEST_F(RunnerTest, NodeTestsThroughJest) {
  withNodeTools();
  // The test script runs the pinned jest that withNodeTools put first on the search path, giving 2
  // passed, 1 failed and 1 skipped.
  write("package.json", R"({"name": "demo", "version": "1.0.0", "scripts": {"test": "jest"}})");
  write("sum.test.js",
        "test('adds', () => { expect(1 + 1).toBe(2); });\n"
        "test('adds again', () => { expect(2 + 2).toBe(4); });\n"
        "test('breaks', () => { expect(1 + 1).toBe(3); });\n"
        "test.skip('later', () => {});\n");
  TestResult t = runTests(dir);
  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.Passed, 2) << t.Output;
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_EQ(t.ErrorMessage, "exit status 1");
}

TEST_F(RunnerTest, NodePackageToolByLockFile) {
  withNodeTools();
  // Each package tool names itself to the scripts it runs.
  write("package.json",
        R"({"name": "demo", "version": "1.0.0", "scripts": {"test": "echo agent=$npm_config_user_agent"}})");
  struct Case {
    std::vector<std::string> locks;
    std::string agent;
  };
  // With both lock files present yarn wins, because RunTests checks yarn.lock before
  // pnpm-lock.yaml; with none, npm runs.
  for (const Case& c : {Case{{"yarn.lock", "pnpm-lock.yaml"}, "agent=yarn/"}, Case{{"pnpm-lock.yaml"}, "agent=pnpm/"},
                        Case{{}, "agent=npm/"}}) {
    SCOPED_TRACE(c.agent);
    // Both lock files are removed first so that each case sees only its own.
    for (const char* f : {"yarn.lock", "pnpm-lock.yaml"}) fs::remove(dir + "/" + f);
    for (const std::string& f : c.locks) write(f, "");
    TestResult t = runTests(dir);
    EXPECT_TRUE(t.Success) << t.Output << t.ErrorMessage;
    EXPECT_TRUE(has(t.Output, c.agent)) << t.Output;
  }
}

TEST_F(RunnerTest, NodeWithoutPackageJSON) {
  withNodeTools();
  write("tsconfig.json", "{}");
  BuildResult b = NewBuildExecutor(dir).RunBuild();
  EXPECT_TRUE(b.Success);
  EXPECT_EQ(b.Output, "");
  // The test runner does not look for package.json: npm runs and fails.
  TestResult t = runTests(dir);
  EXPECT_FALSE(t.Success);
  EXPECT_TRUE(has(t.Output, "package.json")) << t.Output;
  EXPECT_EQ(t.ErrorMessage.rfind("exit status ", 0), 0u) << t.ErrorMessage;
}

TEST_F(RunnerTest, PythonWithPytestAndWithManagePy) {
  write("requirements.txt", "");
  write("test_calc.py",
        "import pytest\n\ndef test_one():\n    assert 1 + 1 == 2\n\ndef test_two():\n    assert 2 + 2 == 4\n\n"
        "def test_bad():\n    assert 1 + 1 == 3\n\n@pytest.mark.skip(reason='later')\ndef test_later():\n    pass\n");
  BuildResult b = NewBuildExecutor(dir).RunBuild();
  EXPECT_TRUE(b.Success);
  EXPECT_EQ(b.Output, "");

  TestResult t = runTests(dir);
  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.Passed, 2) << t.Output;
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_TRUE(has(t.Output, "test_calc.py::test_one PASSED")) << t.Output;  // -v

  // Django's runner, read by the same parser.
  write("manage.py", "import sys\nprint(sys.argv[1:])\nprint('== 3 passed, 1 skipped in 0.01s ==')\n");
  t = runTests(dir);
  EXPECT_TRUE(t.Success) << t.Output << t.ErrorMessage;
  EXPECT_TRUE(has(t.Output, "['test']")) << t.Output;
  EXPECT_EQ(t.Passed, 3);
  EXPECT_EQ(t.Skipped, 1);
}

TEST_F(RunnerTest, RubyRSpecWithSpecElseRake) {
  write("Gemfile", "");
  write("spec/calc_spec.rb",
        "RSpec.describe 'calc' do\n  it('adds') { expect(1 + 1).to eq(2) }\n"
        "  it('breaks') { expect(1 + 1).to eq(3) }\n"
        "  it('later') { pending('not yet'); expect(1).to eq(2) }\nend\n");
  // The pending example counts as passed (adds and later), and the RSpec parser never fills
  // Skipped.
  TestResult t = runTests(dir);
  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.Passed, 2) << t.Output;
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.Skipped, 0);

  fs::remove_all(dir + "/spec");
  write("Rakefile", "require 'rake/testtask'\nRake::TestTask.new(:test) { |t| t.pattern = 'test/*_test.rb' }\n");
  write("test/calc_test.rb",
        "require 'minitest/autorun'\nclass CalcTest < Minitest::Test\n"
        "  def test_adds; assert_equal 2, 1 + 1; end\n  def test_breaks; assert_equal 3, 1 + 1; end\nend\n");
  // With spec removed, rake test runs minitest. Its summary has no "examples," so the RSpec parser
  // leaves every count at 0.
  t = runTests(dir);
  EXPECT_FALSE(t.Success);
  EXPECT_TRUE(has(t.Output, "2 runs, 2 assertions, 1 failures")) << t.Output;
  EXPECT_EQ(t.Passed, 0);
  EXPECT_EQ(t.Failed, 0);

  // Any entry named spec means RSpec, a plain file too.
  fakeTool("rspec", "rspec.txt", 1);
  write("spec", "");
  t = runTests(dir);
  // printf '%s\n' with no arguments still prints one empty line, so "\n" means rspec ran without
  // arguments.
  EXPECT_EQ(fakeArgs("rspec"), "\n");  // run without arguments
  EXPECT_EQ(t.Passed, 2);
}

TEST_F(RunnerTest, ElixirCompileAndTest) {
  write("mix.exs",
        "defmodule Calc.MixProject do\n  use Mix.Project\n\n"
        "  def project, do: [app: :calc, version: \"0.1.0\", elixir: \"~> 1.14\", deps: []]\nend\n");
  write("lib/calc.ex", "defmodule Calc do\n  def add(a, b), do: a + b\nend\n");
  write("test/test_helper.exs", "ExUnit.start()\n");
  write("test/calc_test.exs",
        "defmodule CalcTest do\n  use ExUnit.Case\n\n"
        "  test \"adds\", do: assert(Calc.add(1, 1) == 2)\n"
        "  test \"breaks\", do: assert(Calc.add(1, 1) == 3)\n\n"
        "  @tag :skip\n  test \"later\", do: assert(true)\nend\n");
  BuildResult b = NewBuildExecutor(dir).RunBuild();
  EXPECT_TRUE(b.Success) << b.Output << b.ErrorMessage;

  TestResult t = runTests(dir);
  EXPECT_FALSE(t.Success);
  // ExUnit reads total 3 and failures 1, so Passed is 3 − 1 = 2.
  EXPECT_TRUE(has(t.Output, "3 tests, 1 failure, 1 skipped")) << t.Output;
  EXPECT_EQ(t.Passed, 2);
  EXPECT_EQ(t.Failed, 1);
}

TEST_F(RunnerTest, UnknownLanguage) {
  write("notes.txt", "nothing to build\n");
  // A directory with only notes.txt is detected as "unknown": the build succeeds without running
  // anything, while the tests return the error.
  BuildResult b = NewBuildExecutor(dir).RunBuild();
  EXPECT_TRUE(b.Success);
  EXPECT_EQ(b.Output, "");
  EXPECT_EQ(b.ErrorMessage, "");
  auto t = NewTestExecutor(dir).RunTests();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "unsupported language: unknown");
}

TEST_F(RunnerTest, FileExistsAndCommandExists) {
  const std::string file = write("a.txt", "x");
  fs::create_symlink(file, dir + "/link");
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  EXPECT_TRUE(files::IsFile(file));
  // IsFile follows symlinks, so the link to a.txt counts, while the dangling link, the directory
  // and the missing name do not.
  EXPECT_TRUE(files::IsFile(dir + "/link"));
  EXPECT_FALSE(files::IsFile(dir));
  EXPECT_FALSE(files::IsFile(dir + "/missing"));
  EXPECT_FALSE(files::IsFile(dir + "/dangling"));
  EXPECT_TRUE(commandExists("sh"));
  EXPECT_TRUE(commandExists("/bin/sh"));
  EXPECT_FALSE(commandExists("tarnvik-no-such-tool"));
  // A name with a slash is checked where it stands, and a.txt was written with mode 0644, so it is
  // not executable.
  EXPECT_FALSE(commandExists(file));  // not executable
  // An empty program list leaves PATH with one empty directory, so even sh is not found.
  onlyOnPath({});
  EXPECT_FALSE(commandExists("sh"));
}

}  // namespace
}  // namespace tarnvik::validation
