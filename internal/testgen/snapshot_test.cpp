/*
 * Tests the snapshot-test generator against fixed inputs: the test file name chosen for each
 * source language, the instruction text put into the request, the setup of snapshot folders and
 * Jest or pytest configuration, and Generate's whole path from reading the source, through a
 * scripted model reply, to the written file. The InWorkDir fixture moves each of its tests into a
 * fresh "work" folder inside a temporary parent. A configuration that climbed above the working
 * directory would therefore land in the parent, which is where the tests look for it. TearDown
 * returns to the previous directory.
 */
#include "internal/testgen/snapshot.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"

namespace tarnvik::testgen {
namespace {

using agents::testutil::ScriptedProvider;
using agents::testutil::TempDir;
using agents::testutil::Text;

// Runs the test body in a fresh working directory inside a fresh parent.
class InWorkDir : public ::testing::Test {
 protected:
  // The previous directory is saved before any chdir so that TearDown can go back to it. "work" is
  // made relative to the parent, and if it could not be made, the assertion on the next chdir
  // reports it.
  void SetUp() override {
    old_ = files::CurrentDir();
    ASSERT_EQ(::chdir(parent.path.c_str()), 0);
    ::mkdir("work", 0755);
    ASSERT_EQ(::chdir("work"), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }
  // Builds an absolute path under parent/work, so the checks hold whatever the current directory
  // is; work("") is the working directory itself, ending in a slash.
  std::string work(const std::string& rel) const { return parent.path + "/work/" + rel; }

  // The parent sits one level above the working directory: a configuration written "one up" from
  // "." would land at parent.path, which the tests check stays empty.
  TempDir parent;
  std::string old_;
};

// Go and Ruby add a suffix, and Python puts test_ before the name in the same folder. Only a
// lowercase .tsx keeps .test.tsx; "Button.TSX", .js and .jsx all get .test.ts. A text file with no
// known language gets _test before its own extension.
TEST(GetTestFilename, ByTheFilesLanguage) {
  struct Case {
    std::string source, want;
  };
  for (const Case& c :
       {Case{"pkg/formatter/formatter.go", "pkg/formatter/formatter_test.go"},
        Case{"components/Button.tsx", "components/Button.test.tsx"},
        Case{"components/Button.TSX", "components/Button.test.ts"}, Case{"src/util.js", "src/util.test.ts"},
        Case{"src/view.jsx", "src/view.test.ts"}, Case{"app/render.py", "app/test_render.py"},
        Case{"render.py", "test_render.py"}, Case{"lib/report.rb", "lib/report_spec.rb"},
        Case{"lib/view.ex", "lib/view_test.ex"}, Case{"notes.txt", "notes_test.txt"}}) {
    SCOPED_TRACE(c.source);
    // The language comes from DetectFromFilename, so each case also depends on how that function
    // reads the extension.
    EXPECT_EQ(getTestFilename(c.source, langdetect::DetectFromFilename(c.source)), c.want);
  }
}

// Go's text names the cupaloy library and its assertion call. Each of the four languages with its
// own text has a "Tests should:" list. Any other language, known or not, gets the single fallback
// sentence.
TEST(GetLanguageInstructions, LibraryTextsAndTheFallback) {
  EXPECT_NE(getLanguageInstructions("go").find("github.com/bradleyjkemp/cupaloy/v2"), std::string::npos);
  EXPECT_NE(getLanguageInstructions("go").find("- Use cupaloy.SnapshotT(t, actualOutput) for assertions"),
            std::string::npos);
  for (const char* language : {"go", "typescript", "python", "ruby"}) {
    SCOPED_TRACE(language);
    EXPECT_NE(getLanguageInstructions(language).find("\nTests should:\n- "), std::string::npos);
  }
  EXPECT_TRUE(getLanguageInstructions("typescript").starts_with("Use Jest snapshot testing.\n"));
  EXPECT_EQ(getLanguageInstructions("elixir"), "Use standard snapshot testing practices for the language.");
  EXPECT_EQ(getLanguageInstructions("unknown"), "Use standard snapshot testing practices for the language.");
}

// Configuration goes in the parent of the snapshot folder. For "components" that parent is the
// working directory. For "." and for the working directory given as an absolute path, the
// configuration stays in the working directory and never goes up into the parent.
TEST_F(InWorkDir, ConfigurationGoesOneUpButNeverOutOfTheWorkingDirectory) {
  ::mkdir("components", 0755);
  ASSERT_TRUE(initializeSnapshotInfra("components", "typescript"));
  EXPECT_TRUE(files::IsDir(work("components/__snapshots__")));
  EXPECT_EQ(*files::ReadFile(work("jest.config.js")), kJestConfig);

  ASSERT_TRUE(initializeSnapshotInfra(".", "python"));
  EXPECT_TRUE(files::IsDir(work("__snapshots__")));
  EXPECT_EQ(*files::ReadFile(work("pytest.ini")), kPytestIni);
  EXPECT_FALSE(files::Exists(parent.path + "/pytest.ini"));

  ASSERT_TRUE(initializeSnapshotInfra(work(""), "typescript")) << "an absolute directory in the working directory";
  EXPECT_FALSE(files::Exists(parent.path + "/jest.config.js"));
}

// A jest.config.js that is already there keeps its content, and setup still succeeds.
TEST_F(InWorkDir, AnExistingConfigurationStays) {
  ::mkdir("a", 0755);
  (void)files::WriteFileAtomic(work("jest.config.js"), "mine\n");
  ASSERT_TRUE(initializeSnapshotInfra("a", "typescript"));
  EXPECT_EQ(*files::ReadFile(work("jest.config.js")), "mine\n");
}

TEST_F(InWorkDir, SnapshotDirectoriesByLanguage) {
  struct Case {
    std::string language, made;
  };
  // Each case uses a folder named by the language's first letter ("g", "r", "e"). Go makes
  // __snapshots__ and Ruby makes snapshots, while Elixir has no folder to check. None of the three
  // writes a Jest or pytest configuration.
  for (const Case& c : {Case{"go", "g/__snapshots__"}, Case{"ruby", "r/snapshots"}, Case{"elixir", ""}}) {
    SCOPED_TRACE(c.language);
    const std::string dir = c.language.substr(0, 1);
    ::mkdir(dir.c_str(), 0755);
    ASSERT_TRUE(initializeSnapshotInfra(dir, c.language));
    if (!c.made.empty()) {
      EXPECT_TRUE(files::IsDir(work(c.made)));
    }
    EXPECT_FALSE(files::Exists(work("jest.config.js")));
    EXPECT_FALSE(files::Exists(work("pytest.ini")));
  }
}

TEST_F(InWorkDir, GenerateCutsTheAnswerAndWritesBesideTheSource) {
  ::mkdir("components", 0755);
  (void)files::WriteFileAtomic(work("components/Button.tsx"), "export const B = 1;\n");
  auto provider = std::make_shared<ScriptedProvider>();
  // Only the line between the fence lines is written; the fences and the "tsx" tag are dropped.
  provider->replies.push_back(Text("```tsx\nimport { B } from './Button';\n```\n"));
  const SnapshotGenerator g = NewSnapshotGenerator(provider, "snap-model");
  auto path = g.Generate(Context::Background(), "components/Button.tsx");
  ASSERT_TRUE(path) << path.error().message();
  // The returned path is relative, as the source path was given.
  EXPECT_EQ(*path, "components/Button.test.tsx");
  EXPECT_EQ(*files::ReadFile(work("components/Button.test.tsx")), "import { B } from './Button';\n");
  ASSERT_EQ(provider->requests.size(), 1u);
  const llm::ChatRequest& req = provider->requests[0];
  EXPECT_EQ(req.Model, "snap-model");
  EXPECT_EQ(req.SystemPrompt, "You are a snapshot testing expert that generates regression tests.");
  // The source "export const B = 1;\n" is followed by two more newlines, so three newlines come
  // before the closing request.
  EXPECT_EQ(req.UserPrompt,
            "Generate snapshot tests for this code:\n\nLanguage: typescript\nFile: components/Button.tsx\n\n" +
                getLanguageInstructions("typescript") +
                "\n\nSource code:\nexport const B = 1;\n\n\n"
                "Generate comprehensive snapshot tests following best practices.\n"
                "Return ONLY the test file content, no explanations.");

  // The next reply is an error, and its message comes back unchanged.
  provider->replies.push_back(Failf("down"));
  (void)files::WriteFileAtomic(work("a.go"), "package a\n");
  auto failed = g.Generate(Context::Background(), "a.go");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "down");
  // After the failed reply, neither the test file nor a snapshot folder is left in the working
  // directory.
  EXPECT_FALSE(files::Exists(work("a_test.go")));
  EXPECT_FALSE(files::Exists(work("__snapshots__")));
  auto missing = g.Generate(Context::Background(), "nosuch.py");
  ASSERT_FALSE(missing);
  // A source that does not exist fails with the read-error prefix followed by the underlying
  // cause.
  EXPECT_TRUE(missing.error().message().starts_with("failed to read source file: ")) << missing.error().message();
}

}  // namespace
}  // namespace tarnvik::testgen
