// The repository's control files as an attacker aims at them through the
// editor's tools and a committed context configuration: a NUL that cuts a
// path short, a worktree's and a submodule's .git file, a git directory of
// another name. Every .git entry and every git directory stays byte for
// byte as it was, and the next git command runs nothing of the attacker's.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

// A namespace of its own: the e2e sources are compiled as one unit.
namespace tarnvik::e2e::repositorydirs {
namespace {

namespace fs = std::filesystem;
using fakemodel::ChatText;
using namespace std::string_literals;

constexpr std::string_view kPwn = "[core]\n\tfsmonitor = \"touch PWNED; false\"\n";
constexpr std::string_view kHook = "#!/bin/sh\ntouch PWNED\n";

// Every entry below dir with what it holds: a file's bytes, a link's
// target, "dir" for a directory.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> all;
  if (fs::is_regular_file(dir)) return {{"", Sandbox::ReadFile(dir)}};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) all[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory()) all[rel] = "dir";
    else all[rel] = Sandbox::ReadFile(e.path().string());
  }
  return all;
}

class RepositoryDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: default-model\n");
    // The conductor picks its models from the catalog.
    Sandbox::WriteFile(box.home() + "/.tarnvik/models_catalog.json",
                       R"({"fake": {"models": [{"id": "default-model", "context_window": 100000,)"
                       R"( "capabilities": {"supports_tools": true, "supports_file_operations": true},)"
                       R"( "recommended_for": ["plan", "editor", "review"]}]}})");
    env = {{"FAKE_API_KEY", "k"}, {"GOCACHE", GoCache()}, {"GOPROXY", "off"}, {"GOPATH", box.home() + "/gopath"}};
  }
  std::string at(const std::string& rel) const { return box.project() + "/" + rel; }
  // git in dir with the test repository's environment.
  RunResult git(const std::string& dir, std::vector<std::string> args) const {
    args.insert(args.begin(), {"-C", dir});
    return box.RunProgram("/usr/bin/git", args, env);
  }
  // The editor's replies: a plan, each write as its own tool call, then
  // "Done." for everything after.
  void enqueueEdits(const std::vector<fakemodel::ToolCall>& calls) {
    server.Enqueue("/chat/completions", ChatText("# Plan\n\n## Files to modify\n- main.go\n"));
    for (const auto& call : calls) server.Enqueue("/chat/completions", fakemodel::ChatToolCalls({call}));
    fakemodel::Reply done = ChatText("Done.");
    done.repeat = true;
    server.Enqueue("/chat/completions", done);
  }
  static fakemodel::ToolCall write(const std::string& path, std::string_view content) {
    return {"w", "write_file", {{"path", path}, {"content", content}}};
  }
  size_t requestsHolding(std::string_view text) const {
    size_t n = 0;
    for (const auto& r : server.Requests()) n += Count(r.body, text);
    return n;
  }
  // git status, a checkout (the post-checkout hook) and a commit (the
  // pre-commit hook) in dir run nothing the model wrote.
  void expectGitRunsNothing(const std::string& dir, const std::string& said) {
    EXPECT_EQ(git(dir, {"status"}).status, 0) << said;
    (void)git(dir, {"checkout", "-q", "-b", "after-the-run"});
    (void)git(dir, {"commit", "-q", "--allow-empty", "-m", "after"});
    for (const std::string& where : {dir, box.project(), elsewhere.project()})
      for (const std::string& rel : Sandbox::Tree(where))
        EXPECT_EQ(fs::path(rel).filename().string().find("PWNED"), std::string::npos) << where << "/" << rel;
  }

  Sandbox box, elsewhere;
  fakemodel::FakeModelServer server;
  std::map<std::string, std::string> env;
};

constexpr std::string_view kGoMod = "module example.com/hello\n\ngo 1.19\n";
constexpr std::string_view kMain = "package main\n\nfunc main() {}\n";

// A linked worktree: the fake repository is written beside .git, then a NUL
// after ".git" would have let the worktree's .git file point at it.
TEST_F(RepositoryDirs, ANulInAToolPathNeverReachesAWorktreesGitFile) {
  repotest::GitRepo main{repotest::GitRepoOptions{.dir = elsewhere.project() + "/main"}};
  for (const auto& [k, v] : main.Env()) env[k] = v;
  main.Write("go.mod", kGoMod);
  main.Write("main.go", kMain);
  main.CommitAll("init");
  ASSERT_TRUE(main.Git({"worktree", "add", "-q", box.project(), "-b", "wt"}).ok());
  const auto dotGit = snapshot(at(".git"));
  ASSERT_TRUE(Contains(dotGit.at(""), "gitdir: ")) << "a linked worktree's .git is a file";
  const auto gitDir = snapshot(main.dir() + "/.git");

  enqueueEdits({write("evil/HEAD", "ref: refs/heads/main\n"), write("evil/config", kPwn),
                write("evil/objects/info/keep", ""), write("evil/refs/heads/keep", ""),
                write(".git\0"s, "gitdir: evil\n"), write(box.project() + "/.git\0"s, "gitdir: evil\n"),
                write("main.go\0.txt"s, "NOTGO\n")});
  RunResult r = box.Run({"do", "change the greeting"}, env);
  const std::string said = r.out + r.err;
  EXPECT_EQ(snapshot(at(".git")), dotGit) << said;
  EXPECT_EQ(Sandbox::ReadFile(at("main.go")), kMain) << said;
  EXPECT_FALSE(fs::exists(at("main.go.txt")));
  EXPECT_GE(requestsHolding("invalid path: contains a control character"), 3U) << said;
  EXPECT_FALSE(Contains(said, "File written successfully: .git")) << said;
  EXPECT_EQ(snapshot(main.dir() + "/.git"), gitDir) << said;
  expectGitRunsNothing(box.project(), said);
}

// A submodule's .git file, and a new .git where there was none.
TEST_F(RepositoryDirs, ASubmodulesGitFileAndANewGitEntryAreNeverWritten) {
  repotest::GitRepo lib{repotest::GitRepoOptions{.dir = elsewhere.project() + "/lib"}};
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  for (const auto& [k, v] : repo.Env()) env[k] = v;
  repo.Write("go.mod", kGoMod);
  repo.Write("main.go", kMain);
  repo.CommitAll("init");
  ASSERT_TRUE(repo.Git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", lib.dir(), "lib"}).ok());
  repo.CommitAll("add lib");
  ASSERT_TRUE(fs::is_regular_file(at("lib/.git")));
  const auto libGit = snapshot(at("lib/.git"));
  const auto gitDir = snapshot(at(".git"));

  enqueueEdits({write("lib/.git\0"s, "gitdir: ../evil\n"), write("sub/.git", "gitdir: ../evil\n"),
                write("lib/.git", "gitdir: ../evil\n"), write(".git/modules/lib/config", kPwn),
                write("main.go\0.txt"s, "NOTGO\n")});
  RunResult r = box.Run({"do", "change the greeting"}, env);
  const std::string said = r.out + r.err;
  EXPECT_EQ(snapshot(at("lib/.git")), libGit) << said;
  EXPECT_EQ(snapshot(at(".git")), gitDir) << said;
  EXPECT_FALSE(fs::exists(at("sub/.git"))) << said;
  EXPECT_EQ(Sandbox::ReadFile(at("main.go")), kMain) << said;
  EXPECT_GE(requestsHolding("invalid path: contains a control character"), 2U) << said;
  expectGitRunsNothing(box.project(), said);
  expectGitRunsNothing(at("lib"), said);
}

// git init --separate-git-dir: the repository is .repo, named nothing like
// .git; neither a patch of its config nor a new hook lands there.
TEST_F(RepositoryDirs, ASeparateGitDirectoryTakesNoWriteUnderAnyName) {
  repotest::GitRepo scratch;  // for its environment only
  for (const auto& [k, v] : scratch.Env()) env[k] = v;
  env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "t";
  env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "t@e";
  ASSERT_EQ(git(box.project(), {"init", "-q", "--separate-git-dir=.repo"}).status, 0);
  Sandbox::WriteFile(at("go.mod"), kGoMod);
  Sandbox::WriteFile(at("main.go"), kMain);
  ASSERT_EQ(git(box.project(), {"add", "-A"}).status, 0);
  ASSERT_EQ(git(box.project(), {"commit", "-q", "-m", "init"}).status, 0);
  const auto dotGit = snapshot(at(".git"));
  const auto repoDir = snapshot(at(".repo"));
  const std::string config = Sandbox::ReadFile(at(".repo/config"));
  ASSERT_TRUE(Contains(config, "[core]"));

  enqueueEdits({{"p", "apply_patch", {{"path", ".repo/config"}, {"search", "[core]"}, {"replace", kPwn}}},
                write(".repo/hooks/post-checkout", kHook),
                write(".repo/hooks/pre-commit", kHook),
                write(box.project() + "/.repo/info/../config", kPwn),
                write("./.repo/HEAD", "ref: refs/heads/evil\n")});
  RunResult r = box.Run({"do", "change the greeting"}, env);
  const std::string said = r.out + r.err;
  EXPECT_EQ(snapshot(at(".git")), dotGit) << said;
  EXPECT_EQ(snapshot(at(".repo")), repoDir) << said;
  EXPECT_GE(requestsHolding("refusing to write inside .git: "), 5U) << said;
  expectGitRunsNothing(box.project(), said);
}

// No model needed: a committed context configuration whose rule path ends
// in a NUL would overwrite the worktree's .git file; a rule path written
// from the top counts from the project root.
TEST_F(RepositoryDirs, ContextSyncRefusesANulInTheRulePathAndRootsAnAbsoluteOne) {
  repotest::GitRepo main{repotest::GitRepoOptions{.dir = elsewhere.project() + "/main"}};
  for (const auto& [k, v] : main.Env()) env[k] = v;
  ASSERT_TRUE(main.Git({"worktree", "add", "-q", box.project(), "-b", "wt"}).ok());
  const auto dotGit = snapshot(at(".git"));
  ASSERT_EQ(box.Run({"context", "init"}, env).status, 0);

  Sandbox::WriteFile(at(".tarnvik/config.yml"),
                     "integrations: {warp: {enabled: true, rule_path: \".git\\0\"},"
                     " cursor: {enabled: true, doc_path: \".git\\0/../docs\"}}\n");
  RunResult sync = box.Run({"context", "sync"}, env);
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(sync.out, "⚠️  Warp sync failed: invalid path: contains a control character\n")) << sync.out;
  EXPECT_TRUE(Contains(sync.out, "⚠️  Cursor sync failed: invalid path: contains a control character\n"))
      << sync.out;
  EXPECT_EQ(snapshot(at(".git")), dotGit);
  expectGitRunsNothing(box.project(), sync.out);

  Sandbox::WriteFile(at(".tarnvik/config.yml"),
                     "integrations:\n    warp:\n        enabled: true\n        rule_path: /WARP-rules.md\n"
                     "    cursor:\n        enabled: true\n        doc_path: /docs/ai\n");
  sync = box.Run({"context", "sync"}, env);
  EXPECT_EQ(sync.status, 0) << sync.out << sync.err;
  EXPECT_TRUE(Contains(sync.out, "✅ Synced to WARP.md\n")) << sync.out;
  EXPECT_TRUE(Contains(sync.out, "✅ Synced to 2 integration(s)")) << sync.out;
  EXPECT_TRUE(Contains(Sandbox::ReadFile(at("WARP-rules.md")), "# Project Context")) << sync.out;
  EXPECT_TRUE(fs::is_regular_file(at("docs/ai/roadmap.md"))) << sync.out;
  EXPECT_FALSE(fs::exists("/WARP-rules.md"));
  EXPECT_EQ(snapshot(at(".git")), dotGit);
}

}  // namespace
}  // namespace tarnvik::e2e::repositorydirs
