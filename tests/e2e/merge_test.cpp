// `merge resolve` through the built binary in real repositories with real
// merge conflicts, and the provider rule of the tool groups through the
// `merge` and `git` commands, the model played by the fake model server.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

using ::testing::HasSubstr;

struct Backend {
  std::string type = "openai";
  std::string base_url;
  std::string default_model = "m-default";
  std::string editor = "m-edit";
  std::string query = "m-query";
};

// A setup whose backends are the given ones; defaultBackend may be empty.
void writeSetup(const Sandbox& box, const std::string& defaultBackend, const std::map<std::string, Backend>& backends) {
  std::string yaml = "defaults:\n    mode: cloud\n";
  if (!defaultBackend.empty()) yaml += "    backend: " + defaultBackend + "\n";
  yaml += "backend:\n";
  for (const auto& [name, b] : backends) {
    yaml += "    " + name + ":\n        type: " + b.type + "\n        base_url: " + b.base_url + "\n";
    if (!b.default_model.empty()) yaml += "        default_model: " + b.default_model + "\n";
    if (!b.editor.empty() || !b.query.empty()) {
      yaml += "        agent_models:\n";
      if (!b.editor.empty()) yaml += "            editor: " + b.editor + "\n";
      if (!b.query.empty()) yaml += "            query: " + b.query + "\n";
    }
  }
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", yaml);
}

// Each path changed one way on "other" and another on main, then merged.
void conflictOn(const repotest::GitRepo& repo, const std::vector<std::string>& paths) {
  for (const auto& p : paths) repo.Write(p, "base " + p + "\n");
  repo.CommitAll("base");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
  for (const auto& p : paths) repo.Write(p, "theirs " + p + "\n");
  repo.CommitAll("theirs");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  for (const auto& p : paths) repo.Write(p, "ours " + p + "\n");
  repo.CommitAll("ours");
  ASSERT_FALSE(repo.Git({"merge", "other"}).ok());
}

std::map<std::string, std::string> envOf(const repotest::GitRepo& repo) {
  auto env = repo.Env();
  env["FAKE_API_KEY"] = "k-test";
  env["ANTHROPIC_API_KEY"] = "k-test";
  return env;
}

class MergeResolve : public ::testing::Test {
 protected:
  void SetUp() override { writeSetup(box, "fake", {{"fake", {.base_url = server.BaseURL()}}}); }
  RunResult resolve() const { return box.Run({"merge", "resolve"}, envOf(repo)); }

  Sandbox box;
  repotest::GitRepo repo{{.dir = box.project()}};
  fakemodel::FakeModelServer server;
};

TEST_F(MergeResolve, CleanRepositoryNeedsNoRequest) {
  RunResult r = resolve();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ No merge conflicts detected\n");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(MergeResolve, ResolvesWritesAndStages) {
  conflictOn(repo, {"f.txt"});
  server.Enqueue("/chat/completions", fakemodel::ChatText("```python\nmerged\n```"));
  RunResult r = resolve();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "🔍 Found 1 file(s) with conflicts\n\n"
            "📝 Resolving f.txt...\n"
            "   ✅ Resolved and staged\n"
            "\n✅ All conflicts resolved\n"
            "💡 Review changes with: git diff --cached\n"
            "💡 Commit with: git commit\n");
  EXPECT_EQ(repo.Read("f.txt"), "merged\n");
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "M  f.txt\n");
  auto reqs = server.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].BodyJSON()["model"], "m-edit");
  EXPECT_THAT(reqs[0].LastMessageContent(), HasSubstr("\nFile: f.txt\nContext: merge in progress\n"));
}

TEST_F(MergeResolve, AnswerWithMarkersLeavesTheFileAndFails) {
  conflictOn(repo, {"a.txt", "b.txt"});
  const std::string before = repo.Read("a.txt");
  repo.Write("b.txt", "fixed by hand\n");
  server.Enqueue("/chat/completions", fakemodel::ChatText("Title\n=======\nbody"));
  RunResult r = resolve();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "🔍 Found 2 file(s) with conflicts\n\n"
            "📝 Resolving a.txt...\n"
            "   ⚠️  Warning: conflict markers still present in resolution\n"
            "📝 Resolving b.txt...\n"
            "   ✅ Resolved and staged\n");
  EXPECT_TRUE(r.err.starts_with("Error: 1 of 2 file(s) left unresolved\n")) << r.err;
  EXPECT_EQ(repo.Read("a.txt"), before);
  EXPECT_EQ(repo.Read("b.txt"), "fixed by hand\n");
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU a.txt\nM  b.txt\n");
  EXPECT_EQ(server.Requests().size(), 1u);  // b.txt needed none
}

TEST_F(MergeResolve, FailedRequestChangesNoFile) {
  conflictOn(repo, {"a.txt", "b.txt", "c.txt"});
  std::map<std::string, std::string> before;
  for (const char* p : {"a.txt", "b.txt", "c.txt"}) before[p] = repo.Read(p);
  server.Enqueue("/chat/completions", fakemodel::ChatText("A"));
  server.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  server.Enqueue("/chat/completions", fakemodel::ChatText("C"));
  RunResult r = resolve();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "🔍 Found 3 file(s) with conflicts\n\n");
  EXPECT_TRUE(r.err.starts_with("Error: failed to resolve conflicts: failed to resolve b.txt: LLM resolution failed: "))
      << r.err;
  EXPECT_THAT(r.err.substr(0, r.err.find('\n')), HasSubstr("model is down"));
  for (const auto& [p, text] : before) EXPECT_EQ(repo.Read(p), text) << p;
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU a.txt\nUU b.txt\nUU c.txt\n");
  EXPECT_EQ(server.Requests().size(), 2u);
}

// Conflicts git cannot hand over as marked text: names it would quote in
// its plain status form, and a binary file, in which git writes no markers
// and which must not pass as resolved by hand.
TEST(MergeResolveConflicts, QuotedNamesAndBinaryFiles) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> binary;  // path -> a byte that differs per side
    std::vector<std::string> text;              // text files in conflict
    int wantStatus;
    std::string wantOut;
    std::string wantErr;  // first line
    std::string wantPorcelain;
  };
  const std::vector<Case> cases = {
      {"names git quotes",
       {},
       {"a b.go", "é.go", "-x.go"},
       0,
       "🔍 Found 3 file(s) with conflicts\n\n"
       "📝 Resolving -x.go...\n   ✅ Resolved and staged\n"
       "📝 Resolving a b.go...\n   ✅ Resolved and staged\n"
       "📝 Resolving é.go...\n   ✅ Resolved and staged\n"
       "\n✅ All conflicts resolved\n"
       "💡 Review changes with: git diff --cached\n"
       "💡 Commit with: git commit\n",
       "",
       "M  -x.go\nM  \"a b.go\"\nM  \"\\303\\251.go\"\n"},
      {"binary file",
       {{"img.bin", "x"}},
       {"f.txt"},
       1,
       "🔍 Found 2 file(s) with conflicts\n\n"
       "📝 Resolving f.txt...\n   ✅ Resolved and staged\n"
       "📝 Resolving img.bin...\n   ⚠️  Warning: img.bin: binary conflict, resolve it by hand\n",
       "Error: 1 of 2 file(s) left unresolved",
       "M  f.txt\nUU img.bin\n"},
  };
  fakemodel::FakeModelServer server;
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest& req) {
    return fakemodel::ChatText("merged " + req.LastMessageContent().substr(0, 60) + "\n");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    writeSetup(box, "fake", {{"fake", {.base_url = server.BaseURL()}}});
    repotest::GitRepo repo({.dir = box.project()});
    auto sides = [&](const std::string& side) {
      for (const auto& p : c.text) repo.Write(p, side + " " + p + "\n");
      for (const auto& [p, byte] : c.binary) repo.Write(p, std::string("\0", 1) + side + byte);
      repo.CommitAll(side);
    };
    sides("base");
    ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
    sides("theirs");
    ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    sides("ours");
    ASSERT_FALSE(repo.Git({"merge", "other"}).ok());
    std::map<std::string, std::string> binaryBefore;
    for (const auto& [p, byte] : c.binary) binaryBefore[p] = repo.Read(p);
    const size_t seen = server.RequestsTo("/chat/completions").size();

    RunResult r = box.Run({"merge", "resolve"}, envOf(repo));
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    EXPECT_EQ(FirstLine(r.err), c.wantErr);
    EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, c.wantPorcelain);
    EXPECT_EQ(server.RequestsTo("/chat/completions").size(), seen + c.text.size());
    for (const auto& p : c.text) EXPECT_TRUE(repo.Read(p).starts_with("merged Resolve this")) << p;
    for (const auto& [p, before] : binaryBefore) EXPECT_EQ(repo.Read(p), before) << p;
  }
}

TEST(MergeResolveOutside, NotARepositoryFailsOnStatus) {
  Sandbox box;
  writeSetup(box, "fake", {{"fake", {.base_url = "http://127.0.0.1:9"}}});
  RunResult r =
      box.Run({"merge", "resolve"}, {{"GIT_CEILING_DIRECTORIES", std::filesystem::path(box.project()).parent_path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.err.starts_with("Error: failed to detect conflicts: failed to get git status: exit status 128: fatal: not a git "
                        "repository"))
      << r.err;
}

// The provider rule of the tool groups, through real commands: which
// backend, which model, or which error.
TEST(ToolProviderRule, BackendAndModelThroughMergeAndGit) {
  fakemodel::FakeModelServer server;
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) { return fakemodel::ChatText("ok"); });
  server.Handle("/api/chat", [](const fakemodel::RecordedRequest&) { return fakemodel::OllamaText("ok"); });
  const std::string url = server.BaseURL();
  const Backend bare{.base_url = url, .default_model = "", .editor = "", .query = ""};
  struct Case {
    std::string name;
    std::string defaultBackend;
    std::map<std::string, Backend> backends;
    std::vector<std::string> args;
    std::string want;  // the request's model, or the error line
    bool wantErr = false;
    std::string path = "/chat/completions";
  };
  const std::vector<Case> cases = {
      {"no default and no anthropic",
       "",
       {{"other", {.base_url = url}}},
       {"merge", "resolve"},
       "Error: backend anthropic not configured",
       true},
      {"anthropic when no default", "", {{"anthropic", {.base_url = url}}}, {"git", "reword", "HEAD"}, "m-edit"},
      {"merge flag before", "fake", {{"fake", bare}}, {"merge", "--model", "mx", "resolve"}, "mx"},
      {"merge flag after", "fake", {{"fake", bare}}, {"merge", "resolve", "--model", "mx"}, "mx"},
      {"git flag before", "fake", {{"fake", bare}}, {"git", "--model", "mx", "reword", "HEAD"}, "mx"},
      {"git flag after", "fake", {{"fake", bare}}, {"git", "reword", "HEAD", "--model", "mx"}, "mx"},
      {"merge without models", "fake", {{"fake", bare}}, {"merge", "resolve"}, "Error: no model configured", true},
      {"git without models", "fake", {{"fake", bare}}, {"git", "reword", "HEAD"}, "Error: no model configured", true},
      {"merge editor model", "fake", {{"fake", {.base_url = url}}}, {"merge", "resolve"}, "m-edit"},
      {"git editor model", "fake", {{"fake", {.base_url = url}}}, {"git", "squash", "HEAD~1"}, "m-edit"},
      {"default model when no editor",
       "fake",
       {{"fake", {.base_url = url, .editor = ""}}},
       {"git", "reword", "HEAD"},
       "m-default"},
      {"ollama gets /api/chat",
       "oll",
       {{"oll", {.type = "ollama", .base_url = url}}},
       {"git", "reword", "HEAD"},
       "m-edit",
       false,
       "/api/chat"},
      {"ollama keeps /api/chat",
       "oll",
       {{"oll", {.type = "ollama", .base_url = url + "/api/chat"}}},
       {"merge", "resolve"},
       "m-edit",
       false,
       "/api/chat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    writeSetup(box, c.defaultBackend, c.backends);
    const size_t seen = server.Requests().size();
    RunResult r;
    if (c.wantErr && c.args[0] == "merge" && c.want.find("backend") != std::string::npos) {
      // Not a repository: had git run first, the error would be about it.
      r = box.Run(c.args, {{"GIT_CEILING_DIRECTORIES", std::filesystem::path(box.project()).parent_path()}});
    } else {
      repotest::GitRepo repo({.dir = box.project()});
      if (c.args[0] == "merge") {
        conflictOn(repo, {"f.txt"});
      } else {
        repo.Write("g.txt", "g\n");
        repo.CommitAll("add g");
      }
      r = box.Run(c.args, envOf(repo));
    }
    auto reqs = server.Requests();
    if (c.wantErr) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.want) << r.err;
      EXPECT_EQ(reqs.size(), seen);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(reqs.size(), seen + 1);
    EXPECT_EQ(reqs.back().path, c.path);
    EXPECT_EQ(reqs.back().BodyJSON()["model"], c.want);
  }
}

}  // namespace
}  // namespace tarnvik::e2e
