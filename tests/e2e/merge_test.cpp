// `merge resolve` through the built binary in real repositories with real
// merge conflicts, and the provider rule of the tool groups through the
// `merge` and `git` commands, the model played by the fake model server.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::e2e {
namespace {

using ::testing::HasSubstr;

// One backend entry of setup.yaml as writeSetup renders it. The defaults give a backend with both
// agent models, so the editor model "m-edit" is picked unless a case blanks it. An empty string
// drops that key from the YAML; `bare` in ToolProviderRule clears all three models, which leaves
// only type and base_url.
struct Backend {
  std::string type = "openai";
  std::string base_url;
  std::string default_model = "m-default";
  std::string editor = "m-edit";
  std::string query = "m-query";
};

// A setup whose backends are the given ones; defaultBackend may be empty.
void writeSetup(const Sandbox& box, const std::string& defaultBackend, const std::map<std::string, Backend>& backends) {
  // Mode cloud is written for every setup; nested keys are indented by four spaces per level,
  // which the rest of the builder keeps.
  std::string yaml = "defaults:\n    mode: cloud\n";
  // Leaving the backend key out lets ToolProviderRule exercise the case where no default backend
  // is named.
  if (!defaultBackend.empty()) yaml += "    backend: " + defaultBackend + "\n";
  yaml += "backend:\n";
  // std::map iterates in name order, so the same backends always render to the same YAML.
  for (const auto& [name, b] : backends) {
    yaml += "    " + name + ":\n        type: " + b.type + "\n        base_url: " + b.base_url + "\n";
    if (!b.default_model.empty()) yaml += "        default_model: " + b.default_model + "\n";
    // The agent_models block is written only when at least one of its two models is set, so a
    // backend with neither has no agent_models key at all.
    if (!b.editor.empty() || !b.query.empty()) {
      yaml += "        agent_models:\n";
      if (!b.editor.empty()) yaml += "            editor: " + b.editor + "\n";
      if (!b.query.empty()) yaml += "            query: " + b.query + "\n";
    }
  }
  // The binary run by this sandbox reads the setup from its home directory, so this file decides
  // which server, type and models each run uses.
  Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml", yaml);
}

// Each path changed one way on "other" and another on main, then merged.
void conflictOn(const repotest::GitRepo& repo, const std::vector<std::string>& paths) {
  // Every path gets different content on base, theirs and ours, all on its one line, so git cannot
  // merge any of them on its own.
  for (const auto& p : paths) repo.Write(p, "base " + p + "\n");
  repo.CommitAll("base");
  // "other" branches from the base commit, so the theirs and ours commits share that base.
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
  for (const auto& p : paths) repo.Write(p, "theirs " + p + "\n");
  repo.CommitAll("theirs");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  for (const auto& p : paths) repo.Write(p, "ours " + p + "\n");
  repo.CommitAll("ours");
  // The merge must fail. Each path is then left with conflict markers in the work tree and
  // unmerged stages in the index, and the repository stays mid-merge.
  ASSERT_FALSE(repo.Git({"merge", "other"}).ok());
}

// Both key variables are set to "k-test" for every run, so the backends of whichever type a test
// configures have a key in the environment.
std::map<std::string, std::string> envOf(const repotest::GitRepo& repo) {
  auto env = repo.Env();
  env["FAKE_API_KEY"] = "k-test";
  env["ANTHROPIC_API_KEY"] = "k-test";
  return env;
}

// Each test gets a new sandbox, a repository in the sandbox's project directory and its own
// server, so queued replies and recorded requests never carry over between tests. SetUp names
// "fake" as the default backend with both agent models, so merge requests carry "m-edit".
class MergeResolve : public ::testing::Test {
 protected:
  void SetUp() override { writeSetup(box, "fake", {{"fake", {.base_url = server.BaseURL()}}}); }
  // The run gets the repository's environment plus the two keys from envOf.
  RunResult resolve() const { return box.Run({"merge", "resolve"}, envOf(repo)); }

  // box must be declared before repo: members are initialised in declaration order, and repo's
  // directory comes from box.project().
  Sandbox box;
  repotest::GitRepo repo{{.dir = box.project()}};
  fakemodel::FakeModelServer server;
};

// With no unmerged paths the command prints its message and exits 0 before asking the model
// anything.
TEST_F(MergeResolve, CleanRepositoryNeedsNoRequest) {
  RunResult r = resolve();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ No merge conflicts detected\n");
  EXPECT_TRUE(server.Requests().empty());
}

// The answer is fenced as python even though the file is .txt. Only the fenced body is written, so
// the language tag plays no part in what lands in the file.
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
  // "M " with the status in the first column means the change is staged and the path is no longer
  // unmerged.
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "M  f.txt\n");
  auto reqs = server.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  // merge resolve uses the backend's editor agent model, not default_model.
  EXPECT_EQ(reqs[0].BodyJSON()["model"], "m-edit");
  EXPECT_THAT(reqs[0].LastMessageContent(), HasSubstr("\nFile: f.txt\nContext: merge in progress\n"));
}

// Both files conflict, but b.txt is rewritten by hand without markers before the run. The tool
// stages it without asking the model. a.txt's answer holds a whole "=======" line, so it is
// refused and the file is left as it was.
TEST_F(MergeResolve, AnswerWithMarkersLeavesTheFileAndFails) {
  conflictOn(repo, {"a.txt", "b.txt"});
  const std::string before = repo.Read("a.txt");
  repo.Write("b.txt", "fixed by hand\n");
  // Only one reply is queued, because only a.txt is sent to the model.
  server.Enqueue("/chat/completions", fakemodel::ChatText("Title\n=======\nbody"));
  RunResult r = resolve();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "🔍 Found 2 file(s) with conflicts\n\n"
            "📝 Resolving a.txt...\n"
            "   ⚠️  Warning: conflict markers still present in resolution\n"
            "📝 Resolving b.txt...\n"
            "   ✅ Resolved and staged\n");
  // The run exits 1 and counts the file still left unmerged against all conflicted files.
  EXPECT_TRUE(r.err.starts_with("Error: 1 of 2 file(s) left unresolved\n")) << r.err;
  EXPECT_EQ(repo.Read("a.txt"), before);
  EXPECT_EQ(repo.Read("b.txt"), "fixed by hand\n");
  // "UU" means a.txt is still unmerged in the index, while b.txt is staged.
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU a.txt\nM  b.txt\n");
  EXPECT_EQ(server.Requests().size(), 1u);  // b.txt needed none
}

// Three conflicted files and three queued replies, the second a 500 error. The output stops after
// the header, and even a.txt, whose answer arrived, is unchanged, so no file is written before
// every request has succeeded.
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
  // The error names the file whose request failed, b.txt here.
  EXPECT_TRUE(r.err.starts_with("Error: failed to resolve conflicts: failed to resolve b.txt: LLM resolution failed: "))
      << r.err;
  // Only the first line of stderr is checked for the server's message.
  EXPECT_THAT(r.err.substr(0, r.err.find('\n')), HasSubstr("model is down"));
  // Every file keeps its conflicted content byte for byte.
  for (const auto& [p, text] : before) EXPECT_EQ(repo.Read(p), text) << p;
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU a.txt\nUU b.txt\nUU c.txt\n");
  // The run stops at the failed request: the reply queued for c.txt is never taken.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// A resolution of a Go file lands only when it parses as Go: one that does
// not leaves the file in conflict with its markers, one that does is staged.
TEST(MergeResolveGo, ResolutionMustParseAsGo) {
  // The answer the model gives, and whether it should end staged or be refused.
  struct Case {
    std::string name;
    std::string answer;
    bool staged;
  };
  // The first answer ends inside an unfinished expression; the second is a whole Go file.
  const std::vector<Case> cases = {
      {"not Go", "package main\n\nfunc f() int { return 1 +\n", false},
      {"valid Go", "package main\n\nfunc f() int { return 3 }\n", true},
  };
  // Each case builds its own sandbox, repository and server, so one case's queued reply or staged
  // file cannot affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    repotest::GitRepo repo{{.dir = box.project()}};
    fakemodel::FakeModelServer server;
    writeSetup(box, "fake", {{"fake", {.base_url = server.BaseURL()}}});
    // The three sides differ only in the returned number, so git conflicts on that one line.
    auto version = [](int n) { return Sprintf("package main\n\nfunc f() int { return %d }\n", n); };
    repo.Write("m.go", version(0));
    repo.CommitAll("base");
    ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
    repo.Write("m.go", version(1));
    repo.CommitAll("theirs");
    ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    repo.Write("m.go", version(2));
    repo.CommitAll("ours");
    ASSERT_FALSE(repo.Git({"merge", "other"}).ok());
    const std::string before = repo.Read("m.go");
    // The test is meaningful only if git really left markers in m.go.
    ASSERT_THAT(before, HasSubstr("<<<<<<< "));
    server.Enqueue("/chat/completions", fakemodel::ChatText(c.answer));
    RunResult r = box.Run({"merge", "resolve"}, envOf(repo));
    if (c.staged) {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_THAT(r.out, HasSubstr("📝 Resolving m.go...\n   ✅ Resolved and staged\n"));
      EXPECT_EQ(repo.Read("m.go"), c.answer);
      EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "M  m.go\n");
    } else {
      EXPECT_EQ(r.status, 1);
      // A refused Go answer is reported per file as a failure to write, unlike the marker check,
      // which prints a warning.
      EXPECT_THAT(r.out, HasSubstr("📝 Resolving m.go...\n   ❌ Failed: failed to write file: "));
      EXPECT_THAT(r.out, HasSubstr("answer is not valid Go"));
      EXPECT_TRUE(r.err.starts_with("Error: 1 of 1 file(s) left unresolved\n")) << r.err;
      // The file keeps the markers git wrote, and git still lists it as unmerged.
      EXPECT_EQ(repo.Read("m.go"), before);
      EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU m.go\n");
    }
    // Either way exactly one request is made.
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// Conflicts git cannot hand over as marked text: names it would quote in
// its plain status form, and a binary file, in which git writes no markers
// and which must not pass as resolved by hand.
TEST(MergeResolveConflicts, QuotedNamesAndBinaryFiles) {
  // Each case names the binary and text files to conflict, and the exact status, stdout, first
  // stderr line and porcelain status expected.
  struct Case {
    std::string name;
    std::map<std::string, std::string> binary;  // path -> a byte that differs per side
    std::vector<std::string> text;              // text files in conflict
    int wantStatus;
    std::string wantOut;
    std::string wantErr;  // first line
    std::string wantPorcelain;
  };
  // The first case covers a space, a non-ASCII letter and a leading '-'. Files are handled in
  // bytewise order: '-' (0x2d) sorts before 'a', and 'a' before the first byte of "é" (0xc3).
  // git's porcelain form shows the last two quoted, with "é" as octal escapes.
  const std::vector<Case> cases = {
      {"names git quotes",
       {},
       {"a b.txt", "é.txt", "-x.txt"},
       0,
       "🔍 Found 3 file(s) with conflicts\n\n"
       "📝 Resolving -x.txt...\n   ✅ Resolved and staged\n"
       "📝 Resolving a b.txt...\n   ✅ Resolved and staged\n"
       "📝 Resolving é.txt...\n   ✅ Resolved and staged\n"
       "\n✅ All conflicts resolved\n"
       "💡 Review changes with: git diff --cached\n"
       "💡 Commit with: git commit\n",
       "",
       "M  -x.txt\nM  \"a b.txt\"\nM  \"\\303\\251.txt\"\n"},
      {"binary file",
       {{"img.bin", "x"}},
       {"f.txt"},
       1,
       "🔍 Found 2 file(s) with conflicts\n\n"
       "📝 Resolving f.txt...\n   ✅ Resolved and staged\n"
       "⚠️  img.bin: needs a decision by hand (binary)\n",
       "Error: 1 of 2 file(s) left unresolved",
       "M  f.txt\nUU img.bin\n"},
  };
  // One server serves every case through a handler rather than a queue, so each request is
  // answered. The answer is "merged " plus the first 60 characters of the prompt, which lets the
  // test tell from a file's content that its own prompt was sent.
  fakemodel::FakeModelServer server;
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest& req) {
    return fakemodel::ChatText("merged " + req.LastMessageContent().substr(0, 60) + "\n");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    writeSetup(box, "fake", {{"fake", {.base_url = server.BaseURL()}}});
    repotest::GitRepo repo({.dir = box.project()});
    // The same writer is used for base, theirs and ours, and commits each side.
    auto sides = [&](const std::string& side) {
      for (const auto& p : c.text) repo.Write(p, side + " " + p + "\n");
      // Binary content starts with a NUL byte and then appends the side name and the case's byte,
      // so the three versions differ and git sees the file as binary.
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
    // The server is shared across cases, so requests are counted from this point on.
    const size_t seen = server.RequestsTo("/chat/completions").size();

    RunResult r = box.Run({"merge", "resolve"}, envOf(repo));
    EXPECT_EQ(r.status, c.wantStatus) << r.err;
    EXPECT_EQ(r.out, c.wantOut);
    // FirstLine is compared, so an empty wantErr means stderr's first line is empty.
    EXPECT_EQ(FirstLine(r.err), c.wantErr);
    EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, c.wantPorcelain);
    // Only text files cause requests; the binary file is named and left alone.
    EXPECT_EQ(server.RequestsTo("/chat/completions").size(), seen + c.text.size());
    // Each text file was written with the echoed answer, whose prompt begins "Resolve this".
    for (const auto& p : c.text) EXPECT_TRUE(repo.Read(p).starts_with("merged Resolve this")) << p;
    // The binary file keeps the one side git left in the work tree.
    for (const auto& [p, before] : binaryBefore) EXPECT_EQ(repo.Read(p), before) << p;
  }
}

// Conflicts that are not text with markers, each beside a text conflict in
// t.txt: the text one is resolved and staged, the other is named and left
// unmerged with every stage it had, and the run fails.
TEST(MergeResolveConflicts, ShapesThatNeedADecisionByHand) {
  namespace fs = std::filesystem;
  using Side = std::function<void(const repotest::GitRepo&, const std::string& side)>;
  // A gitlink to one of the repository's own commits: a submodule that is
  // not checked out, which git cannot merge.
  auto gitlink = [](const repotest::GitRepo& repo, const std::string& side) {
    // Three different commits: the first, and the tips of the two sides.
    if (side == "ours") {
      // Without this commit, ours and theirs would both point sub at the base commit and there
      // would be nothing to conflict.
      ASSERT_TRUE(repo.Git({"commit", "-q", "--allow-empty", "-m", "ours tip"}).ok());
    }
    // At base, HEAD is the repository's first commit. At theirs it is still the base commit, and
    // at ours it is the empty commit above.
    const std::string target = repo.Rev("HEAD");
    fs::create_directories(repo.dir() + "/sub");
    // Mode 160000 adds sub as a gitlink straight into the index, with no submodule checkout. The
    // empty directory gives the path a place in the work tree.
    ASSERT_TRUE(repo.Git({"update-index", "--add", "--cacheinfo", "160000," + target + ",sub"}).ok());
  };
  // change shapes the non-text path at each side. left lists the paths expected to stay unmerged,
  // and lines holds the exact warning lines printed about them.
  struct Case {
    std::string name;
    Side change;                    // the non-text path at each side
    std::vector<std::string> left;  // the paths left unmerged
    std::string lines;              // the lines about them
  };
  // Each shape is reported with its own reason in brackets, and paths appear in name order.
  const std::vector<Case> cases = {
      {"modify/delete",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // theirs deletes f.txt while ours changes it, which is git's modify/delete conflict.
         if (side == "theirs") {
           fs::remove(repo.dir() + "/f.txt");
         } else {
           repo.Write("f.txt", side + "\n");
         }
       },
       {"f.txt"},
       "⚠️  f.txt: needs a decision by hand (deleted by them)\n"},
      {"delete/modify",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // The mirror case: ours deletes f.txt while theirs changes it.
         if (side == "ours") {
           fs::remove(repo.dir() + "/f.txt");
         } else {
           repo.Write("f.txt", side + "\n");
         }
       },
       {"f.txt"},
       "⚠️  f.txt: needs a decision by hand (deleted by us)\n"},
      {"merge=binary attribute",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // The attribute is committed at base, so both sides carry it. merge=binary makes git keep
         // one side's version with no markers.
         if (side == "base") repo.Write(".gitattributes", "*.lock merge=binary\n");
         repo.Write("deps.lock", "version " + side + "\n");
       },
       {"deps.lock"},
       "⚠️  deps.lock: needs a decision by hand (one side's version, no markers)\n"},
      {"symbolic link",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // std::filesystem::create_symlink fails if the path already exists, so the link from the
         // previous side is removed first.
         fs::remove(repo.dir() + "/link");
         fs::create_symlink("target-" + side, repo.dir() + "/link");
       },
       {"link"},
       "⚠️  link: needs a decision by hand (symbolic link)\n"},
      {"submodule", gitlink, {"sub"}, "⚠️  sub: needs a decision by hand (submodule)\n"},
      // Added on both sides, once executable: the text merges, the mode is
      // the user's to choose.
      {"executable bit on one side",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // The base has no run.sh, so both sides add it: an add/add of text that differs only in
         // its echo line.
         if (side == "base") return;
         repo.Write("run.sh", "#!/bin/sh\necho " + side + "\n");
         ::chmod((repo.dir() + "/run.sh").c_str(), side == "theirs" ? 0755 : 0644);
       },
       {"run.sh"},
       "⚠️  run.sh: needs a decision by hand (mode conflict: 100644 and 100755)\n"},
      {"rename/rename",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // The content has five lines so that git can detect each side's move as a rename of
         // f.txt.
         if (side == "base") repo.Write("f.txt", "one\ntwo\nthree\nfour\nfive\n");
         if (side != "base") {
           // Each side renames f.txt to a different name, so the original and both new names are
           // left unmerged.
           ASSERT_TRUE(repo.Git({"mv", "f.txt", side == "theirs" ? "b.txt" : "a.txt"}).ok());
         }
       },
       {"a.txt", "b.txt", "f.txt"},
       "⚠️  a.txt: needs a decision by hand (rename conflict)\n"
       "⚠️  b.txt: needs a decision by hand (rename conflict)\n"
       "⚠️  f.txt: needs a decision by hand (rename conflict)\n"},
      // git moves our file out of the way of their directory.
      {"file/directory",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // theirs adds a directory d and ours adds a file d. The expected name d~HEAD shows git
         // moved ours aside.
         if (side == "theirs") repo.Write("d/x.txt", "theirs\n");
         if (side == "ours") repo.Write("d", "ours\n");
       },
       {"d~HEAD"},
       "⚠️  d~HEAD: needs a decision by hand (file/directory conflict)\n"},
      {"file/directory with a newline in the name",
       [](const repotest::GitRepo& repo, const std::string& side) {
         // The same shape with a newline in the name. The expected warning prints it quoted, with
         // the newline escaped, so it stays on one line.
         if (side == "theirs") repo.Write("new\nd/x.txt", "theirs\n");
         if (side == "ours") repo.Write("new\nd", "ours\n");
       },
       {"new\nd~HEAD"},
       "⚠️  \"new\\nd~HEAD\": needs a decision by hand (file/directory conflict)\n"},
  };
  // Every request is answered "merged t\n"; only t.txt should ever be sent.
  fakemodel::FakeModelServer server;
  server.Handle("/chat/completions",
                [](const fakemodel::RecordedRequest&) { return fakemodel::ChatText("merged t\n"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    writeSetup(box, "fake", {{"fake", {.base_url = server.BaseURL()}}});
    repotest::GitRepo repo({.dir = box.project()});
    // Each side also rewrites t.txt, so every case holds a text conflict next to the shape under
    // test.
    auto commitSide = [&](const std::string& side) {
      // The shape is applied before t.txt is written and the side committed, so one commit per
      // side carries both.
      c.change(repo, side);
      repo.Write("t.txt", side + " t\n");
      repo.CommitAll(side);
    };
    commitSide("base");
    ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
    commitSide("theirs");
    ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    commitSide("ours");
    ASSERT_FALSE(repo.Git({"merge", "other"}).ok());
    // `git ls-files -u` lists the unmerged index stages of the given paths. The same listing is
    // taken before and after the run to show the tool dropped none of them.
    std::vector<std::string> stagesOf{"ls-files", "-u", "--"};
    stagesOf.insert(stagesOf.end(), c.left.begin(), c.left.end());
    const std::string stagesBefore = repo.Git(stagesOf).output;
    // This guards that the case really produced unmerged stages for its paths.
    ASSERT_FALSE(stagesBefore.empty());
    const size_t seen = server.RequestsTo("/chat/completions").size();

    RunResult r = box.Run({"merge", "resolve"}, envOf(repo));
    EXPECT_EQ(r.status, 1) << r.err;
    // The count is the hand-decision paths plus t.txt. Their warning lines are printed before
    // t.txt is resolved; with one left path the header reads "Found 2".
    EXPECT_EQ(r.out, Sprintf("🔍 Found %d file(s) with conflicts\n\n", c.left.size() + 1) + c.lines +
                         "📝 Resolving t.txt...\n   ✅ Resolved and staged\n");
    EXPECT_EQ(FirstLine(r.err), Sprintf("Error: %d of %d file(s) left unresolved", c.left.size(), c.left.size() + 1));
    EXPECT_EQ(repo.Read("t.txt"), "merged t\n");
    EXPECT_EQ(repo.Git(stagesOf).output, stagesBefore);
    // An empty listing means t.txt has no unmerged stages left.
    EXPECT_EQ(repo.Git({"ls-files", "-u", "--", "t.txt"}).output, "");
    EXPECT_EQ(server.RequestsTo("/chat/completions").size(), seen + 1);
  }
}

// git names conflicted paths from the top of the work tree: run from a
// subdirectory, the command reads, writes and stages those, not the
// namesakes below where it stands.
TEST_F(MergeResolve, FromASubdirectoryWorksOnTheTopLevelPaths) {
  // A file of the same name under sub, kept out of the conflict, must come through unchanged.
  repo.Write("sub/a.txt", "unrelated\n");
  conflictOn(repo, {"a.txt"});
  server.Enqueue("/chat/completions", fakemodel::ChatText("merged a\n"));
  // The shell changes into sub and then execs the binary passed as $0, so the command runs from
  // the subdirectory.
  RunResult r = box.RunProgram("/bin/sh", {"-c", "cd sub && exec \"$0\" merge resolve", Binary()}, envOf(repo));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "🔍 Found 1 file(s) with conflicts\n\n"
            "📝 Resolving a.txt...\n"
            "   ✅ Resolved and staged\n"
            "\n✅ All conflicts resolved\n"
            "💡 Review changes with: git diff --cached\n"
            "💡 Commit with: git commit\n");
  EXPECT_EQ(repo.Read("a.txt"), "merged a\n");
  EXPECT_EQ(repo.Read("sub/a.txt"), "unrelated\n");
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "M  a.txt\n");
  ASSERT_EQ(server.RequestsTo("/chat/completions").size(), 1u);
}

// Markers are whole lines: a heading underlined with "=" is no marker, and
// a resolution holding one is written.
TEST_F(MergeResolve, HeadingUnderlinesAreNoMarkers) {
  conflictOn(repo, {"doc.rst"});
  // "Installation" is underlined by twelve '=' and "Usage" by seven '=' followed by two spaces.
  // Neither line is exactly "=======", so neither counts as a marker.
  const std::string rst = "Installation\n============\n\nRun it.\n\nUsage\n=======  \n\nCall it.\n";
  server.Enqueue("/chat/completions", fakemodel::ChatText(rst));
  RunResult r = resolve();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("📝 Resolving doc.rst...\n   ✅ Resolved and staged\n"));
  EXPECT_EQ(repo.Read("doc.rst"), rst);
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "M  doc.rst\n");
}

// A name with control characters is quoted as git quotes it, so it stays
// on its line and cannot fake one of ours.
TEST_F(MergeResolve, NamesArePrintedQuotedOnTheirLine) {
  // A file name holding control bytes. The expected output shows them escaped inside quotes, so
  // they reach the terminal only as printable text.
  const std::string escapes = "e\x1b]0;owned\x07\x1b[2J.txt";
  conflictOn(repo, {escapes, "new\nline.txt"});
  // Replies are taken in file order: the escaped name starting with 'e' comes before
  // "new\nline.txt".
  server.Enqueue("/chat/completions", fakemodel::ChatText("merged\n"));
  // conflictOn wrote "<side> new\nline.txt": the second line is common to
  // both sides, outside the conflict, and stays.
  server.Enqueue("/chat/completions", fakemodel::ChatText("merged too\nline.txt\n"));
  RunResult r = resolve();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "🔍 Found 2 file(s) with conflicts\n\n"
            "📝 Resolving \"e\\x1b]0;owned\\a\\x1b[2J.txt\"...\n"
            "   ✅ Resolved and staged\n"
            "📝 Resolving \"new\\nline.txt\"...\n"
            "   ✅ Resolved and staged\n"
            "\n✅ All conflicts resolved\n"
            "💡 Review changes with: git diff --cached\n"
            "💡 Commit with: git commit\n");
  // The file with the odd name is read and written under its real name, not the quoted form.
  EXPECT_EQ(repo.Read(escapes), "merged\n");
  EXPECT_EQ(repo.Read("new\nline.txt"), "merged too\nline.txt\n");
}

// No repository is created. The ceiling at the project's parent stops git from searching upward
// into any repository around the sandbox, so git status fails and the tool reports it.
TEST(MergeResolveOutside, NotARepositoryFailsOnStatus) {
  Sandbox box;
  writeSetup(box, "fake", {{"fake", {.base_url = "http://127.0.0.1:9"}}});
  RunResult r =
      box.Run({"merge", "resolve"}, {{"GIT_CEILING_DIRECTORIES", std::filesystem::path(box.project()).parent_path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: failed to detect conflicts: failed to get git status: exit status 128: fatal: not a git "
      "repository"))
      << r.err;
}

// The provider rule of the tool groups, through real commands: which
// backend, which model, or which error.
TEST(ToolProviderRule, BackendAndModelThroughMergeAndGit) {
  // One server answers both the chat completions path and the /api/chat path, so every case can
  // run against it.
  fakemodel::FakeModelServer server;
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest&) { return fakemodel::ChatText("ok"); });
  server.Handle("/api/chat", [](const fakemodel::RecordedRequest&) { return fakemodel::OllamaText("ok"); });
  const std::string url = server.BaseURL();
  // bare has no default or agent models, so only a --model flag can supply one.
  const Backend bare{.base_url = url, .default_model = "", .editor = "", .query = ""};
  struct Case {
    std::string name;
    std::string defaultBackend;
    std::map<std::string, Backend> backends;
    std::vector<std::string> args;
    // For error cases this field holds the expected first line of stderr.
    std::string want;  // the request's model, or the error line
    bool wantErr = false;
    // The path the one request should reach.
    std::string path = "/chat/completions";
  };
  // The first two cases show that with no default backend, a backend named "anthropic" is used if
  // present, and refused if absent. The last two show that an ollama backend is sent to /api/chat,
  // and that a base URL already ending in /api/chat is not extended again.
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
    // The server is shared, so only requests made after this count are checked.
    const size_t seen = server.Requests().size();
    RunResult r;
    // Only the first case meets this condition: "merge without models" also fails, but its error
    // does not mention a backend.
    if (c.wantErr && c.args[0] == "merge" && c.want.find("backend") != std::string::npos) {
      // Not a repository: had git run first, the error would be about it.
      r = box.Run(c.args, {{"GIT_CEILING_DIRECTORIES", std::filesystem::path(box.project()).parent_path()}});
    } else {
      repotest::GitRepo repo({.dir = box.project()});
      // merge cases need a conflict to resolve; git cases need a committed file to act on.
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
      // A refused run must not reach the server at all.
      EXPECT_EQ(reqs.size(), seen);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(reqs.size(), seen + 1);
    // The request path tells which API style the backend type selected.
    EXPECT_EQ(reqs.back().path, c.path);
    // The model is the flag's value, the editor model, or default_model when no editor is set, as
    // each case expects.
    EXPECT_EQ(reqs.back().BodyJSON()["model"], c.want);
  }
}

}  // namespace
}  // namespace tarnvik::e2e
