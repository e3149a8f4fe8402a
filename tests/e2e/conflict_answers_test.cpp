// Conflict resolutions through the built binary, on files shaped like real
// ones (a Ruby module of a few hundred lines, a Python module, a Go file with
// a fenced example in a block comment): `merge resolve`, `git cherry-pick`
// and `git rebase` write an answer only when it changes the conflicts alone,
// whatever the file's kind and whatever tag its fence carries.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e::conflicts {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A file's three versions: the conflict is in the one region where ours and
// theirs differ from the base; merged is a resolution that changes only it.
struct Fixture {
  std::string path, base, ours, theirs, merged;
};

// A utilities module of the size of a real one (about 370 lines), the
// conflict in one method's body.
Fixture rubyModule() {
  auto module = [](const std::string& body) {
    std::string text = "# frozen_string_literal: true\n\nmodule Jekyll\n  module Utils\n    extend self\n\n";
    for (int i = 0; i < 60; ++i) {
      text += Sprintf(
          "    # Turns %d into its slug.\n    def slug_%d(input)\n      input.to_s.downcase.tr(\" \", \"-\")\n"
          "    end\n\n",
          i, i);
      if (i == 30) text += "    def merge_values(target, overwrite)\n" + body + "    end\n\n";
    }
    return text + "  end\nend\n";
  };
  return {"lib/jekyll/utils.rb", module("      target.merge(overwrite)\n"),
          module("      target.merge(overwrite) { |_key, old, new| old || new }\n"),
          module("      target.merge!(overwrite)\n"),
          module("      target.merge!(overwrite) { |_key, old, new| old || new }\n")};
}

Fixture pythonModule() {
  auto module = [](const std::string& port) {
    std::string text = "from __future__ import annotations\n\nimport typing\n\n__all__ = [\"URL\"]\n\n\n";
    text += "class URL:\n    def __init__(self, url: str = \"\") -> None:\n        self._url = url\n\n";
    text += "    @property\n    def port(self) -> int | None:\n" + port;
    for (int i = 0; i < 20; ++i)
      text += Sprintf("\n    def part_%d(self) -> str:\n        return self._url[%d:]\n", i, i);
    return text;
  };
  return {"httpx/_urls.py", module("        return None\n"),
          module("        return self._port if self._port else None\n"), module("        return self._uri.port\n"),
          module("        return self._uri.port if self._uri.port else None\n")};
}

// A Go file whose doc comment holds a fenced example: the answer's fence
// closes at its last fence, not at the example's.
Fixture goFile() {
  auto file = [](const std::string& body) {
    return "package echo\n\n/*\nExtractIP reads the client's address.\n\nExample:\n\n```go\n"
           "e := echo.New()\ne.IPExtractor = echo.ExtractIPDirect()\n```\n*/\n"
           "func ExtractIPDirect() string {\n" +
           body + "}\n\nfunc other() int { return 1 }\n";
  };
  return {"ip.go", file("\treturn \"\"\n"), file("\treturn \"ours\"\n"), file("\treturn \"theirs\"\n"),
          file("\treturn \"ours and theirs\"\n")};
}

std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A project with a repository and a model of its own.
struct World {
  World() {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() + "\n        default_model: m-edit\n");
  }
  std::map<std::string, std::string> env() const {
    auto e = repo.Env();
    e["FAKE_API_KEY"] = "k-test";
    return e;
  }
  // The base, then theirs on "other", then ours on main, where it ends;
  // theirs' commit id.
  std::string diverge(const Fixture& f) {
    repo.Write(f.path, f.base);
    repo.CommitAll("base");
    EXPECT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
    repo.Write(f.path, f.theirs);
    repo.CommitAll("theirs");
    const std::string theirs = repo.Rev();
    EXPECT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    repo.Write(f.path, f.ours);
    repo.CommitAll("ours");
    return theirs;
  }

  Sandbox box;
  repotest::GitRepo repo{{.dir = box.project()}};
  fakemodel::FakeModelServer server;
};

struct Case {
  std::string name;
  Fixture file;
  std::string answer;
  std::string refused;  // what the output says; empty: the answer is written
};

// The answers for each kind: refused ones (a word, a line outside the
// conflict dropped or changed) and sound ones (bare and fenced).
std::vector<Case> cases() {
  const Fixture rb = rubyModule(), py = pythonModule(), go = goFile();
  const std::string outside = "resolution changes the file outside its conflicts: line ";
  return {
      {"ruby: ok", rb, "ok", outside + "1 is not kept as it was"},
      {"ruby: a sentence", rb, "I merged both sides of merge_values.", outside + "1 is not kept as it was"},
      {"ruby: a method outside dropped", rb, replaceOnce(rb.merged, "    # Turns 7 into its slug.\n", ""),
       outside + "42 is not kept as it was"},
      {"ruby: a line outside changed", rb, replaceOnce(rb.merged, "def slug_59(input)", "def slug_59(inp)"),
       outside + "311 is not kept as it was"},
      {"ruby: the last line dropped", rb, rb.merged.substr(0, rb.merged.size() - 4),
       outside + "316 is not kept as it was"},
      {"ruby: only the conflict", rb, rb.merged, ""},
      {"ruby: fenced", rb, "```ruby\n" + rb.merged + "```", ""},
      // A fence that never closes keeps its opener: no half file passes.
      {"ruby: cut inside its fence", rb, "```ruby\n" + rb.merged.substr(0, 2000), outside + "1 is not kept as it was"},
      {"ruby: fenced with prose after", rb, "```ruby\n" + rb.merged + "```\nBoth sides kept.", ""},
      {"python: ok", py, "ok", outside + "1 is not kept as it was"},
      {"python: an import dropped", py, replaceOnce(py.merged, "import typing\n", ""),
       outside + "3 is not kept as it was"},
      {"python: fenced", py, "```python\n" + py.merged + "```", ""},
      {"go: a function outside dropped", go,
       "```go\n" + replaceOnce(go.merged, "\nfunc other() int { return 1 }\n", "") + "```",
       outside + "21 is not kept as it was"},
      {"go: fenced, the example kept", go, "```go\n" + go.merged + "```", ""},
      {"go: bare", go, go.merged, ""},
  };
}

TEST(ConflictAnswers, MergeResolveWritesOnlyAnswersThatChangeTheConflictAlone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    World w;
    auto& repo = w.repo;
    w.diverge(c.file);
    ASSERT_FALSE(repo.Git({"merge", "other"}).ok());
    const std::string conflicted = repo.Read(c.file.path);
    ASSERT_THAT(conflicted, HasSubstr("<<<<<<< HEAD\n"));
    w.server.Enqueue("/chat/completions", fakemodel::ChatText(c.answer));

    RunResult r = w.box.Run({"merge", "resolve"}, w.env());
    EXPECT_EQ(w.server.RequestsTo("/chat/completions").size(), 1u);
    if (c.refused.empty()) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("📝 Resolving " + c.file.path + "...\n   ✅ Resolved and staged\n"));
      EXPECT_EQ(repo.Read(c.file.path), c.file.merged);
      EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "M  " + c.file.path + "\n");
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr("📝 Resolving " + c.file.path + "...\n   ⚠️  Warning: " + c.refused + "\n"));
    EXPECT_EQ(FirstLine(r.err), "Error: 1 of 1 file(s) left unresolved");
    EXPECT_EQ(repo.Read(c.file.path), conflicted);
    EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU " + c.file.path + "\n");
  }
}

TEST(ConflictAnswers, CherryPickAndRebaseCommitOnlyAnswersThatChangeTheConflictAlone) {
  const std::vector<Case> all = cases();
  for (const std::string op : {"cherry-pick", "rebase"}) {
    for (const Case& c : all) {
      SCOPED_TRACE(op + ": " + c.name);
      World w;
      auto& repo = w.repo;
      const std::string theirs = w.diverge(c.file);
      // A rebase of "other" onto main replays theirs over ours.
      if (op == "rebase") {
        ASSERT_TRUE(repo.Git({"checkout", "-q", "other"}).ok());
      }
      const std::string head = repo.Rev();
      w.server.Enqueue("/chat/completions", fakemodel::ChatText(c.answer));

      RunResult r = op == "rebase" ? w.box.Run({"git", "rebase", "main"}, w.env())
                                   : w.box.Run({"git", "cherry-pick", theirs}, w.env());
      EXPECT_EQ(w.server.RequestsTo("/chat/completions").size(), 1u);
      EXPECT_THAT(r.out, HasSubstr("  Resolving " + c.file.path + "...\n"));
      if (c.refused.empty()) {
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(repo.Read(c.file.path), c.file.merged);
        EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");
        EXPECT_EQ(repo.Git({"show", "HEAD:" + c.file.path}).output, c.file.merged);
        EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}).output, "theirs\n");
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(FirstLine(r.err), "Error: failed to resolve conflicts: " + c.file.path + ": " + c.refused);
      EXPECT_THAT(repo.Read(c.file.path), HasSubstr("<<<<<<< "));
      EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU " + c.file.path + "\n");
      // Nothing committed: the stop is left for the user.
      if (op == "rebase") {
        EXPECT_TRUE(fs::exists(w.box.project() + "/.git/rebase-merge"));
        EXPECT_EQ(repo.Rev("HEAD"), repo.Rev("main"));
        EXPECT_EQ(repo.Rev("other"), head);
      } else {
        EXPECT_TRUE(fs::exists(w.box.project() + "/.git/CHERRY_PICK_HEAD"));
        EXPECT_EQ(repo.Rev("HEAD"), head);
      }
    }
  }
}

// A file whose markers git's rerere took away (the user's own earlier
// resolution, replayed) is staged as it stands, and the cherry-pick goes on.
TEST(ConflictAnswers, CherryPickStagesAResolutionGitReplayed) {
  World w;
  auto& repo = w.repo;
  const Fixture rb = rubyModule();
  ASSERT_TRUE(repo.Git({"config", "rerere.enabled", "true"}).ok());
  const std::string theirs = w.diverge(rb);
  // Resolved once by hand and recorded, then undone.
  ASSERT_FALSE(repo.Git({"cherry-pick", theirs}).ok());
  repo.Write(rb.path, rb.merged);
  ASSERT_TRUE(repo.Git({"add", rb.path}).ok());
  ASSERT_TRUE(repo.Git({"rerere"}).ok());
  ASSERT_TRUE(repo.Git({"cherry-pick", "--abort"}).ok());

  RunResult r = w.box.Run({"git", "cherry-pick", theirs}, w.env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("✅ Conflicts resolved and applied\n"));
  EXPECT_TRUE(w.server.RequestsTo("/chat/completions").empty());
  EXPECT_EQ(repo.Git({"show", "HEAD:" + rb.path}).output, rb.merged);
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");
}

// A Go rewrite of a file whose comment holds a fenced example: the answer's
// code runs to its last fence, so the file is written whole.
TEST(ConflictAnswers, GoRewriteKeepsAFencedExampleInABlockComment) {
  World w;
  auto& box = w.box;
  const std::string comment = "/*\nProcessData reads data.\n\nExample:\n\n```go\nerr := run()\n```\n*/\n";
  const std::string before = "package m\n\n" + comment + "func ProcessData(data []byte) error { return nil }\n";
  const std::string after =
      "package m\n\n" + comment + "func ProcessData(ctx context.Context, data []byte) error { return nil }\n";
  Sandbox::WriteFile(box.project() + "/a.go", before);
  w.server.Handle("/chat/completions",
                  [&](const fakemodel::RecordedRequest&) { return fakemodel::ChatText("```go\n" + after + "```"); });
  RunResult r = box.Run({"refactor", "signature", "ProcessData", "(ctx context.Context, data []byte) error"},
                        {{"FAKE_API_KEY", "k-test"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("✅ Signature refactoring complete"));
  EXPECT_EQ(Sandbox::ReadFile(box.project() + "/a.go"), after);
}

}  // namespace
}  // namespace tarnvik::e2e::conflicts
