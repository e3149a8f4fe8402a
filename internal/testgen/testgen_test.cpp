/*
 * Tests the unit-test generator piece by piece and as a whole: the test path each language's
 * naming rule gives, the request text, the language chosen for a project, and GenerateUnitTests on
 * relative, rooted, absolute-inside and absolute-outside sources and on a failing reply. It also
 * covers writeGenerated's backups and package check, and the Validator run with the real Go,
 * Python and TypeScript tools. Generation runs in temporary project folders against a scripted
 * provider, whose recorded requests show whether the model was asked at all.
 */
#include "internal/testgen/testgen.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"

namespace tarnvik::testgen {
namespace {

using agents::testutil::ScriptedProvider;
using agents::testutil::TempDir;
using agents::testutil::Text;

// Sets only workDir and language, with no provider or query agent, so it serves only the path and
// prompt methods, which read nothing else.
TestGenerator generatorFor(const std::string& language, const std::string& dir = "/proj") {
  TestGenerator g;
  g.workDir = dir;
  g.language = language;
  return g;
}

// Worked cases: "src/app.tsx" splits into the stem "src/app" and the extension ".tsx", which is
// not .js or .jsx, so it gets ".test.ts". "./a/../calc.py" becomes "./a/../test_calc.py", which
// cleans to "test_calc.py". "lib/user.rb" has no "/lib/" after a slash, so it stays in lib.
TEST(GetTestFilePath, NamingRuleOfEachLanguage) {
  struct Case {
    std::string language, source, want;
  };
  // The Elixir "lib/user.ex" case maps to itself, which GenerateUnitTests refuses. In
  // "dir.d/Makefile" the dot belongs to the folder, so no extension is cut and "_test.go" is
  // appended.
  for (const Case& c : {
           Case{"go", "pkg/util.go", "pkg/util_test.go"},
           Case{"go", "main.go", "main_test.go"},
           Case{"typescript", "src/app.tsx", "src/app.test.ts"},
           Case{"typescript", "src/app.jsx", "src/app.test.js"},
           Case{"typescript", "src/util.js", "src/util.test.js"},
           Case{"python", "tools/calc.py", "tools/test_calc.py"},
           Case{"python", "calc.py", "test_calc.py"},
           Case{"python", "./a/../calc.py", "test_calc.py"},
           Case{"ruby", "app/lib/user.rb", "app/spec/user_spec.rb"},
           Case{"ruby", "lib/user.rb", "lib/user_spec.rb"},
           Case{"elixir", "apps/core/lib/user.ex", "apps/core/test/user.ex"},
           Case{"elixir", "lib/user.ex", "lib/user.ex"},
           Case{"java", "src/Main.java", "src/Main_test.java"},
           Case{"go", "dir.d/Makefile", "dir.d/Makefile_test.go"},
       }) {
    SCOPED_TRACE(c.language + " " + c.source);
    EXPECT_EQ(generatorFor(c.language).getTestFilePath(c.source), c.want);
  }
}

TEST(BuildUnitTestPrompt, FullPromptsAndTheShortOne) {
  // The content "package util\n" plus the format's "\n\n" gives three newlines before
  // Requirements. Python's "x = 1", which has no newline of its own, gets two.
  const std::string go = generatorFor("go").buildUnitTestPrompt("pkg/util.go", "package util\n", "pkg/util_test.go");
  EXPECT_TRUE(
      go.starts_with("Generate comprehensive unit tests for this Go file:\n\nFile: pkg/util.go\nContent:\n"
                     "package util\n\n\nRequirements:\n1. Test ALL exported functions and methods\n"))
      << go;
  EXPECT_TRUE(
      go.ends_with("Generate ONLY the complete test file content, ready to save as pkg/util_test.go.\n"
                   "Include package declaration and all necessary imports."))
      << go;
  const std::string py = generatorFor("python").buildUnitTestPrompt("calc.py", "x = 1", "test_calc.py");
  EXPECT_NE(py.find("this Python file:\n\nFile: calc.py\nContent:\nx = 1\n\nRequirements:\n1. Use pytest\n"),
            std::string::npos);
  EXPECT_TRUE(py.ends_with("\n\nGenerate ONLY the complete test file content.")) << py;
  const std::string ts = generatorFor("typescript").buildUnitTestPrompt("a.ts", "x", "a.test.ts");
  EXPECT_NE(ts.find("this TypeScript/JavaScript file:"), std::string::npos);
  EXPECT_NE(ts.find("2. Use Jest or your testing framework\n"), std::string::npos);
  // Both Ruby and Elixir get the short form, which names only the source and never the test path.
  for (const char* language : {"ruby", "elixir"}) {
    EXPECT_EQ(generatorFor(language).buildUnitTestPrompt("lib/a.rb", "code\n", "x"),
              "Generate unit tests for: lib/a.rb\n\ncode\n");
  }
}

// An empty folder detects as "unknown", which becomes Go; a requirements.txt makes the same folder
// Python. No request is made here, so a null provider is enough.
TEST(NewTestGenerator, UnknownProjectIsGo) {
  TempDir dir;
  auto g = NewTestGenerator(nullptr, "m", dir.path);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->language, "go");
  dir.Write("requirements.txt", "");
  EXPECT_EQ(NewTestGenerator(nullptr, "m", dir.path)->language, "python");
}

// For Elixir, "lib/user.ex" has no "/lib/" after a slash, so its test path equals the source. It
// is refused before the model is asked, the source is untouched, and the result's Error repeats
// the returned error.
TEST(GenerateUnitTests, RefusesToReplaceItsSourceBeforeAnyRequest) {
  TempDir dir;
  dir.Write("mix.exs", "");
  dir.Write("lib/user.ex", "defmodule User do\nend\n");
  auto provider = std::make_shared<ScriptedProvider>();
  auto g = NewTestGenerator(provider, "m", dir.path);
  ASSERT_TRUE(g);
  auto [result, err] = g->GenerateUnitTests(Context::Background(), "lib/user.ex");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "test file lib/user.ex would replace its source file");
  EXPECT_EQ(result.Error.message(), err.message());
  EXPECT_TRUE(provider->requests.empty());
  EXPECT_EQ(dir.Read("lib/user.ex"), "defmodule User do\nend\n");
}

// "/lib/a.rb" is not inside the project, so it is re-rooted to "lib/a.rb", which exists. The test
// path "/spec/a_spec.rb" loses its leading slash and is written at spec/a_spec.rb. Ruby has no
// checker, so the result is valid.
TEST(GenerateUnitTests, RootedSourceIsJoinedUnderTheProject) {
  TempDir dir;
  dir.Write("Gemfile", "");
  dir.Write("lib/a.rb", "A = 1\n");
  auto provider = std::make_shared<ScriptedProvider>();
  // Only the first fenced block is kept; "Here:" and "Done." around it are dropped.
  provider->replies.push_back(Text("Here:\n```ruby\nrequire 'a'\n```\nDone."));
  auto g = NewTestGenerator(provider, "m", dir.path);
  auto [result, err] = g->GenerateUnitTests(Context::Background(), "/lib/a.rb");
  ASSERT_FALSE(err) << err.message();
  // The reported test path keeps the leading slash, because it is derived from the source as
  // spelled.
  EXPECT_EQ(result.TestFile, "/spec/a_spec.rb");
  EXPECT_TRUE(result.Valid);
  EXPECT_EQ(dir.Read("spec/a_spec.rb"), "require 'a'\n") << "its directory made under the project";
  ASSERT_EQ(provider->requests.size(), 1u);
  // The prompt quotes the source path as given, leading slash included.
  EXPECT_EQ(provider->requests[0].Messages.back().Content, "Generate unit tests for: /lib/a.rb\n\nA = 1\n");
}

// An absolute path inside the project is the project's file: the test goes
// beside it and is reported where it is. One elsewhere that the project has
// no file for is named as outside, with no request.
TEST(GenerateUnitTests, AnAbsolutePathIsTheProjectsFileOrOutside) {
  TempDir dir;
  dir.Write("Gemfile", "");
  dir.Write("lib/a.rb", "A = 1\n");
  auto provider = std::make_shared<ScriptedProvider>();
  provider->replies.push_back(Text("```ruby\nrequire 'a'\n```"));
  auto g = NewTestGenerator(provider, "m", dir.path);
  auto [result, err] = g->GenerateUnitTests(Context::Background(), dir.path + "/lib/a.rb");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(result.TestFile, dir.path + "/spec/a_spec.rb");
  EXPECT_EQ(dir.Read("spec/a_spec.rb"), "require 'a'\n");
  // Checks that the absolute path was not also used as a folder path nested below the project.
  EXPECT_FALSE(dir.Has(dir.path.substr(1) + "/spec/a_spec.rb"));

  TempDir elsewhere;
  elsewhere.Write("secret.rb", "SECRET = 1\n");
  // Re-rooted below the project, this path names no file there, so it is refused as outside. The
  // request count stays at the single request from the first call.
  auto outside = g->GenerateUnitTests(Context::Background(), elsewhere.path + "/secret.rb");
  ASSERT_TRUE(outside.error);
  EXPECT_EQ(outside.error.message(),
            "failed to read source file: " + elsewhere.path + "/secret.rb is outside the project");
  EXPECT_EQ(provider->requests.size(), 1u);
}

// A failing reply is wrapped as "LLM failed to generate tests: boom" and writes no test file. A
// missing source fails earlier, while TestFile is still empty, because TestFile is set only after
// the read.
TEST(GenerateUnitTests, ModelErrorAndMissingSourceWriteNothing) {
  TempDir dir;
  dir.Write("go.mod", "module x\n");
  dir.Write("a.go", "package x\n");
  auto provider = std::make_shared<ScriptedProvider>();
  provider->replies.push_back(Failf("boom"));
  auto g = NewTestGenerator(provider, "m", dir.path);
  auto failed = g->GenerateUnitTests(Context::Background(), "a.go");
  EXPECT_EQ(failed.error.message(), "LLM failed to generate tests: boom");
  EXPECT_FALSE(dir.Has("a_test.go"));
  auto missing = g->GenerateUnitTests(Context::Background(), "nosuch.go");
  EXPECT_TRUE(missing.error.message().starts_with("failed to read source file: ")) << missing.error.message();
  EXPECT_EQ(missing.result.TestFile, "");
  EXPECT_EQ(missing.result.SourceFile, "nosuch.go");
}

// The first write finds no file, so it makes no backup and no notice. The second keeps "one" as
// .bak. The third finds .bak taken, so it keeps "two" as .bak.1, and its notice takes ".bak.1" as
// the part of the backup name after the path.
TEST(WriteGenerated, KeepsAReplacedFileAsBackup) {
  TempDir dir;
  const std::string path = dir.path + "/a_test.go";
  std::ostringstream notices;
  auto write = [&](std::string text) {
    llm::ChatResponse reply;
    reply.Text = std::move(text);
    return writeGenerated(reply, dir.path, path, {}, &notices);
  };
  ASSERT_TRUE(write("package a // one"));
  EXPECT_EQ(notices.str(), "");
  EXPECT_FALSE(dir.Has("a_test.go.bak"));
  ASSERT_TRUE(write("package a // two"));
  ASSERT_TRUE(write("package a // three"));
  EXPECT_EQ(dir.Read("a_test.go"), "package a // three\n");
  // The first backup stays; the next takes the next free name.
  EXPECT_EQ(dir.Read("a_test.go.bak"), "package a // one\n");
  EXPECT_EQ(dir.Read("a_test.go.bak.1"), "package a // two\n");
  // A test in another package than the one there is refused, the file kept.
  auto foreign = write("package other");
  // The file already there declares package a, so a reply in package other is refused, the file
  // keeps "three", and no third notice is written.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "answer is not valid Go: package other, but the package here is a");
  EXPECT_EQ(dir.Read("a_test.go"), "package a // three\n");
  EXPECT_EQ(notices.str(), "💾 Kept the existing " + path + " as " + path +
                               ".bak\n"
                               "💾 Kept the existing " +
                               path + " as " + path + ".bak.1\n");
}

// The target path is a folder holding a file: the write fails, and it neither changes the folder's
// content nor makes t.bak.
TEST(WriteGenerated, AnUnreadableFileIsNotReplaced) {
  TempDir dir;
  dir.Write("t/keep", "x");
  llm::ChatResponse reply;
  reply.Text = "code";
  auto written = writeGenerated(reply, dir.path, dir.path + "/t", {}, nullptr);
  EXPECT_FALSE(written);
  EXPECT_EQ(dir.Read("t/keep"), "x");
  EXPECT_FALSE(dir.Has("t.bak"));
}

// The checkers themselves; the real toolchains are on the machine.
TEST(Validate, ChecksWithTheLanguagesTools) {
  // Go and Python cases run the real tools. GOPROXY=off keeps the Go check from downloading
  // anything.
  TempDir dir;
  dir.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  dir.Write("pkg/util.go", "package pkg\n\nfunc Add(a, b int) int { return a + b }\n");
  dir.Write("pkg/util_test.go", "package pkg\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) { _ = Add(1, 2) }\n");
  // This file carries the integration build tag and calls an undefined function, so it fails only
  // because -tags integration brings it into the build.
  dir.Write("root_test.go", "//go:build integration\n\npackage m\n\nfunc broken() { undefinedThing() }\n");
  dir.Write("ok.py", "x = 1\n");
  dir.Write("bad.py", "def (:\n");
  // A cache shared by the runs of this test keeps the standard library's
  // build from being paid each time; what it holds never changes a verdict.
  ::setenv("GOCACHE", (std::filesystem::temp_directory_path() / "tarnvik-test-gocache").c_str(), 1);
  ::setenv("GOPROXY", "off", 1);
  const Validator go = NewValidator(dir.path, "go");
  EXPECT_TRUE(go.Validate("pkg/util_test.go"));
  // An absolute test path checks its absolute package folder.
  EXPECT_TRUE(go.Validate(dir.path + "/pkg/util_test.go"));
  EXPECT_FALSE(go.Validate("root_test.go")) << "the integration tag keeps the file in the build";
  const Validator py = NewValidator(dir.path, "python");
  EXPECT_TRUE(py.Validate("ok.py"));
  EXPECT_FALSE(py.Validate("bad.py"));
  EXPECT_TRUE(NewValidator(dir.path, "ruby").Validate("whatever.rb"));

  // PATH is pointed at a folder that does not exist, so python cannot start, and the check fails;
  // PATH is restored afterwards.
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", (dir.path + "/nothing-here").c_str(), 1);
  EXPECT_FALSE(py.Validate("ok.py")) << "a checker that cannot start fails the check";
  ::setenv("PATH", path.c_str(), 1);
}

// With a tsconfig.json the test is checked with the project's settings
// (here a target that knows Set), and only the test, not the project's
// other files; without one, with the compiler's defaults.
TEST(Validate, TypeScriptUsesTheProjectsConfiguration) {
  // Without a tsconfig.json the compiler's defaults reject iterating a Set.
  TempDir dir;
  dir.Write("src/a.test.ts", "export const n: number[] = [];\nfor (const x of new Set([1, 2])) n.push(x);\n");
  dir.Write("src/other.ts", "export const broken: number = 'text';\n");
  const Validator ts = NewValidator(dir.path, "typescript");
  EXPECT_FALSE(ts.Validate("src/a.test.ts")) << "the defaults know no Set";
  dir.Write("tsconfig.json",
            "{\n  // comments are allowed here\n  \"compilerOptions\": {\"target\": \"es2020\", \"types\": []}\n}\n");
  // With the project's configuration, which contains comments and targets es2020, the test passes
  // even though src/other.ts is broken, because the scratch configuration lists only the test file
  // and includes nothing else.
  EXPECT_TRUE(ts.Validate("src/a.test.ts"));
  dir.Write("src/b.test.ts", "export const s: string = 1;\n");
  EXPECT_FALSE(ts.Validate("src/b.test.ts"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Once the checks finish, only src and tsconfig.json remain, so each scratch
  // .tarnvik-tsconfig-*.json file was removed.
  EXPECT_EQ(left, (std::vector<std::string>{"src", "tsconfig.json"})) << "the check's own configuration is removed";
}

}  // namespace
}  // namespace tarnvik::testgen
