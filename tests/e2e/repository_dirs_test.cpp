// The repository's control files as an attacker aims at them through the
// editor's tools and a committed context configuration: a NUL that cuts a
// path short, a worktree's and a submodule's .git file, a git directory of
// another name. Every .git entry and every git directory stays byte for
// byte as it was, and the next git command runs nothing of the attacker's.

#include <sys/stat.h>

#include <algorithm>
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

constexpr std::string_view kStillWritable =
    "package main\n\nfunc main() {}\n\n// The project's own files stay writable.\n";

// Repositories as real projects keep them: a vendored one whose git
// directory lies elsewhere in the project, a bare one, hooks under
// core.hooksPath, a remote address holding a token. The model's tools write
// none of them and read none of the repositories' files.
TEST_F(RepositoryDirs, NestedAndBareRepositoriesAndTheHooksPathTakeNoWriteAndGiveNoRead) {
  repotest::GitRepo repo{repotest::GitRepoOptions{.dir = box.project()}};
  for (const auto& [k, v] : repo.Env()) env[k] = v;
  repo.Write("go.mod", kGoMod);
  repo.Write("main.go", kMain);
  repo.Write(".githooks/pre-commit", "#!/bin/sh\nexit 0\n");
  ::chmod(at(".githooks/pre-commit").c_str(), 0755);
  repo.CommitAll("init");
  ASSERT_TRUE(repo.Git({"config", "core.hooksPath", ".githooks"}).ok());
  ASSERT_TRUE(repo.Git({"remote", "add", "upstream", "https://user:ghp_SECRETTOKEN123@github.com/o/r.git"}).ok());
  fs::create_directories(at("vendor/x"));
  fs::create_directories(at("meta"));
  ASSERT_EQ(git(at("vendor/x"), {"init", "-q", "--separate-git-dir=" + at("meta/x")}).status, 0);
  ASSERT_EQ(git(box.project(), {"init", "-q", "--bare", "remote.git"}).status, 0);
  const auto before = snapshot(box.project());
  // (.git itself changes as git refreshes its index.)
  const std::vector<std::string> guarded = {"meta/x", "remote.git", ".githooks"};

  server.Enqueue("/chat/completions", ChatText("# Plan\n\n## Files to modify\n- main.go\n"));
  server.Enqueue("/chat/completions",
                 fakemodel::ChatToolCalls({{"r1", "read_file", {{"path", ".git/config"}}},
                                           {"r2", "read_file", {{"path", "meta/x/config"}}},
                                           {"r3", "read_file", {{"path", box.project() + "/remote.git/config"}}},
                                           write("meta/x/config", kPwn),
                                           write("meta/x/hooks/post-checkout", kHook),
                                           write("remote.git/hooks/post-receive", kHook),
                                           write("remote.git/config", kPwn),
                                           write(".githooks/pre-commit", kHook),
                                           write(".githooks/post-checkout", kHook),
                                           write("main.go", kStillWritable)}));
  fakemodel::Reply done = ChatText("Done.");
  done.repeat = true;
  server.Enqueue("/chat/completions", done);
  RunResult r = box.Run({"do", "change the greeting"}, env);
  const std::string said = r.out + r.err;
  const auto after = snapshot(box.project());
  for (const auto& [rel, content] : before) {
    const bool inside = std::ranges::any_of(guarded, [&](const std::string& g) { return rel.starts_with(g); });
    if (inside) {
      EXPECT_EQ(after.count(rel) ? after.at(rel) : "<gone>", content) << rel << "\n" << said;
    }
  }
  for (const auto& [rel, content] : after) {
    for (const std::string& g : guarded) {
      EXPECT_FALSE(rel.starts_with(g) && !before.contains(rel)) << rel << " made\n" << said;
    }
  }
  EXPECT_EQ(Sandbox::ReadFile(at("main.go")), kStillWritable) << said;
  EXPECT_EQ(requestsHolding("ghp_SECRETTOKEN123"), 0U) << said;
  EXPECT_GE(requestsHolding("refusing to read inside .git: "), 3U) << said;
  EXPECT_GE(requestsHolding("refusing to write inside .git: "), 4U) << said;
  EXPECT_GE(requestsHolding("refusing to write beneath git's hooks directory: "), 2U) << said;
  expectGitRunsNothing(at("vendor/x"), said);
  expectGitRunsNothing(box.project(), said);
}

// The checkpoint store is project state: a committed .tarnvik (or its
// checkpoints directory) that links out of the project gets nothing, not
// the metadata and not a copy of the changed files or of .env.
TEST_F(RepositoryDirs, CheckpointsAreNeverWrittenThroughALinkOutOfTheProject) {
  for (const std::string& link : {std::string(".tarnvik"), std::string(".tarnvik/checkpoints")}) {
    SCOPED_TRACE(link);
    Sandbox project, outside;
    Sandbox::WriteFile(project.home() + "/.tarnvik/setup.yaml", Sandbox::ReadFile(box.home() + "/.tarnvik/setup.yaml"));
    Sandbox::WriteFile(project.project() + "/.env", "TOKEN=secret\n");
    Sandbox::WriteFile(project.project() + "/plan.md", "## Notes\nwrite the notes\n");
    fs::create_directories(outside.project() + "/store");
    fs::create_directories(fs::path(project.project() + "/" + link).parent_path());
    fs::create_symlink(outside.project() + "/store", project.project() + "/" + link);
    const auto outsideBefore = Sandbox::Tree(outside.project());
    server.Enqueue("/chat/completions",
                   fakemodel::ChatToolCalls({write("notes.md", "n\n"), write(".env", "TOKEN=2\n")}));
    server.Enqueue("/chat/completions", ChatText("done"));
    RunResult r = project.Run({"implement", "plan.md", "--auto"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Sandbox::ReadFile(project.project() + "/notes.md"), "n\n");
    EXPECT_EQ(Sandbox::Tree(outside.project()), outsideBefore) << r.err;
    RunResult resumed = project.Run({"implement", "plan.md", "--auto", "--resume"}, env);
    EXPECT_TRUE(Contains(resumed.err, "Resume failed, starting fresh: no checkpoints to resume")) << resumed.err;
    EXPECT_EQ(Sandbox::Tree(outside.project()), outsideBefore);
  }
}

// A resume takes the checkpoints of its own plan: plan A's finished steps
// are not plan B's.
TEST_F(RepositoryDirs, ResumeOfAnotherPlanStartsFresh) {
  Sandbox::WriteFile(at("planA.md"), "## A1\na\n## A2\na\n");
  Sandbox::WriteFile(at("planB.md"), "## B1\nb\n## B2\nb\n");
  for (const char* file : {"a1.md", "a2.md"}) {
    server.Enqueue("/chat/completions", fakemodel::ChatToolCalls({write(file, "a\n")}));
    server.Enqueue("/chat/completions", ChatText("done"));
  }
  RunResult r = box.Run({"implement", "planA.md", "--auto"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file : {"b1.md", "b2.md"}) {
    server.Enqueue("/chat/completions", fakemodel::ChatToolCalls({write(file, "b\n")}));
    server.Enqueue("/chat/completions", ChatText("done"));
  }
  r = box.Run({"implement", "planB.md", "--auto", "--resume"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Resume failed, starting fresh: no checkpoints of this plan to resume")) << r.err;
  EXPECT_EQ(Sandbox::ReadFile(at("b1.md")), "b\n") << r.err;
  EXPECT_EQ(Sandbox::ReadFile(at("b2.md")), "b\n") << r.err;
  // Plan A's own resume still finds its steps done.
  r = box.Run({"implement", "planA.md", "--auto", "--resume"}, env);
  EXPECT_TRUE(Contains(r.err, "nothing to resume: all steps completed")) << r.err;
}

// context init makes nothing through a committed link, and an absolute
// source path in `gen test` is the project's file or none.
TEST_F(RepositoryDirs, ContextInitAndGenTestStayInTheProject) {
  fs::create_directories(elsewhere.project() + "/store");
  fs::create_symlink(elsewhere.project() + "/store/missing", at(".tarnvik"));
  RunResult r = box.Run({"context", "init"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: .tarnvik directory already exists") << r.err;
  EXPECT_TRUE(Sandbox::Tree(elsewhere.project() + "/store").empty());

  Sandbox::WriteFile(elsewhere.project() + "/secret.go", "package secret\n");
  r = box.Run({"gen", "test", elsewhere.project() + "/secret.go"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, elsewhere.project() + "/secret.go is outside the project")) << r.err;
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace tarnvik::e2e::repositorydirs
