// `tarnvik gen test`, `gen integration` and `gen snapshot` end to end: the
// built binary in a sandbox against the fake model server, with the written
// tests checked by the real toolchains (go, tsc, python, node, pytest).

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::e2e {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;
using fakemodel::ChatToolCalls;

// This wraps code in a Markdown code fence with a language tag, the form the fake model's answers
// take. For example, fenced("go", "x") gives "```go\nx\n```".
std::string fenced(std::string_view tag, std::string_view code) {
  return "```" + std::string(tag) + "\n" + std::string(code) + "\n```";
}

// Each test gets its own sandbox and fake model server. SetUp points the configuration at that
// server before any run.
class Gen : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake backend is the default, talks the openai protocol to the fake server's URL, and
    // maps the query agent to query-model. The tests rely on that mapping when they check the
    // "model" field of requests.
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: default-model\n"
                           "        agent_models:\n            query: query-model\n");
  }

  // Go runs fully offline inside the sandbox. GOPROXY=off stops module downloads, GOPATH sits
  // under the sandbox home, and the Go build cache is shared between runs. FAKE_API_KEY gives the
  // backend a key.
  RunResult run(const std::vector<std::string>& args) {
    return box.Run(args, {{"FAKE_API_KEY", "k"},
                          {"GOCACHE", GoCache()},
                          {"GOPROXY", "off"},
                          {"GOFLAGS", "-mod=mod"},
                          {"GOPATH", box.home() + "/gopath"}});
  }
  // file and has take paths relative to the project directory, the place where the generated files
  // are written.
  std::string file(const std::string& rel) const { return box.project() + "/" + rel; }
  bool has(const std::string& rel) const { return fs::exists(file(rel)); }

  Sandbox box;
  fakemodel::FakeModelServer server;
};

// --- gen test -------------------------------------------------------------

constexpr std::string_view kUtil = "package pkg\n\nfunc Add(a, b int) int { return a + b }\n";
// This test compiles against kUtil. kUtilTestNoImport has the same body without `import
// "testing"`, so it fails to compile and drives the invalid case.
constexpr std::string_view kUtilTest =
    "package pkg\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 "
    "{\n\t\tt.Fatal(\"sum\")\n\t}\n}\n";
constexpr std::string_view kUtilTestNoImport =
    "package pkg\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 {\n\t\tt.Fatal(\"sum\")\n\t}\n}\n";

TEST_F(Gen, GoUnitTestReadsTheSourceAndCompilesWithItsPackage) {
  Sandbox::WriteFile(file("go.mod"), "module example.com/calc\n\ngo 1.19\n");
  Sandbox::WriteFile(file("pkg/util.go"), std::string(kUtil));
  // Two answers are queued. First comes a tool call asking to read the source, then a text answer
  // with prose around a fenced block. Only the fenced code is saved, as the file check below
  // shows.
  server.Enqueue("/chat/completions", ChatToolCalls({{"r1", "read_file", {{"path", "pkg/util.go"}}}}));
  server.Enqueue("/chat/completions",
                 ChatText("Here is the test file.\n\n" + fenced("go", kUtilTest) + "\n\nIt covers Add."));
  RunResult r = run({"gen", "test", "pkg/util.go"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The test file name comes from the source: pkg/util.go gives pkg/util_test.go. "(valid)" means
  // it compiled together with its package.
  EXPECT_EQ(r.out, "🧪 Generating unit tests for: pkg/util.go\n✅ Generated pkg/util_test.go (valid)\n");
  EXPECT_EQ(Sandbox::ReadFile(file("pkg/util_test.go")), kUtilTest);
  // No earlier test file existed, so no backup is made.
  EXPECT_FALSE(has("pkg/util_test.go.bak"));

  // There are two requests: one that got the tool call back, and one carrying the tool's result
  // that got the final text.
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  const auto first = requests[0].BodyJSON(), second = requests[1].BodyJSON();
  EXPECT_EQ(first["model"], "query-model");
  EXPECT_FALSE(first["tools"].empty());
  const auto& messages = first["messages"];
  ASSERT_EQ(messages.size(), 2u);  // the agent's system prompt and the one user message
  EXPECT_EQ(messages[1]["role"], "user");
  const std::string prompt = messages[1]["content"];
  EXPECT_TRUE(prompt.starts_with("Generate comprehensive unit tests for this Go file:\n\nFile: pkg/util.go\n"));
  EXPECT_NE(prompt.find("ready to save as pkg/util_test.go."), std::string::npos) << prompt;
  bool toolResult = false;
  // The second request must contain a tool message holding the source text ("func Add"). That
  // proves the read_file result was sent back to the model.
  for (const auto& m : second["messages"])
    if (m["role"] == "tool" && m["content"].get<std::string>().find("func Add") != std::string::npos) toolResult = true;
  EXPECT_TRUE(toolResult) << second.dump();

  // A test that does not compile is kept, the old one saved beside it.
  server.Enqueue("/chat/completions", ChatText(fenced("go", kUtilTestNoImport)));
  r = run({"gen", "test", "pkg/util.go"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "🧪 Generating unit tests for: pkg/util.go\n💾 Kept the existing pkg/util_test.go as pkg/util_test.go.bak\n"
      "⚠️  Generated pkg/util_test.go (may have compilation issues)\n   Error: generated test does not compile\n");
  EXPECT_EQ(Sandbox::ReadFile(file("pkg/util_test.go")), kUtilTestNoImport);
  EXPECT_EQ(Sandbox::ReadFile(file("pkg/util_test.go.bak")), kUtilTest);
}

TEST_F(Gen, UnitTestsAcrossLanguages) {
  struct Case {
    std::string name, marker, source, answer, testFile, content;
    bool valid;
  };
  // The marker file in the project root selects the language; the source content does not. The
  // cases cover these paths: Python tests go beside the source as test_calc.py, .tsx gives
  // .test.ts, Ruby gives _spec.rb with no syntax check (any text counts as valid), and an Elixir
  // file under apps/core/lib goes to apps/core/test.
  const std::vector<Case> cases = {
      {"python accepted", "requirements.txt", "tools/calc.py",
       fenced("python", "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3"), "tools/test_calc.py",
       "from calc import add\n\n\ndef test_add():\n    assert add(1, 2) == 3", true},
      {"python rejected", "requirements.txt", "tools/calc.py", fenced("python", "def test_add(:\n    pass"),
       "tools/test_calc.py", "def test_add(:\n    pass", false},
      {"typescript accepted", "package.json", "src/app.tsx", fenced("ts", "const n: number = 1 + 2;\nexport {};"),
       "src/app.test.ts", "const n: number = 1 + 2;\nexport {};", true},
      {"typescript rejected", "package.json", "src/app.tsx", fenced("ts", "const n: number = \"three\";\nexport {};"),
       "src/app.test.ts", "const n: number = \"three\";\nexport {};", false},
      {"ruby: no check", "Gemfile", "lib/report.rb", fenced("ruby", "it is not ruby at all"), "lib/report_spec.rb",
       "it is not ruby at all\n", true},
      {"elixir under an app", "mix.exs", "apps/core/lib/user.ex", fenced("elixir", "defmodule UserTest do\nend"),
       "apps/core/test/user.ex", "defmodule UserTest do\nend", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs in its own sandbox so the marker files do not mix. The configuration is
    // copied from the fixture's sandbox, so all cases share one fake server and its request log.
    Sandbox sandbox;
    Sandbox::WriteFile(sandbox.home() + "/.tarnvik/setup.yaml", Sandbox::ReadFile(box.home() + "/.tarnvik/setup.yaml"));
    // package.json gets "{}" so the TypeScript toolchain can read it; the other marker files are
    // left empty.
    Sandbox::WriteFile(sandbox.project() + "/" + c.marker, c.marker == "package.json" ? "{}\n" : "");
    Sandbox::WriteFile(sandbox.project() + "/" + c.source, "def add(a, b):\n    return a + b\n");
    server.Enqueue("/chat/completions", ChatText(c.answer));
    // The server's log holds the requests of earlier cases too, so only the growth by one is
    // checked.
    const size_t before = server.RequestsTo("/chat/completions").size();
    // Only the API key is passed; no case here involves Go.
    RunResult r = sandbox.Run({"gen", "test", c.source}, {{"FAKE_API_KEY", "k"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // The saved file always ends with a newline, which is added when the answer's code lacks one.
    EXPECT_EQ(Sandbox::ReadFile(sandbox.project() + "/" + c.testFile),
              c.content.ends_with('\n') ? c.content : c.content + "\n");
    EXPECT_EQ(r.out, "🧪 Generating unit tests for: " + c.source + "\n" +
                         (c.valid ? "✅ Generated " + c.testFile + " (valid)\n"
                                  : "⚠️  Generated " + c.testFile +
                                        " (may have compilation issues)\n   Error: generated test does not compile\n"));
    auto requests = server.RequestsTo("/chat/completions");
    ASSERT_EQ(requests.size(), before + 1);
    const std::string prompt = requests.back().BodyJSON()["messages"][1]["content"];
    // Ruby and Elixir get a short generic prompt with the source appended verbatim. The other
    // languages get the longer language-specific prompt.
    if (c.marker == "Gemfile" || c.marker == "mix.exs") {
      EXPECT_EQ(prompt, "Generate unit tests for: " + c.source + "\n\ndef add(a, b):\n    return a + b\n");
    } else {
      EXPECT_TRUE(prompt.starts_with("Generate comprehensive unit tests for this ")) << prompt;
    }
  }
}

TEST_F(Gen, UnitTestRefusalsAndFailuresWriteNothing) {
  // For a file directly under lib/ in a mix project, the computed test path equals the source
  // path. The command refuses before any model request and leaves the source unchanged.
  Sandbox::WriteFile(file("mix.exs"), "");
  Sandbox::WriteFile(file("lib/user.ex"), "defmodule User do\nend\n");
  RunResult r = run({"gen", "test", "lib/user.ex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "🧪 Generating unit tests for: lib/user.ex\n");
  EXPECT_NE(r.err.find("Error: failed to generate tests: test file lib/user.ex would replace its source file\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Sandbox::ReadFile(file("lib/user.ex")), "defmodule User do\nend\n");
  EXPECT_TRUE(server.RequestsTo("/chat/completions").empty());

  // A missing source fails at the read, before the model is asked.
  r = run({"gen", "test", "lib/nosuch.ex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: failed to generate tests: failed to read source file: "), std::string::npos) << r.err;

  // The fake server answers this request with HTTP 500. The test path would be under apps/a/test,
  // and that directory must not be created.
  server.Enqueue("/chat/completions", fakemodel::APIError("the model is down", "", 500));
  Sandbox::WriteFile(file("apps/a/lib/x.ex"), "x\n");
  r = run({"gen", "test", "apps/a/lib/x.ex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: failed to generate tests: LLM failed to generate tests: "), std::string::npos) << r.err;
  EXPECT_FALSE(has("apps/a/test"));
}

// --- gen integration --------------------------------------------------------

constexpr std::string_view kUserService =
    "package svc\n\nimport \"database/sql\"\n\ntype UserService struct {\n\tdb    *sql.DB\n\tname  string\n"
    "\tcache map[string]int\n}\n\nfunc (s *UserService) Get(id int) string { return s.name }\n\n"
    "func (s *UserService) Save(name string) error {\n\ts.name = name\n\treturn nil\n}\n";
// The build tag keeps this test out of a plain `go test`. It exercises the Save and Get methods of
// kUserService.
constexpr std::string_view kIntegrationTest =
    "//go:build integration\n\npackage svc\n\nimport \"testing\"\n\nfunc TestSaveThenGet(t *testing.T) {\n"
    "\ts := &UserService{}\n\tif err := s.Save(\"ann\"); err != nil || s.Get(1) != \"ann\" {\n"
    "\t\tt.Fatal(\"round trip\")\n\t}\n}\n";

TEST_F(Gen, IntegrationTestDescribesTheComponentsAndCompilesWithThePackage) {
  Sandbox::WriteFile(file("go.mod"), "module example.com/app\n\ngo 1.19\n");
  Sandbox::WriteFile(file("svc/user.go"), std::string(kUserService));
  server.Enqueue("/chat/completions", ChatText("Sure!\n" + fenced("go", kIntegrationTest) + "\n"));
  // The argument is a package directory, not a file.
  RunResult r = run({"gen", "integration", "svc"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The printed path is absolute and fully resolved, unlike the relative paths of `gen test`.
  // canonical resolves any symlink in the sandbox's path so the strings match.
  const std::string written = fs::canonical(box.project()).string() + "/svc/integration_test.go";
  EXPECT_EQ(r.out, "🔗 Generating integration tests for: svc\n✅ Generated " + written +
                       " (valid)\n\nRun with: go test -tags=integration\n");
  EXPECT_EQ(Sandbox::ReadFile(file("svc/integration_test.go")), kIntegrationTest);
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].BodyJSON();
  EXPECT_EQ(body["model"], "query-model");
  // The request has no tools, or an empty list: integration generation asks once, with no tool
  // round.
  EXPECT_FALSE(body.contains("tools") && !body["tools"].empty());
  const std::string prompt = body["messages"].back()["content"];
  // The prompt describes the package's components. It lists the struct, its kind, its methods in
  // brackets, and sql.DB taken from the *sql.DB field; the string and map fields do not appear as
  // dependencies.
  EXPECT_NE(prompt.find("Package: svc\n\nComponents:\n- UserService (service): [Get Save]\n  Dependencies: [sql.DB]\n"),
            std::string::npos)
      << prompt;

  // One that calls what the package lacks: reported, kept, the old one saved.
  const std::string broken =
      "//go:build integration\n\npackage svc\n\nimport \"testing\"\n\n"
      "func TestMissing(t *testing.T) { newTestDatabase(t) }\n";
  server.Enqueue("/chat/completions", ChatText(fenced("go", broken)));
  r = run({"gen", "integration", "svc"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The wording differs from `gen test`: "may have issues" and "validation failed". The run still
  // exits 0 and keeps the previous file as .bak.
  EXPECT_EQ(r.out, "🔗 Generating integration tests for: svc\n💾 Kept the existing " + written + " as " + written +
                       ".bak\n⚠️  Generated " + written +
                       " (may have issues)\n   Error: validation failed\n\nRun with: go test -tags=integration\n");
  EXPECT_EQ(Sandbox::ReadFile(file("svc/integration_test.go")), broken);
  EXPECT_EQ(Sandbox::ReadFile(file("svc/integration_test.go.bak")), kIntegrationTest);
}

TEST_F(Gen, IntegrationTestErrors) {
  Sandbox::WriteFile(file("go.mod"), "module example.com/app\n\ngo 1.19\n");
  Sandbox::WriteFile(file("cfg/config.go"), "package cfg\n\ntype Config struct{ Name string }\n");
  Sandbox::WriteFile(file("svc/user.go"), std::string(kUserService));
  // Only one error answer is queued. Only the svc case reaches the model; the other two fail
  // before any request, which the final count of one confirms.
  server.Enqueue("/chat/completions", fakemodel::APIError("overloaded", "", 500));
  struct Case {
    std::string path, message;
  };
  // The cases fail in turn. "nosuch" does not exist and fails the Go check. cfg has only a struct
  // with no methods, so no components are found. svc reaches the model and gets the error.
  for (const Case& c : {Case{"nosuch", "integration test generation currently only supports Go"},
                        Case{"cfg", "no components found in cfg"}, Case{"svc", "failed to generate test code: "}}) {
    SCOPED_TRACE(c.path);
    RunResult r = run({"gen", "integration", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: failed to generate integration tests: " + c.message), std::string::npos) << r.err;
    // No integration test file is written in any case.
    EXPECT_FALSE(has(c.path + "/integration_test.go"));
  }
  EXPECT_EQ(server.RequestsTo("/chat/completions").size(), 1u);
}

// --- gen snapshot -----------------------------------------------------------

TEST_F(Gen, SnapshotOfAReactComponentWithItsJestConfiguration) {
  Sandbox::WriteFile(file("components/Button.tsx"), "export const Button = () => <button>Hi</button>;\n");
  // The fence is tagged tsx. The saved test file holds only the code inside it, ending in a
  // newline.
  server.Enqueue("/chat/completions", ChatText("```tsx\nimport { Button } from './Button';\n```"));
  RunResult r = run({"gen", "snapshot", "components/Button.tsx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "📸 Generating snapshot tests for: components/Button.tsx\n✅ Generated: components/Button.test.tsx\n"
            "\n💡 Next steps:\n  1. Run the tests to generate initial snapshots\n"
            "  2. Review the snapshots in __snapshots__/\n  3. Commit both test files and snapshots\n");
  EXPECT_EQ(Sandbox::ReadFile(file("components/Button.test.tsx")), "import { Button } from './Button';\n");
  // An empty __snapshots__ directory is created beside the component for the snapshots that the
  // first test run will write.
  EXPECT_TRUE(fs::is_directory(file("components/__snapshots__")));
  // node loads the generated jest.config.js from the project directory and prints its preset. This
  // proves the file is valid JavaScript with preset ts-jest.
  RunResult node =
      box.RunProgram("/usr/bin/env", {"node", "-e", "process.stdout.write(require('./jest.config.js').preset)"});
  EXPECT_EQ(node.status, 0) << node.err;
  EXPECT_EQ(node.out, "ts-jest");
  const auto body = server.RequestsTo("/chat/completions")[0].BodyJSON();
  // Language typescript is derived from the .tsx extension and sent with the file's path.
  EXPECT_NE(
      body["messages"].back()["content"].get<std::string>().find("Language: typescript\nFile: components/Button.tsx\n"),
      std::string::npos);

  // An existing jest.config.js is left untouched on the second run. The earlier test file is saved
  // as .bak before the new one is written.
  Sandbox::WriteFile(file("jest.config.js"), "module.exports = { preset: 'mine' };\n");
  server.Enqueue("/chat/completions", ChatText("```ts\nsecond\n```"));
  r = run({"gen", "snapshot", "components/Button.tsx"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("💾 Kept the existing components/Button.test.tsx as components/Button.test.tsx.bak\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Sandbox::ReadFile(file("components/Button.test.tsx")), "second\n");
  EXPECT_EQ(Sandbox::ReadFile(file("jest.config.js")), "module.exports = { preset: 'mine' };\n");
}

TEST_F(Gen, SnapshotInTheWorkingDirectoryRunsUnderPytest) {
  Sandbox::WriteFile(file("render.py"), "def render(name):\n    return '<' + name + '>'\n");
  server.Enqueue(
      "/chat/completions",
      ChatText(
          fenced("python", "from render import render\n\n\ndef test_render():\n    assert render('a') == '<a>'\n")));
  RunResult r = run({"gen", "snapshot", "render.py"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("✅ Generated: test_render.py\n"), std::string::npos) << r.out;
  EXPECT_TRUE(has("test_render.py"));
  EXPECT_TRUE(fs::is_directory(file("__snapshots__")));
  // pytest.ini is written into the project directory, where the source sits. The next check shows
  // it is not placed one level up.
  EXPECT_EQ(Sandbox::ReadFile(file("pytest.ini")),
            "[pytest]\ntestpaths = .\npython_files = test_*.py\npython_classes = Test*\npython_functions = test_*\n");
  EXPECT_FALSE(fs::exists(fs::path(box.project()).parent_path() / "pytest.ini"));
  // pytest runs the generated test for real. "-p no:cacheprovider" stops it writing a
  // .pytest_cache into the project.
  RunResult pytest = box.RunProgram("/usr/bin/env", {"pytest", "-q", "-p", "no:cacheprovider"});
  EXPECT_EQ(pytest.status, 0) << pytest.out << pytest.err;
  EXPECT_NE(pytest.out.find("1 passed"), std::string::npos) << pytest.out;
}

TEST_F(Gen, SnapshotFailuresLeaveNothingBehind) {
  RunResult r = run({"gen", "snapshot", "nosuch.go"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: failed to generate snapshot tests: failed to read source file: "), std::string::npos)
      << r.err;
  Sandbox::WriteFile(file("fmt.go"), "package fmt\n");
  server.Enqueue("/chat/completions", fakemodel::APIError("no capacity", "", 500));
  // The model's HTTP 500 fails the run after the source was read.
  r = run({"gen", "snapshot", "fmt.go"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: failed to generate snapshot tests: "), std::string::npos) << r.err;
  // After both failures the project holds only fmt.go: no test file, snapshot directory or config
  // is left behind.
  EXPECT_EQ(Sandbox::Tree(box.project()), std::vector<std::string>{"fmt.go"});
}

}  // namespace
}  // namespace tarnvik::e2e
