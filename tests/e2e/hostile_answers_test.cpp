// Answers that models really send, against each kind of writer: a word
// instead of a file, a lone statement, a package clause alone for a file
// that declares more, a foreign package, an appended sentence, configuration
// text that crashed or passed the checks. Each leaves every file of the
// project as it was, says why, and ends the command in failure.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

// A namespace of its own: the e2e sources are compiled as one unit.
namespace tarnvik::e2e::hostile {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

// A file declaring one interface with one method: the input of every gen mock case.
constexpr std::string_view kStore = "package store\n\ntype Store interface {\n\tGet(id string) (string, error)\n}\n";
// Three functions in package m. A rewrite of ProcessData must keep Helper and NewStore, which the
// "package alone" and "a partial file" answers drop.
constexpr std::string_view kDecl =
    "package m\n\nfunc Helper() int { return 1 }\n\nfunc ProcessData(data []byte) error { return nil }\n"
    "\nfunc NewStore() int { return Helper() }\n";
// The source for gen test; its package is pkg, which the "package other" answer contradicts.
constexpr std::string_view kUtil = "package pkg\n\nfunc Add(a, b int) int { return a + b }\n";
// A route file with a sibling test file, the project that refactor api reads.
constexpr std::string_view kRoutes =
    "package main\n\nfunc listUsers() {}\n\nfunc main() {\n\te.GET(\"/users\", listUsers)\n}\n";
constexpr std::string_view kRoutesTest = "package main\n\nimport \"testing\"\n\nfunc TestX(t *testing.T) {}\n";
// A type and its constructor; the answer for "the type alone" keeps User and loses NewUser.
constexpr std::string_view kModel =
    "package m\n\ntype User struct {\n\tID int\n}\n\nfunc NewUser() User { return User{} }\n";

// One run: args are the command line, files are written into the project first, answer is served
// for each chat request, and said must appear in standard output or standard error.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::map<std::string, std::string> files;
  std::string answer;
  std::string said;  // a part of what the command prints
};

// A TOML answer whose dotted key hides behind a string that closes in four
// quotes: 500,000 parts once overflowed the parser's stack.
std::string deepTOML() {
  // Starting from "c" and adding ".c" 499,999 times gives 500,000 parts in 999,999 characters.
  std::string key = "c";
  for (int i = 1; i < 500000; ++i) key += ".c";
  // The deep key sits inside an inline table after the quoted name, and the expected failure is
  // the 256-level nesting limit, not a crash.
  return "server = {name = \"\"\"x\"\"\"\", " + key + " = 1}\n";
}

std::vector<Case> cases() {
  // sig has a go.mod and the three-function file; mock has only the store file and no go.mod.
  const std::map<std::string, std::string> sig = {{"go.mod", "module m\n\ngo 1.21\n"}, {"a.go", std::string(kDecl)}};
  const std::map<std::string, std::string> mock = {{"store/store.go", std::string(kStore)}};
  return {
      {"ok for a rewrite",
       {"refactor", "signature", "ProcessData", "(ctx int, data []byte) error"},
       sig,
       "ok",
       "answer is not valid Go: expected package clause, found ok"},
      {"Done for a mock", {"gen", "mock", "store/store.go"}, mock, "Done", "expected package clause, found Done"},
      {"ok for a mock", {"gen", "mock", "store/store.go"}, mock, "ok", "expected package clause, found ok"},
      {"a lone statement", {"gen", "mock", "store/store.go"}, mock, "x := 1", "expected package clause, found x"},
      {"a function without a package",
       {"gen", "mock", "store/store.go"},
       mock,
       "func main() {}",
       "expected package clause, found func"},
      {"a statement after the clause",
       {"gen", "mock", "store/store.go"},
       mock,
       "package store\n\nx := 1\n",
       // The line in the mock as it would be, after its header line.
       "expected declaration, found x at line 5"},
      {"package alone for an existing file",
       {"refactor", "signature", "ProcessData", "(ctx int, data []byte) error"},
       sig,
       "package m\n",
       "answer drops declarations of "},
      {"a partial file",
       {"refactor", "signature", "ProcessData", "(ctx int, data []byte) error"},
       sig,
       "```go\npackage m\n\nfunc ProcessData(ctx int, data []byte) error { return nil }\n```",
       ": Helper, NewStore"},
      {"the type alone",
       {"refactor", "type", "User", "struct { ID int64 }"},
       {{"go.mod", "module m\n\ngo 1.21\n"}, {"user.go", std::string(kModel)}},
       "package m\n\ntype User struct {\n\tID int64\n}\n",
       ": NewUser"},
      {"a foreign package for a test",
       {"gen", "test", "pkg/util.go"},
       {{"go.mod", "module example.com/calc\n\ngo 1.19\n"}, {"pkg/util.go", std::string(kUtil)}},
       "package other\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {}\n",
       "answer is not valid Go: package other, but the package here is pkg"},
      {"an appended sentence",
       {"refactor", "api"},
       {{"go.mod", "module m\n\ngo 1.21\n"},
        {"api/routes.go", std::string(kRoutes)},
        {"api/routes_test.go", std::string(kRoutesTest)}},
       "ok",
       "answer is not valid Go: expected declaration, found ok at line "},
      {"a TOML key half a million parts deep",
       {"cfg", "update", "--apply", "port", "2"},
       {{"go.mod", "module m\n\ngo 1.21\n"}, {"config.toml", "port = 1\n"}},
       deepTOML(),
       "answer is not valid TOML: nested deeper than 256 levels"},
      {"YAML that breaks with its final line feed",
       {"cfg", "update", "--apply", "port", "2"},
       {{"config.yaml", "port: 1\n"}},
       ":\n!\n!",
       "config.yaml: answer is not valid YAML"},
  };
}

// Every file under dir with its content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const std::string& rel : Sandbox::Tree(dir)) {
    const std::string path = dir + "/" + rel;
    // Directories map to a marker, so a directory created or removed changes the map as surely as
    // a file written, added or deleted.
    out[rel] = fs::is_regular_file(path) ? Sandbox::ReadFile(path) : "<dir>";
  }
  return out;
}

TEST(HostileAnswers, LeaveEveryFileAsItWasAndFail) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox and server for each case, so no case sees another's files or requests.
    Sandbox box;
    fakemodel::FakeModelServer server;
    // setup.yaml makes the fake backend the default and points it at this server's URL.
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: default-model\n");
    for (const auto& [rel, text] : c.files) Sandbox::WriteFile(box.project() + "/" + rel, text);
    const std::string answer = c.answer;
    // The handler returns the same answer for every request, so a command that asks more than once
    // still gets only hostile text.
    server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) { return ChatText(answer); });
    const auto before = snapshot(box.project());
    // GOPROXY=off stops any Go tool the command runs from downloading modules, and the shared
    // GOCACHE spares each case a fresh build of the standard library.
    RunResult r = box.Run(c.args, {{"FAKE_API_KEY", "k"}, {"GOCACHE", GoCache()}, {"GOPROXY", "off"}});
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said;
    // Under RunResult's convention a crash shows as 128 or above, as SIGSEGV's 11 gives 139; any
    // lower non-zero status is an ordinary failure.
    EXPECT_LT(r.status, 128) << said;  // no crash
    EXPECT_TRUE(Contains(said, c.said)) << said;
    // Comparing whole snapshots catches any file changed, added or removed, and any directory too.
    EXPECT_EQ(snapshot(box.project()), before) << said;
  }
}

// A file two patterns match is asked about once.
TEST(HostileAnswers, CfgUpdateAsksAboutEachFileOnce) {
  Sandbox box;
  fakemodel::FakeModelServer server;
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                     "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                     "        base_url: " +
                         server.BaseURL() + "\n        default_model: default-model\n");
  // go.mod sits beside config.toml, as in the TOML case above, but this time the answer is valid.
  Sandbox::WriteFile(box.project() + "/go.mod", "module m\n\ngo 1.21\n");
  Sandbox::WriteFile(box.project() + "/config.toml", "port = 1\n");
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) { return ChatText("port = 2"); });
  RunResult r = box.Run({"cfg", "update", "--apply", "port", "2"}, {{"FAKE_API_KEY", "k"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Exactly one request, whatever number of patterns matched the file.
  EXPECT_EQ(server.RequestsTo("/chat/completions").size(), 1u);
  EXPECT_TRUE(Contains(r.out, "✅ Applied 1 change(s)")) << r.out;
  // The answer "port = 2" has no line end; the writer appends one, giving "port = 2\n".
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/config.toml"), "port = 2\n");
}

// A resolution of a CRLF file keeps the answer's line ends, and the one the
// writer adds follows them.
TEST(HostileAnswers, MergeResolveKeepsCRLF) {
  Sandbox box;
  fakemodel::FakeModelServer server;
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                     "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                     "        base_url: " +
                         server.BaseURL() + "\n        default_model: default-model\n");
  // A git repository made in the project directory itself, so merge resolve runs inside it.
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  const std::string f = box.project() + "/f.txt";
  Sandbox::WriteFile(f, "l1\r\nbase\r\nl3\r\n");
  repo.CommitAll("base");
  // The other branch and the original branch ("-" is the previous one) each change only the middle
  // line, so the merge below conflicts there.
  repo.Git({"checkout", "-q", "-b", "other"});
  Sandbox::WriteFile(f, "l1\r\nother\r\nl3\r\n");
  repo.CommitAll("other");
  repo.Git({"checkout", "-q", "-"});
  Sandbox::WriteFile(f, "l1\r\nmine\r\nl3\r\n");
  repo.CommitAll("mine");
  repo.Git({"merge", "other"});
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText("l1\r\nMERGED\r\nl3\r\n"); });
  // The repository's environment, with the key the fake backend needs added.
  auto env = repo.Env();
  env["FAKE_API_KEY"] = "k";
  RunResult r = box.Run({"merge", "resolve"}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The answer already ends in CRLF, so the file must equal it byte for byte.
  EXPECT_EQ(Sandbox::ReadFile(f), "l1\r\nMERGED\r\nl3\r\n");
}

}  // namespace
}  // namespace tarnvik::e2e::hostile
