/*
 * Exercises the build, test and lint verifiers on throwaway projects under the fixture's tmp
 * directory, checking the deciding output, the error text and the fixed notes written when there
 * is nothing to check. Each test writes or changes files and then calls verify, which runs Verify
 * with a background context. The verifiers report every failure inside the result, so verify fails
 * the test when an error value comes back and hands on an empty, unsuccessful result so the later
 * expectations still run. changedFiles and isCodeFile are checked directly too.
 */
#include "internal/maestro/verifiers.hpp"

#include "internal/maestro/sandbox_testing.hpp"

namespace tarnvik::maestro {
namespace {

using testutil::Sandbox;
namespace fs = std::filesystem;
using VerifierTest = Sandbox;

VerificationResult verify(Verifier& v) {
  Context ctx = Context::Background();
  auto r = v.Verify(ctx);
  EXPECT_TRUE(r.has_value());
  return r ? *r : VerificationResult{};
}

// The steps build on each other: an untouched module, then a non-code change, then a wrong Add
// that compiles, then one that does not. A Go test failure is reported with exit status 1 and a
// compile failure with exit status 2, each naming the package directory.
TEST_F(VerifierTest, GoModuleThatBuildsAndOneThatFails) {
  const std::string dir = tmp + "/proj";
  goModule(dir);
  BuildVerifier build(dir, "go");
  TestVerifier test(dir, "go");
  ASSERT_EQ(detectLanguage(dir), "go");

  // Nothing changed yet.
  EXPECT_EQ(verify(build).Output, "No files modified, skipping build");

  write(dir, "README.md", "# demo\nmore\n");
  auto r = verify(build);
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "No code files modified, skipping build");
  // Only README.md changed, so no code file is left to narrow to and the test verifier falls back
  // to running every package.
  r = verify(test);  // no code file kept: the whole suite
  EXPECT_TRUE(r.Success) << r.Output;
  EXPECT_NE(r.Output.find("ok"), std::string::npos) << r.Output;

  write(dir, "add.go", "package main\n\nfunc Add(a, b int) int { return a - b }\n");
  r = verify(build);
  EXPECT_TRUE(r.Success) << r.Output;
  EXPECT_EQ(r.Output, "build succeeded for modified packages");
  // Building the modified packages must not leave the module's program binary behind in the source
  // directory.
  EXPECT_FALSE(fs::exists(dir + "/demo")) << "the build left the module's program among the sources";
  r = verify(test);
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Output.find("bad sum"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Error.message(), "tests failed in package " + dir + ": exit status 1");

  write(dir, "add.go", "package main\n\nfunc Add(a, b int) int { return a + undefinedName }\n");
  r = verify(build);
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Output.find("undefined: undefinedName"), std::string::npos) << r.Output;
  EXPECT_EQ(r.Error.message(), "build failed in package " + dir + ": exit status 2");
}

TEST_F(VerifierTest, NewFilesCountAndProjectInASubfolderOfItsRepository) {
  const std::string repo = tmp + "/repo";
  write(repo, "other/notes.txt", "x\n");
  goModule(repo + "/proj");  // commits nothing in repo yet; make repo the repository
  // The repository goModule made is removed so that repo, one level up, becomes the repository and
  // the project sits in a subfolder of it.
  fs::remove_all(repo + "/proj/.git");
  gitInit(repo);
  const std::string dir = repo + "/proj";

  // A new, untracked package directory without its own go.mod: the whole
  // project is built, and the broken new file fails it.
  write(dir, "util/util.go", "package util\n\nfunc F() int { return \"no\" }\n");
  write(dir, ".tarnvik/checkpoints/x.go", "not go");
  write(dir, "trace_abc_20240101_000000.json", "{}");
  Context ctx = Context::Background();
  auto changed = changedFiles(ctx, dir);
  ASSERT_TRUE(changed);
  // Paths are relative to dir, not to the repository, and other/notes.txt outside dir is not
  // listed; the .tarnvik file and the trace json are left out.
  EXPECT_EQ(*changed, std::vector<std::string>{"util/util.go"});

  BuildVerifier build(dir, "go");
  auto r = verify(build);
  EXPECT_FALSE(r.Success);
  // A new package without its own go.mod makes the build cover the whole project, so the message
  // names the project rather than a package.
  EXPECT_EQ(r.Error.message(), "build failed in project: exit status 2");

  write(dir, "util/util.go", "package util\n\nfunc F() int { return 1 }\n");
  write(dir, "main.go", "package main\n\nimport \"fmt\"\n\nfunc main() { fmt.Println(Add(2, 2)) }\n");
  changed = changedFiles(ctx, dir);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::vector<std::string>{"main.go", "util/util.go"}));
  r = verify(build);
  EXPECT_TRUE(r.Success) << r.Output;
  r = verify(*NewTestVerifier(dir));
  EXPECT_TRUE(r.Success) << r.Output;
  EXPECT_EQ(r.Output, "tests passed for modified packages");
}

TEST_F(VerifierTest, OutsideARepository) {
  const std::string dir = tmp + "/plain";
  write(dir, "go.mod", "module example.com/plain\n\ngo 1.19\n");
  write(dir, "main.go", "package main\n\nfunc main() {}\n");
  auto r = verify(*NewBuildVerifier(dir));
  EXPECT_TRUE(r.Success);
  // With git unable to list changes, the build is skipped with a note yet still counts as a
  // success.
  EXPECT_EQ(r.Output, "Could not get modified files, skipping build");
  r = verify(*NewTestVerifier(dir));  // the whole suite
  EXPECT_TRUE(r.Success) << r.Output;
  r = verify(*NewLintVerifier(dir));  // go vet without golangci-lint
  EXPECT_TRUE(r.Success) << r.Output;
}

TEST_F(VerifierTest, PythonChecksTheChangedFiles) {
  const std::string dir = tmp + "/py";
  write(dir, "requirements.txt", "");
  write(dir, "app.py", "print('hi')\n");
  gitInit(dir);
  ASSERT_EQ(detectLanguage(dir), "python");

  write(dir, "app.py", "def broken(:\n");
  auto r = verify(*NewBuildVerifier(dir));
  EXPECT_FALSE(r.Success);
  EXPECT_NE(r.Output.find("SyntaxError"), std::string::npos) << r.Output;
  // The Python build failure names no package, unlike the Go one.
  EXPECT_EQ(r.Error.message(), "build failed: exit status 1");

  write(dir, "app.py", "print('fixed')\n");
  write(dir, "new_module.py", "X = 1\n");
  r = verify(*NewBuildVerifier(dir));
  // The untracked new_module.py takes part in the check alongside the fixed app.py.
  EXPECT_TRUE(r.Success) << r.Output;

  // No pytest.ini or setup.py: no tests; no ruff or flake8 on the path: no lint.
  r = verify(*NewTestVerifier(dir));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "");
  // The lint expectation holds only on a machine where neither linter is on the path, so it is
  // skipped otherwise.
  if (!proc::LookPath("ruff") && !proc::LookPath("flake8")) {
    r = verify(*NewLintVerifier(dir));
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Output, "");
  }
}

TEST_F(VerifierTest, LanguagesWithNothingToRun) {
  const std::string dir = tmp + "/js";
  write(dir, "package.json", "{\"name\": \"x\"}\n");
  write(dir, "index.js", "console.log(1)\n");
  gitInit(dir);
  write(dir, "index.js", "console.log(2)\n");
  // No ESLint configuration: the lint check runs nothing.
  auto r = verify(*NewLintVerifier(dir));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Output, "");

  // Passing the language directly bypasses detectLanguage; for these languages every verifier
  // succeeds without running anything.
  for (const char* lang : {"rust", "unknown"}) {
    SCOPED_TRACE(lang);
    BuildVerifier b(dir, lang);
    TestVerifier t(dir, lang);
    LintVerifier l(dir, lang);
    for (Verifier* v : std::initializer_list<Verifier*>{&b, &t, &l}) {
      auto res = verify(*v);
      EXPECT_TRUE(res.Success);
      EXPECT_EQ(res.Output, "");
    }
  }
}

TEST(IsCodeFile, PlainEndings) {
  EXPECT_TRUE(isCodeFile("a/b.go"));
  EXPECT_TRUE(isCodeFile("x.exs"));
  // The extension match is case-sensitive, so an upper-case ending is not code.
  EXPECT_FALSE(isCodeFile("x.GO"));
  EXPECT_FALSE(isCodeFile("README.md"));
}

}  // namespace
}  // namespace tarnvik::maestro
