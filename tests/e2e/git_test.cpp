// The `git` assistant commands through the built binary in real
// repositories (real go for `bisect`), the model played by the fake model
// server.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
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
using ::testing::Not;
namespace fs = std::filesystem;

// Each test gets a sandbox, a git repository in its project directory and a fake model server.
// SetUp writes the configuration that maps the editor agent to m-edit and the query agent to
// m-query.
class GitCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    Sandbox::WriteFile(box.home() + "/.tarnvik/setup.yaml",
                       "defaults:\n    backend: fake\nbackend:\n    fake:\n        type: openai\n"
                       "        base_url: " +
                           server.BaseURL() +
                           "\n        default_model: m-default\n        agent_models:\n"
                           "            editor: m-edit\n            query: m-query\n");
  }
  // The environment starts from the repository's own and adds the API key and Go settings. These
  // let `go test`, run by bisect, work offline inside the sandbox.
  std::map<std::string, std::string> env() const {
    auto e = repo.Env();
    e["FAKE_API_KEY"] = "k-test";
    e["GOFLAGS"] = "-mod=mod";
    e["GOCACHE"] = GoCache();
    e["GOPATH"] = box.home() + "/gopath";
    e["GOPROXY"] = "off";
    return e;
  }
  RunResult run(const std::vector<std::string>& args) const { return box.Run(args, env()); }
  // This returns every chat request recorded since the fixture began. Tests compare counts against
  // earlier snapshots or expect none.
  std::vector<fakemodel::RecordedRequest> requests() const { return server.RequestsTo("/chat/completions"); }
  // Answers are consumed in the order queued, one per request.
  void answer(std::string_view text) { server.Enqueue("/chat/completions", fakemodel::ChatText(text)); }

  // f.txt changed one way on main and another on "other"; on main.
  std::string divergeOnF() {
    // divergeOnF ends on main, with f.txt changed differently there and on "other".
    // Cherry-picking, merging or rebasing the returned "theirs" commit therefore conflicts on
    // f.txt. EXPECT is used instead of ASSERT because gtest's ASSERT macros only work in functions
    // returning void.
    repo.Write("f.txt", "base\n");
    repo.CommitAll("base");
    EXPECT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
    repo.Write("f.txt", "theirs\n");
    repo.CommitAll("theirs change");
    const std::string theirs = repo.Rev();
    EXPECT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    repo.Write("f.txt", "ours\n");
    repo.CommitAll("ours change");
    return theirs;
  }

  // A Go module whose test passes at every commit but the ones given.
  std::vector<std::string> goHistory(const std::vector<bool>& passing) {
    // go.mod and the test are written once, and calc.go is rewritten per commit. A false entry
    // makes Add subtract, so Add(2, 2) is 0 and the test fails. The revision comment makes every
    // commit differ even when two entries are equal.
    repo.Write("go.mod", "module example.com/calc\n\ngo 1.19\n");
    repo.Write("calc_test.go",
               "package calc\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n"
               "\tif Add(2, 2) != 4 {\n\t\tt.Fatal(\"Add(2, 2) is not 4\")\n\t}\n}\n");
    std::vector<std::string> ids;
    for (size_t i = 0; i < passing.size(); ++i) {
      repo.Write("calc.go", std::string("package calc\n\n// revision ") + std::to_string(i) +
                                "\nfunc Add(a, b int) int { return a " + (passing[i] ? "+" : "-") + " b }\n");
      repo.CommitAll("c" + std::to_string(i));
      ids.push_back(repo.Rev());
    }
    return ids;
  }

  // git keeps BISECT_LOG, CHERRY_PICK_HEAD or rebase-merge under .git while that operation is
  // unfinished. Their absence shows the operation ended or was reset.
  bool inProgress(const std::string& gitFile) const { return fs::exists(box.project() + "/.git/" + gitFile); }

  Sandbox box;
  // box is declared before repo, so it is constructed first and its project directory exists when
  // repo is built.
  repotest::GitRepo repo{{.dir = box.project()}};
  fakemodel::FakeModelServer server;
};

TEST_F(GitCommands, WrongArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each command checks its argument count before doing anything. The final check confirms that no
  // request reached the model.
  for (const Case& c : {Case{{"git", "bisect", "one"}, "Error: accepts 2 arg(s), received 1"},
                        Case{{"git", "cherry-pick"}, "Error: requires at least 1 arg(s), only received 0"},
                        Case{{"git", "squash"}, "Error: accepts 1 arg(s), received 0"},
                        Case{{"git", "reword", "a", "b"}, "Error: accepts 1 arg(s), received 2"}}) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FirstLine(r.err), c.want);
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitCommands, BisectFindsAndAnalysesTheCulprit) {
  // The history is good, bad, bad. Bisecting ids[0]..ids[2] tests the midpoint ids[1], which
  // fails, so git names ids[1] after a single iteration.
  auto ids = goHistory({true, false, false});
  answer("c1 flipped the sign");
  RunResult r = run({"git", "bisect", ids[0], ids[2]});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("🔍 Starting bisect: " + ids[0] + " (good) ... " + ids[2] +
                                " (bad)\n"
                                "\n📍 Iteration 1: Testing commit...\n"
                                "❌ Tests failed - marking as bad\n"
                                "\n🎯 Found the culprit!\n"))
      << r.out;
  // The culprit is printed as its full id followed by its subject.
  EXPECT_THAT(r.out, HasSubstr("\n🎯 Found the culprit!\n" + ids[1] + " c1\n"));
  EXPECT_TRUE(r.out.ends_with("\n📊 Analysis:\nc1 flipped the sign\n")) << r.out;
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The analysis uses the editor agent's model.
  EXPECT_EQ(reqs[0].BodyJSON()["model"], "m-edit");
  const std::string prompt = reqs[0].LastMessageContent();
  EXPECT_THAT(prompt, HasSubstr("Commit: " + ids[1] + "\n"));
  // The failing test's output, including its t.Fatal text, is part of the prompt.
  EXPECT_THAT(prompt, HasSubstr("Add(2, 2) is not 4"));
  EXPECT_FALSE(inProgress("BISECT_LOG"));
  // After the bisection is reset, HEAD is back at ids[2] on main.
  EXPECT_EQ(repo.Rev(), ids[2]);
  EXPECT_EQ(repo.Git({"rev-parse", "--abbrev-ref", "HEAD"}).output, "main\n");
}

// When the commit tested last passed, git names another one: that one is
// analysed.
TEST_F(GitCommands, BisectAnalysesTheCommitGitNames) {
  // The history is good, good, bad. The tested midpoint ids[1] passes, so git names ids[2], and
  // ids[2] is analysed rather than the last commit tested.
  auto ids = goHistory({true, true, false});
  answer("analysis");
  RunResult r = run({"git", "bisect", ids[0], ids[2]});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("✅ Tests passed - marking as good\n\n🎯 Found the culprit!\n"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].LastMessageContent(), HasSubstr("Commit: " + ids[2] + "\n"));
  EXPECT_FALSE(inProgress("BISECT_LOG"));
}

// Good and bad next to each other: git names the culprit at `bisect start`
// and checks nothing out, so the user's own HEAD (outside the range, and
// passing) is never tested.
TEST_F(GitCommands, BisectTakesTheVerdictGitGivesAtStart) {
  // ids[0] and ids[1] are adjacent, so there is nothing left to test. HEAD, at the passing ids[2],
  // would wrongly read as "good" if it were tested. The exact output has no iteration lines.
  auto ids = goHistory({true, false, true});
  answer("c1 flipped the sign");
  RunResult r = run({"git", "bisect", ids[0], ids[1]});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "🔍 Starting bisect: " + ids[0] + " (good) ... " + ids[1] +
                       " (bad)\n"
                       "\n🎯 Found the culprit!\n" +
                       ids[1] + " c1\n" + "\n📊 Analysis:\nc1 flipped the sign\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].LastMessageContent(), HasSubstr("Commit: " + ids[1] + "\n"));
  EXPECT_FALSE(inProgress("BISECT_LOG"));
  EXPECT_EQ(repo.Rev(), ids[2]);
}

// A test command that cannot start is no verdict: without go on the search
// path no commit is marked, the bisection is reset and the run fails.
TEST_F(GitCommands, BisectWithoutGoStopsWithoutAVerdict) {
  auto ids = goHistory({true, false, false});
  // Every program of the system but go.
  const std::string bin = box.home() + "/bin";
  fs::create_directories(bin);
  for (const char* dir : {"/usr/bin", "/bin"}) {
    // With the error_code form, a missing directory ends the loop quietly instead of throwing.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("go") || fs::exists(fs::symlink_status(bin + "/" + name))) continue;
      fs::create_symlink(entry.path(), bin + "/" + name);
    }
  }
  auto e = env();
  // PATH is replaced outright: git is still found through the links, go is not.
  e["PATH"] = bin;
  RunResult r = box.Run({"git", "bisect", ids[0], ids[2]}, e);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(FirstLine(r.err), "Error: cannot run the tests: exec: \"go\": executable file not found in $PATH");
  EXPECT_THAT(r.out, Not(HasSubstr("marking as")));
  EXPECT_THAT(r.out, Not(HasSubstr("culprit")));
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(inProgress("BISECT_LOG"));
  // The failed run still resets the bisection and returns to main.
  EXPECT_EQ(repo.Git({"rev-parse", "--abbrev-ref", "HEAD"}).output, "main\n");
}

// A test that rewrites a tracked file makes the next checkout fail: the run
// ends with git's reason and the bisection reset, not as a success.
TEST_F(GitCommands, BisectWhoseTestDirtiesTheTreeFails) {
  repo.Write("go.mod", "module example.com/calc\n\ngo 1.19\n");
  // Every test run rewrites stamp.txt, which is tracked, so the work tree is dirty whenever git
  // next checks out a commit whose stamp.txt differs.
  repo.Write("calc_test.go",
             "package calc\n\nimport (\n\t\"os\"\n\t\"testing\"\n)\n\nfunc TestAdd(t *testing.T) {\n"
             "\tos.WriteFile(\"stamp.txt\", []byte(\"dirty\\n\"), 0o644)\n"
             "\tif Add(2, 2) != 4 {\n\t\tt.Fatal(\"Add(2, 2) is not 4\")\n\t}\n}\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // stamp.txt is the same from c2 on, so going back to main keeps the
    // test's change, and the reset succeeds.
    repo.Write("stamp.txt", i < 2 ? "early\n" : "late\n");
    repo.Write("calc.go", "package calc\n\n// revision " + std::to_string(i) + "\nfunc Add(a, b int) int { return a " +
                              (i == 0 ? "+" : "-") + " b }\n");
    repo.CommitAll("c" + std::to_string(i));
    ids.push_back(repo.Rev());
  }
  // c0 passes and c1 to c4 fail. After a tested commit is marked bad, git's checkout of the next
  // one meets the modified stamp.txt and refuses.
  RunResult r = run({"git", "bisect", ids[0], ids[4]});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(FirstLine(r.err),
            "Error: git bisect bad failed: exit status 1: error: Your local changes to the following files would be "
            "overwritten by checkout:");
  EXPECT_THAT(r.out, HasSubstr("❌ Tests failed - marking as bad\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("culprit")));
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(inProgress("BISECT_LOG"));
  EXPECT_EQ(repo.Git({"rev-parse", "--abbrev-ref", "HEAD"}).output, "main\n");
  // The test's change to stamp.txt survives the reset; it is not discarded.
  EXPECT_EQ(repo.Read("stamp.txt"), "dirty\n");
}

// What the model gets of a test that prints without end is its head and its
// tail, at most about a megabyte.
TEST_F(GitCommands, BisectSendsTheHeadAndTailOfALongTestOutput) {
  repo.Write("go.mod", "module example.com/calc\n\ngo 1.19\n");
  // On failure the test prints a head marker, 48 lines of 64 KiB (3 MiB in all) and a tail marker,
  // so the output far exceeds what is sent.
  repo.Write("calc_test.go",
             "package calc\n\nimport (\n\t\"fmt\"\n\t\"strings\"\n\t\"testing\"\n)\n\nfunc TestAdd(t *testing.T) {\n"
             "\tif Add(2, 2) != 4 {\n\t\tfmt.Println(\"HEAD-OF-OUTPUT\")\n"
             "\t\tfor i := 0; i < 48; i++ {\n\t\t\tfmt.Println(strings.Repeat(\"x\", 1<<16))\n\t\t}\n"
             "\t\tt.Fatal(\"TAIL-OF-OUTPUT\")\n\t}\n}\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    repo.Write("calc.go", "package calc\n\n// revision " + std::to_string(i) + "\nfunc Add(a, b int) int { return a " +
                              (i == 0 ? "+" : "-") + " b }\n");
    repo.CommitAll("c" + std::to_string(i));
    ids.push_back(repo.Rev());
  }
  answer("analysis");
  RunResult r = run({"git", "bisect", ids[0], ids[2]});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string prompt = reqs[0].LastMessageContent();
  EXPECT_THAT(prompt, HasSubstr("HEAD-OF-OUTPUT"));
  EXPECT_THAT(prompt, HasSubstr("TAIL-OF-OUTPUT"));
  // The kept head and tail are joined by a note saying how many bytes were dropped between them.
  EXPECT_THAT(prompt, HasSubstr(" bytes left out] ..."));
  EXPECT_LT(prompt.size(), size_t{3} << 19);  // 1.5 MiB, of a 3 MiB output
}

// A failed git call names git's own reason after the exit status.
TEST_F(GitCommands, FailedGitCallsSayWhatGitSaid) {
  // The two commits sit on the repository's first commit, so HEAD~6 names nothing.
  goHistory({true, true});
  struct Case {
    std::vector<std::string> args;
    std::string prefix;  // of the error line, up to git's text
    std::string said;    // git's words that must follow
  };
  // "3" is read as a revision, so 3..HEAD is ambiguous. HEAD~6 lies beyond the history, and
  // "nosuch" names no commit. In each case git's own words must follow the exit status.
  for (const Case& c :
       {Case{{"git", "squash", "3"},
             "Error: failed to get commits: exit status 128: fatal: ",
             "ambiguous argument '3..HEAD'"},
        Case{{"git", "bisect", "HEAD", "HEAD~6"},
             "Error: failed to start bisect: exit status ",
             ": fatal: 'HEAD~6' does not appear to be a valid revision"},
        Case{{"git", "reword", "nosuch"}, "Error: failed to get commit message: exit status 128: ", "nosuch"}}) {
    SCOPED_TRACE(c.args[1]);
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    const std::string line = FirstLine(r.err);
    EXPECT_TRUE(line.starts_with(c.prefix)) << line;
    EXPECT_THAT(line, HasSubstr(c.said));
  }
  // A failed start leaves no bisection behind, and nothing reached the model.
  EXPECT_FALSE(inProgress("BISECT_LOG"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitCommands, BisectThatCannotStartFails) {
  RunResult r = run({"git", "bisect", "nosuch", "HEAD"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(FirstLine(r.err).starts_with("Error: failed to start bisect: exit status ")) << r.err;
  EXPECT_FALSE(inProgress("BISECT_LOG"));
}

TEST_F(GitCommands, CherryPickResolvesTheConflict) {
  const std::string theirs = divergeOnF();
  // The answer is wrapped in a bare fence, which is stripped: f.txt gets only "X\n".
  answer("```\nX\n```");
  RunResult r = run({"git", "cherry-pick", theirs});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "🍒 Cherry-picking 1 commit(s)...\n"
            "\n[1/1] Cherry-picking " +
                theirs +
                "\n"
                "⚠️  Conflicts detected - resolving...\n"
                "  Resolving f.txt...\n"
                "✅ Conflicts resolved and applied\n"
                "\n✅ All commits cherry-picked successfully\n");
  EXPECT_EQ(repo.Read("f.txt"), "X\n");
  // The resolved pick is committed under the picked commit's subject, and the tree ends clean with
  // no cherry-pick in progress.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}).output, "theirs change\n");
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");
  EXPECT_FALSE(inProgress("CHERRY_PICK_HEAD"));
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The prompt names the conflicted file and the picked commit as the reference side.
  EXPECT_THAT(reqs[0].LastMessageContent(), HasSubstr("File: f.txt\nReference: " + theirs + "\n"));
}

// git names the conflicted paths from the top of the work tree: from a
// subdirectory, those are resolved, not the namesakes where the run stands.
TEST_F(GitCommands, CherryPickFromASubdirectoryResolvesTheTopLevelPaths) {
  // sub/f.txt shares f.txt's base name, so resolving the wrong one would show in the checks below.
  repo.Write("sub/f.txt", "unrelated\n");
  repo.CommitAll("sub");
  const std::string theirs = divergeOnF();
  answer("X\n");
  // sh changes into sub and execs the binary; $0 is the binary's path and $1 the commit.
  RunResult r =
      box.RunProgram("/bin/sh", {"-c", "cd sub && exec \"$0\" git cherry-pick \"$1\"", Binary(), theirs}, env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Resolving f.txt...\n✅ Conflicts resolved and applied\n"));
  EXPECT_EQ(repo.Read("f.txt"), "X\n");
  // The namesake in sub is untouched.
  EXPECT_EQ(repo.Read("sub/f.txt"), "unrelated\n");
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}).output, "theirs change\n");
  EXPECT_EQ(requests().size(), 1u);
}

// A resolution holding a heading underline is written; "=======" alone on
// its line is a marker and refused (CherryPickRefusesAnAnswerWithMarkers).
TEST_F(GitCommands, CherryPickWritesAResolutionWithAHeadingUnderline) {
  const std::string theirs = divergeOnF();
  answer("Title\n==========\nours and theirs\n");
  RunResult r = run({"git", "cherry-pick", theirs});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(repo.Read("f.txt"), "Title\n==========\nours and theirs\n");
}

// The conflicted file's name is quoted as git quotes it when it holds a
// control character, so it stays on its own line.
TEST_F(GitCommands, CherryPickPrintsNamesQuoted) {
  // The name holds an escape sequence, a bell and a newline. Printing it raw would move the cursor
  // or split the progress line.
  const std::string name = "n\x1b[2J\x07\nline.txt";
  repo.Write(name, "base\n");
  repo.CommitAll("base");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other"}).ok());
  repo.Write(name, "theirs\n");
  repo.CommitAll("theirs change");
  const std::string theirs = repo.Rev();
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  repo.Write(name, "ours\n");
  repo.CommitAll("ours change");
  answer("merged\n");
  RunResult r = run({"git", "cherry-pick", theirs});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The expected line escapes ESC, BEL and newline inside double quotes. The next check makes sure
  // no raw ESC byte appears anywhere in the output.
  EXPECT_THAT(r.out, HasSubstr("\n  Resolving \"n\\x1b[2J\\a\\nline.txt\"...\n✅ Conflicts resolved and applied\n"));
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(repo.Read(name), "merged\n");
}

TEST_F(GitCommands, CherryPickWithoutConflictFailsWithGitsOutput) {
  // "nosuch" is not a commit, so git fails without any conflict. The error carries git's text, and
  // the model is not asked.
  RunResult r = run({"git", "cherry-pick", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: cherry-pick failed: ")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("nosuch"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitCommands, CherryPickRefusesAnAnswerWithMarkers) {
  const std::string theirs = divergeOnF();
  // A line of exactly "=======" counts as a conflict marker, so the answer is refused.
  answer("ours\n=======\ntheirs\n");
  RunResult r = run({"git", "cherry-pick", theirs});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err),
            "Error: failed to resolve conflicts: conflict markers still present in resolution of f.txt");
  // After the refusal, f.txt is still unmerged ("UU") and its markers are untouched.
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "UU f.txt\n");
  EXPECT_THAT(repo.Read("f.txt"), HasSubstr("<<<<<<< HEAD\n"));
}

// A cherry-pick that stops on a text conflict beside one the model must not
// take, or beside an answer the file's checks refuse: the text file is
// resolved and staged all the same, the other is named and left unmerged
// with its stages, and the cherry-pick waits for the user.
TEST_F(GitCommands, CherryPickLeavesWhatItCannotResolveAndResolvesTheRest) {
  using Side = std::function<void(const repotest::GitRepo&, const std::string& side)>;
  struct Case {
    std::string name;
    Side change;          // the other file at each side
    std::string other;    // its path
    std::string wantOut;  // after the cherry-pick's first lines
    std::string wantErr;  // the first line's beginning
    size_t wantRequests;
  };
  // In the first case both sides add run.sh with different content and modes (0755 against 0644),
  // a conflict left to the user. In the second, both sides change a.go, and the model's answer for
  // it is not valid Go.
  const std::vector<Case> cases = {
      // Added on both sides, once executable: which mode is the user's call.
      {"mode conflict",
       [](const repotest::GitRepo& repo, const std::string& side) {
         if (side == "base") return;
         repo.Write("run.sh", "#!/bin/sh\necho " + side + "\n");
         ::chmod((repo.dir() + "/run.sh").c_str(), side == "theirs" ? 0755 : 0644);
       },
       "run.sh",
       "  Resolving f.txt...\n"
       "  ⚠️  run.sh: needs a decision by hand (mode conflict: 100644 and 100755)\n",
       "Error: failed to continue cherry-pick: run.sh still in conflict (resolve by hand, then run git cherry-pick "
       "--continue)",
       1},
      {"answer that is not Go",
       [](const repotest::GitRepo& repo, const std::string& side) {
         repo.Write("a.go", "package main\n\nfunc f() string { return \"" + side + "\" }\n");
       },
       "a.go",
       "  Resolving a.go...\n"
       "  Resolving f.txt...\n",
       "Error: failed to resolve conflicts: a.go: failed to write file: ", 2},
  };
  // The handler answers by content: a prompt about a.go gets a cut-off function, and every other
  // file gets "merged\n".
  server.Handle("/chat/completions", [](const fakemodel::RecordedRequest& req) {
    const bool go = req.LastMessageContent().find("File: a.go\n") != std::string::npos;
    return fakemodel::ChatText(go ? "package main\n\nfunc f() string { return\n" : "merged\n");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)repo.Git({"cherry-pick", "--abort"});
    (void)repo.Git({"checkout", "-q", "-f", "main"});
    (void)repo.Git({"clean", "-q", "-f", "-d"});
    // Each case commits one change to f.txt plus the other file, on base, on the branch and on
    // main, so both files conflict.
    auto commitSide = [&](const std::string& side) {
      c.change(repo, side);
      repo.Write("f.txt", side + " " + c.name + "\n");
      repo.CommitAll(side + " " + c.name);
    };
    commitSide("base");
    // The branch name includes the other file's path, so each case creates a branch of its own.
    ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "other-" + c.other}).ok());
    commitSide("theirs");
    const std::string theirs = repo.Rev();
    ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    commitSide("ours");
    // The request log spans both cases, so each case counts only its own requests.
    const size_t seen = requests().size();

    RunResult r = run({"git", "cherry-pick", theirs});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "🍒 Cherry-picking 1 commit(s)...\n\n[1/1] Cherry-picking " + theirs +
                         "\n⚠️  Conflicts detected - resolving...\n" + c.wantOut);
    EXPECT_TRUE(FirstLine(r.err).starts_with(c.wantErr)) << r.err;
    EXPECT_EQ(repo.Read("f.txt"), "merged\n");
    // f.txt is resolved and staged (no unmerged stages) even though the run fails as a whole.
    EXPECT_EQ(repo.Git({"ls-files", "-u", "--", "f.txt"}).output, "");
    // The other file still has its unmerged stages and its markers in the work tree, and the
    // cherry-pick waits.
    EXPECT_NE(repo.Git({"ls-files", "-u", "--", c.other}).output, "");
    EXPECT_THAT(repo.Read(c.other), HasSubstr("<<<<<<< "));
    EXPECT_TRUE(inProgress("CHERRY_PICK_HEAD"));
    auto reqs = requests();
    // The mode case makes one request, for f.txt. The Go case makes two, for a.go and then f.txt.
    ASSERT_EQ(reqs.size(), seen + c.wantRequests);
    for (size_t i = seen; i < reqs.size(); ++i) {
      // run.sh never reaches the model in either case.
      EXPECT_EQ(reqs[i].LastMessageContent().find("File: run.sh"), std::string::npos);
    }
  }
  // The abort succeeds because the last case left the cherry-pick in progress.
  EXPECT_TRUE(repo.Git({"cherry-pick", "--abort"}).ok());
}

// A rebase names a conflicted file with a newline in its name on one line,
// in its progress and in its error.
TEST_F(GitCommands, RebaseNamesANewlineNameOnOneLine) {
  const std::string name = "new\nline.txt";
  repo.Write(name, "base\n");
  repo.CommitAll("base");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "feature"}).ok());
  repo.Write(name, "feature\n");
  repo.CommitAll("feature change");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  repo.Write(name, "main\n");
  repo.CommitAll("main change");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "feature"}).ok());
  // The answer holds a marker line, so the run stops at the resolution step. This lets the test
  // see the name in the progress and in the error.
  answer("main\n=======\nfeature\n");
  RunResult r = run({"git", "rebase"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "🔄 Rebasing onto main...\n"
            "⚠️  Conflicts detected - resolving...\n"
            "  Resolving \"new\\nline.txt\"...\n");
  EXPECT_EQ(FirstLine(r.err),
            "Error: failed to resolve conflicts: conflict markers still present in resolution of \"new\\nline.txt\"");
  (void)repo.Git({"rebase", "--abort"});
}

// git's commit-message editor must not hold up the continued rebase, not
// even one that fails.
TEST_F(GitCommands, RebaseWithAConflictCompletes) {
  const std::string failing = box.home() + "/failing-editor";
  // This editor script always fails. A continue that opened the editor would then fail too.
  Sandbox::WriteFile(failing, "#!/bin/sh\nexit 1\n");
  ::chmod(failing.c_str(), 0755);
  for (const std::string& editor : std::vector<std::string>{"true", failing}) {
    SCOPED_TRACE(editor);
    repo.Git({"checkout", "-q", "main"});
    repo.Write("f.txt", "base\n");
    repo.CommitAll("base " + editor);
    // The editor strings differ in length, so each round creates a branch of its own.
    const std::string branch = "feature-" + std::to_string(editor.size());
    ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", branch}).ok());
    repo.Write("f.txt", "feature\n");
    repo.CommitAll("feature change");
    ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
    repo.Write("f.txt", "main\n");
    repo.CommitAll("main change");
    const std::string mainId = repo.Rev();
    ASSERT_TRUE(repo.Git({"checkout", "-q", branch}).ok());
    answer("main and feature\n");
    auto e = env();
    // GIT_EDITOR is set only for this run. Success with the failing editor shows the continue
    // never invokes it.
    e["GIT_EDITOR"] = editor;
    RunResult r = box.Run({"git", "rebase"}, e);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out,
              "🔄 Rebasing onto main...\n"
              "⚠️  Conflicts detected - resolving...\n"
              "  Resolving f.txt...\n"
              "✅ Rebase completed with conflict resolution\n");
    EXPECT_EQ(repo.Read("f.txt"), "main and feature\n");
    // The rebased commit sits directly on main's commit and keeps its subject.
    EXPECT_EQ(repo.Rev("HEAD~1"), mainId);
    EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}).output, "feature change\n");
    EXPECT_FALSE(inProgress("rebase-merge"));
    // The prompt names main, the branch rebased onto, as the reference.
    EXPECT_THAT(requests().back().LastMessageContent(), HasSubstr("Reference: main\n"));
  }
}

TEST_F(GitCommands, RebaseFailureWithoutConflict) {
  // "nosuch" names no branch, so the rebase fails before any conflict, and the model is not asked.
  RunResult r = run({"git", "rebase", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: rebase failed: ")) << r.err;
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitCommands, SquashOntoHeadHasNothingToDo) {
  const std::string head = repo.Rev();
  // The range HEAD..HEAD is empty, so nothing is committed and the model is not asked.
  RunResult r = run({"git", "squash", "HEAD"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✅ No commits to squash\n");
  EXPECT_EQ(repo.Rev(), head);
  EXPECT_TRUE(requests().empty());
}

TEST_F(GitCommands, SquashFoldsTheCommitsIntoOne) {
  const std::string base = repo.Rev();
  repo.Write("a.txt", "a\n");
  repo.CommitAll("add a");
  repo.Write("b.txt", "b\n");
  repo.CommitAll("add b");
  // The squash must keep the exact content: the tree id after it is compared with this one.
  const std::string tree = repo.Rev("HEAD^{tree}");
  // The answer has a leading blank line, indentation and trailing blank lines. The printed and the
  // committed message are the trimmed text.
  answer("\n  Add a and b\n\nTwo small files.\n\n");
  RunResult r = run({"git", "squash", base});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("📦 Squashing 2 commit(s)...\n\n  • "));
  EXPECT_TRUE(
      r.out.ends_with("\n📝 Generated commit message:\nAdd a and b\n\nTwo small files.\n"
                      "\n✅ Commits squashed successfully\n"))
      << r.out;
  EXPECT_EQ(repo.Rev("HEAD~1"), base);
  EXPECT_EQ(repo.Rev("HEAD^{tree}"), tree);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}).output, "Add a and b\n\nTwo small files.\n\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The prompt lists the commits being squashed, including their subjects.
  EXPECT_THAT(reqs[0].LastMessageContent(), HasSubstr("add b\n"));
}

// A commit that a hook refuses, or one without a message: the branch stays
// where it was, with nothing staged, and the error says why.
TEST_F(GitCommands, SquashWhoseCommitFailsKeepsTheBranch) {
  const std::string hook = box.project() + "/.git/hooks/pre-commit";
  struct Case {
    std::string name;
    std::string answer;
    bool hookRefuses;
    std::string want;  // the error line
  };
  // The refusing hook's stderr follows the exit status. A blank answer is rejected as an empty
  // message.
  for (const Case& c :
       {Case{"pre-commit hook refuses", "Squash c2 to c4", true, "Error: failed to commit: exit status 1: not today"},
        Case{"empty message", "  \n", false, "Error: failed to commit: the commit message is empty"}}) {
    SCOPED_TRACE(c.name);
    // Each case starts without the hook, so the first case's refusing hook does not affect the
    // second.
    std::filesystem::remove(hook);
    // Each case writes four new commits with content named after the case, so every commit has
    // something to commit.
    for (int i = 1; i <= 4; ++i) {
      repo.Write("c" + std::to_string(i) + ".txt", c.name + "\n");
      repo.CommitAll("c" + std::to_string(i));
    }
    const std::string head = repo.Rev();
    if (c.hookRefuses) {
      Sandbox::WriteFile(hook, "#!/bin/sh\necho 'not today' >&2\nexit 1\n");
      ::chmod(hook.c_str(), 0755);
    }
    answer(c.answer);
    RunResult r = run({"git", "squash", "HEAD~2"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(FirstLine(r.err), c.want);
    EXPECT_EQ(repo.Rev(), head);
    // After the failure nothing is left staged: the index matches HEAD again.
    EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");
  }
}

// Work staged beside the range would be folded into the squash under a
// message that does not mention it: nothing starts.
TEST_F(GitCommands, SquashRefusesWhileWorkIsStaged) {
  for (int i = 1; i <= 4; ++i) {
    repo.Write("f" + std::to_string(i) + ".txt", "f\n");
    repo.CommitAll("c" + std::to_string(i));
  }
  const std::string head = repo.Rev();
  repo.Write("wip.txt", "work in progress\n");
  // wip.txt is staged but belongs to no commit in the range.
  ASSERT_TRUE(repo.Git({"add", "wip.txt"}).ok());
  RunResult r = run({"git", "squash", "HEAD~2"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(FirstLine(r.err), "Error: staged changes would be folded into the squash: commit or unstage them first");
  EXPECT_EQ(repo.Rev(), head);
  // The refusal leaves the staged file staged, and the model is not asked.
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "A  wip.txt\n");
  EXPECT_TRUE(requests().empty());
}

// The message goes to git on standard input: one of 200 KB is more than an
// argument may hold.
TEST_F(GitCommands, SquashCommitsALongMessage) {
  const std::string base = repo.Rev();
  repo.Write("a.txt", "a\n");
  repo.CommitAll("add a");
  repo.Write("b.txt", "b\n");
  repo.CommitAll("add b");
  std::string message = "Add a and b\n\n";
  while (message.size() < 200 * 1024) message += "A line of the body that goes on and on.\n";
  // The final newline is dropped, so the answer is over 200 KiB with no trailing newline.
  message.pop_back();
  answer(message);
  RunResult r = run({"git", "squash", base});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(repo.Rev("HEAD~1"), base);
  // The whole message is committed unshortened. git ends it with a newline, and %B prints one
  // more.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}).output, message + "\n\n");
}

TEST_F(GitCommands, SquashOntoAnotherBranchChangesNothing) {
  repo.Git({"checkout", "-q", "-b", "side"});
  repo.Write("side.txt", "side\n");
  repo.CommitAll("side change");
  const std::string side = repo.Rev();
  repo.Git({"checkout", "-q", "main"});
  repo.Write("m.txt", "m\n");
  repo.CommitAll("main change");
  const std::string head = repo.Rev();
  // "side" is not an ancestor of main's HEAD, so the range makes no sense. The squash refuses
  // before asking the model.
  RunResult r = run({"git", "squash", side});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: base " + side + " is not an ancestor of HEAD");
  EXPECT_EQ(repo.Rev(), head);
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");
  EXPECT_TRUE(requests().empty());
}

// The hooks git commit runs still run for the squash, in git's order, and
// what prepare-commit-msg and commit-msg write into the message stays.
TEST_F(GitCommands, SquashRunsTheCommitHooks) {
  const std::string base = repo.Rev();
  repo.Write("a.txt", "a\n");
  repo.CommitAll("add a");
  repo.Write("b.txt", "b\n");
  repo.CommitAll("add b");
  const std::string hooks = box.project() + "/.git/hooks/";
  const std::string order = box.home() + "/hook-order";
  for (const std::string name : {"pre-commit", "prepare-commit-msg", "commit-msg", "post-commit"}) {
    // Each hook appends its name, plus its second argument when it has one ("${2:+ $2}"), to a
    // shared file. prepare-commit-msg and commit-msg also append a trailer to the message file.
    std::string script = "#!/bin/sh\necho \"" + name + "${2:+ $2}\" >> '" + order + "'\n";
    if (name == "prepare-commit-msg") script += "echo 'Prepared-by: hook' >> \"$1\"\n";
    if (name == "commit-msg") script += "echo 'Checked-by: hook' >> \"$1\"\n";
    Sandbox::WriteFile(hooks + name, script);
    ::chmod((hooks + name).c_str(), 0755);
  }
  answer("Add a and b");
  RunResult r = run({"git", "squash", base});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // prepare-commit-msg was told its source is "message", so the commit was made from a message
  // rather than a template or an amend.
  EXPECT_EQ(Sandbox::ReadFile(order), "pre-commit\nprepare-commit-msg message\ncommit-msg\npost-commit\n");
  // Both trailers written by the hooks stay in the committed message.
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}).output, "Add a and b\nPrepared-by: hook\nChecked-by: hook\n\n");
  EXPECT_EQ(repo.Rev("HEAD~1"), base);
  EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");

  // A commit-msg hook that refuses leaves the branch as it was.
  for (int i = 1; i <= 2; ++i) {
    repo.Write("c" + std::to_string(i) + ".txt", "c\n");
    repo.CommitAll("c" + std::to_string(i));
  }
  const std::string head = repo.Rev();
  // Only commit-msg is replaced; the other hooks still run and pass.
  Sandbox::WriteFile(hooks + "commit-msg", "#!/bin/sh\necho 'no ticket number' >&2\nexit 1\n");
  answer("Squash c1 and c2");
  r = run({"git", "squash", "HEAD~2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: failed to commit: exit status 1: no ticket number");
  EXPECT_EQ(repo.Rev(), head);
}

// A squash ended by a signal while its pre-commit hook runs: the branch is
// at its old commit or at the squashed one, never in between, nothing is
// staged or lost, and the next squash goes through.
TEST_F(GitCommands, SquashKilledDuringItsHookLeavesTheBranchWhole) {
  const std::string hook = box.project() + "/.git/hooks/pre-commit";
  const std::string pidFile = box.home() + "/hook-pid";
  // SIGKILL cannot be caught, so the binary gets no chance to clean up. The state checks below
  // must hold for it too.
  for (int sig : {SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::string base = repo.Rev();
    for (int i = 1; i <= 3; ++i) {
      // File names include the signal number, so each round commits new files.
      repo.Write("s" + std::to_string(sig) + "_" + std::to_string(i) + ".txt", "x\n");
      repo.CommitAll("step " + std::to_string(i));
    }
    const std::string head = repo.Rev();
    const std::string tree = repo.Rev("HEAD^{tree}");
    fs::remove(pidFile);
    // The hook writes its pid to a temporary name and then renames it, so the test never reads a
    // half-written file. exec makes the recorded pid that of the sleep.
    Sandbox::WriteFile(hook, "#!/bin/sh\necho $$ > '" + pidFile + ".new'\nmv '" + pidFile + ".new' '" + pidFile +
                                 "'\nexec sleep 60\n");
    ::chmod(hook.c_str(), 0755);
    answer("Three steps in one");
    Running squash = box.Start({"git", "squash", base}, env());
    // Eventually waits until the hook has started, so the signal arrives while it runs.
    ASSERT_TRUE(Eventually([&] { return fs::exists(pidFile); })) << "the hook never ran";
    squash.Signal(sig);
    RunResult r = squash.Wait();
    // A run ended by a signal reports 128 plus the signal's number.
    EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
    ::kill(std::stoi(Sandbox::ReadFile(pidFile)), SIGKILL);

    const std::string now = repo.Rev();
    // The branch is either untouched or exactly one commit above base. In both cases the tree is
    // unchanged and nothing is staged.
    EXPECT_TRUE(now == head || (repo.Rev("HEAD~1") == base && now != head)) << now;
    EXPECT_EQ(repo.Rev("HEAD^{tree}"), tree);
    EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, "");
    EXPECT_EQ(repo.Git({"rev-parse", "--abbrev-ref", "HEAD"}).output, "main\n");

    // With the hook gone, a fresh squash must succeed: nothing left by the killed run blocks it.
    fs::remove(hook);
    answer("Three steps in one");
    r = run({"git", "squash", base});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(repo.Rev("HEAD~1"), base);
    EXPECT_EQ(repo.Rev("HEAD^{tree}"), tree);
  }
}

// The states a merge, cherry-pick, revert, rebase or popped stash leaves
// when they stop on a conflict in f.txt; each is undone by its undo.
struct Stopped {
  std::string name;
  std::vector<std::string> start;  // the git command that stops
  std::string said;                // how the refusal names it
  std::vector<std::string> undo;
};

std::vector<Stopped> stoppedStates(const std::string& theirs) {
  // Each start command below stops on f.txt, which leaves that path unmerged in the index.
  const std::string unmerged = "the index holds unmerged paths: f.txt";
  return {
      {"merge",
       {"merge", "-q", "other"},
       "a merge is in progress (MERGE_HEAD exists); " + unmerged,
       {"merge", "--abort"}},
      {"cherry-pick",
       {"cherry-pick", theirs},
       "a cherry-pick is in progress (CHERRY_PICK_HEAD exists); " + unmerged,
       {"cherry-pick", "--abort"}},
      {"rebase",
       {"rebase", "other"},
       "a rebase is in progress (rebase-merge exists); " + unmerged,
       {"rebase", "--abort"}},
  };
}

// A bisection or a squash mid-merge, mid-cherry-pick or mid-rebase changes
// nothing and says which.
TEST_F(GitCommands, BisectAndSquashRefuseARepositoryMidOperation) {
  // base is the repository's first commit, before divergeOnF's commits.
  const std::string base = repo.Rev();
  const std::string theirs = divergeOnF();
  const std::string head = repo.Rev();
  for (const Stopped& state : stoppedStates(theirs)) {
    // Every state is tried with both commands. The state is recreated each time, after the
    // previous undo.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"git", "bisect", base, "HEAD"}, std::vector<std::string>{"git", "squash", base}}) {
      SCOPED_TRACE(state.name + " " + command[1]);
      // The start command is expected to fail, which leaves the repository stopped mid-operation.
      EXPECT_FALSE(repo.Git(state.start).ok());
      // A snapshot of the status, compared after the run, shows the refusal touched nothing.
      const std::string status = repo.Git({"status", "--porcelain"}).output;
      RunResult r = run(command);
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(FirstLine(r.err),
                "Error: refusing to " + command[1] + ": " + state.said + " (finish it or abort it first)");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(inProgress("BISECT_LOG"));
      EXPECT_EQ(repo.Git({"status", "--porcelain"}).output, status);
      EXPECT_TRUE(repo.Git(state.undo).ok());
      // Each undo brings HEAD back to main's last commit.
      EXPECT_EQ(repo.Rev(), head);
    }
  }
  EXPECT_TRUE(requests().empty());
}

// A failed continue says what git said; without git to run, the failure
// says that.
TEST_F(GitCommands, CherryPickFailuresSayGitsReason) {
  const std::string theirs = divergeOnF();
  const std::string hook = box.project() + "/.git/hooks/pre-commit";
  // `cherry-pick --continue` commits, so this refusing pre-commit hook makes the continue fail
  // after the conflict is resolved.
  Sandbox::WriteFile(hook, "#!/bin/sh\necho 'hook says no' >&2\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  answer("```\nX\n```");
  RunResult r = run({"git", "cherry-pick", theirs});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(FirstLine(r.err), "Error: failed to continue cherry-pick: exit status 1: hook says no");
  EXPECT_TRUE(repo.Git({"cherry-pick", "--abort"}).ok());

  // With PATH pointing at an empty directory, git itself cannot be started. The error is that of
  // the failed exec.
  const std::string empty = box.home() + "/nothing-on-path";
  fs::create_directories(empty);
  auto e = env();
  e["PATH"] = empty;
  r = box.Run({"git", "cherry-pick", theirs}, e);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FirstLine(r.err), "Error: cherry-pick failed: exec: \"git\": executable file not found in $PATH");
}

TEST_F(GitCommands, RewordSuggestsAndChangesNothing) {
  repo.Write("a.txt", "a\n");
  repo.CommitAll("stuff");
  const std::string head = repo.Rev();
  // The padded answer is trimmed, printed, and placed in a quoted apply line. The commit itself is
  // not changed.
  answer("  Add a.txt with its first line  \n");
  RunResult r = run({"git", "reword", "HEAD"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "📝 Suggested commit message:\nAdd a.txt with its first line\n"
            "\n💡 To apply: git commit --amend -m 'Add a.txt with its first line'\n");
  EXPECT_EQ(repo.Rev(), head);
  EXPECT_EQ(repo.Git({"log", "-1", "--format=%s"}).output, "stuff\n");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].LastMessageContent(), HasSubstr("Current message:\nstuff\n"));
}

TEST_F(GitCommands, SuggestionsShowControlCharactersAsText) {
  const std::string base = repo.Rev();
  repo.Write("a.txt", "a\n");
  repo.CommitAll("add a");
  for (const std::string& command : std::vector<std::string>{"reword", "squash"}) {
    SCOPED_TRACE(command);
    // The answer carries escape sequences and a bell. The output shows them in caret notation (^[
    // and ^G) with no raw ESC byte.
    answer("Fix\x1b]0;owned\x07 it\x1b[2J");
    RunResult r = run({"git", command, command == "squash" ? base : "HEAD"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Fix^[]0;owned^G it^[[2J")) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  }
}

// The printed line is one a user pastes: whatever the answer holds (quotes,
// $(...), backquotes, ";"), sh runs nothing of it and commits the text.
TEST_F(GitCommands, RewordsApplyLineCommitsExactlyTheMessage) {
  repo.Write("a.txt", "a\n");
  repo.CommitAll("stuff");
  // Each message holds shell syntax: double quotes, command substitution, backquotes, single
  // quotes, semicolons and newlines.
  for (const std::string& message :
       {std::string("Fix greeting\"; touch PWNED; echo \"$(id)"), std::string("It's `touch PWNED` and 'more' $HOME"),
        std::string("Subject\n\nBody line; touch PWNED\n$(touch PWNED)")}) {
    SCOPED_TRACE(message);
    answer(message);
    RunResult r = run({"git", "reword", "HEAD"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("💡 To apply: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The apply line runs to the end of the output. For a multi-line message it spans several
    // lines inside its quotes, so only the last newline is removed.
    std::string line = r.out.substr(at + std::string_view("💡 To apply: ").size());
    ASSERT_TRUE(line.ends_with("\n"));
    line.pop_back();
    // The line is run by sh, as a user pasting it would. Success is shown by an exact commit
    // message and no PWNED file anywhere in the project.
    RunResult pasted = box.RunProgram("/bin/sh", {"-c", line}, env());
    ASSERT_EQ(pasted.status, 0) << line << "\n" << pasted.err;
    EXPECT_EQ(repo.Git({"log", "-1", "--format=%B"}).output, message + "\n\n");
    for (const std::string& rel : Sandbox::Tree(box.project())) EXPECT_EQ(rel.find("PWNED"), std::string::npos) << rel;
  }
}

// A rebase that stops on two commits in turn resolves both and ends; one
// whose second stop is a conflict the model cannot take (a side deleted) ends
// naming it, with the rebase left for the user.
TEST_F(GitCommands, RebaseResolvesEveryConflictingCommit) {
  repo.Write("f.txt", "base\n");
  repo.Write("g.txt", "base\n");
  repo.CommitAll("base");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "topic"}).ok());
  repo.Write("f.txt", "topic f\n");
  repo.CommitAll("topic f");
  repo.Write("g.txt", "topic g\n");
  repo.CommitAll("topic g");
  ASSERT_TRUE(repo.Git({"checkout", "-q", "main"}).ok());
  repo.Write("f.txt", "main f\n");
  repo.Write("g.txt", "main g\n");
  repo.CommitAll("main f and g");
  const std::string mainId = repo.Rev();
  ASSERT_TRUE(repo.Git({"checkout", "-q", "topic"}).ok());
  // Two answers are queued and consumed in order: the first for the stop on f.txt, the second for
  // the stop on g.txt.
  answer("merged f\n");
  answer("merged g\n");
  RunResult r = run({"git", "rebase"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "🔄 Rebasing onto main...\n"
            "⚠️  Conflicts detected - resolving...\n"
            "  Resolving f.txt...\n"
            "⚠️  Conflicts detected - resolving...\n"
            "  Resolving g.txt...\n"
            "✅ Rebase completed with conflict resolution\n");
  EXPECT_FALSE(inProgress("rebase-merge"));
  EXPECT_EQ(repo.Read("f.txt"), "merged f\n");
  EXPECT_EQ(repo.Read("g.txt"), "merged g\n");
  // Both topic commits now sit on main's commit, in their original order.
  EXPECT_EQ(repo.Rev("HEAD~2"), mainId);
  EXPECT_EQ(repo.Git({"log", "-2", "--format=%s"}).output, "topic g\ntopic f\n");
  EXPECT_EQ(requests().size(), 2u);

  // The second commit deletes a file that main changed.
  ASSERT_TRUE(repo.Git({"checkout", "-q", "-b", "topic2", mainId}).ok());
  ASSERT_TRUE(repo.Git({"reset", "-q", "--hard", "HEAD~1"}).ok());
  repo.Write("f.txt", "topic2 f\n");
  repo.CommitAll("topic2 f");
  // Deleting g.txt, which main modified, gives a modify/delete conflict at the second stop, and
  // the model is not asked about it.
  ASSERT_TRUE(repo.Git({"rm", "-q", "g.txt"}).ok());
  repo.CommitAll("topic2 drops g");
  // Only the f.txt resolution is queued. g.txt is named in the error, and the rebase stays in
  // progress for the user.
  answer("merged f again\n");
  r = run({"git", "rebase"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(FirstLine(r.err),
            "Error: failed to continue rebase: g.txt still in conflict (resolve by hand, then run git rebase "
            "--continue)")
      << r.err;
  EXPECT_TRUE(inProgress("rebase-merge"));
  (void)repo.Git({"rebase", "--abort"});
}

TEST_F(GitCommands, RewordOfAnUnknownCommitFails) {
  RunResult r = run({"git", "reword", "nosuch"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(FirstLine(r.err).starts_with("Error: failed to get commit message: exit status ")) << r.err;
}

// squash sends `git diff <base>..HEAD`, reword `git show <commit>`: whole up
// to 2000 bytes, cut to 2000 with a note beyond.
TEST_F(GitCommands, DiffsAreCutAfter2000Bytes) {
  for (const std::string& command : std::vector<std::string>{"squash", "reword"}) {
    for (const size_t size : {size_t{2000}, size_t{2001}}) {
      SCOPED_TRACE(command + " " + std::to_string(size));
      // Each round compares against the HEAD it starts from, before its own padding commit.
      const std::string base = repo.Rev();
      auto diffNow = [&] {
        return command == "squash" ? repo.Git({"diff", base + "..HEAD"}).output : repo.Git({"show", "HEAD"}).output;
      };
      // A fresh file per command and size keeps every round's diff to its own commit.
      const std::string file = "pad-" + command + std::to_string(size) + ".txt";
      repo.Write(file, std::string(100, 'x') + "\n");
      repo.CommitAll("pad");
      // overhead is the diff's size minus the 100 x's. Rewriting the file with size − overhead x's
      // makes the diff exactly size bytes long; with an overhead of 180, for example, 2000 needs
      // 1820 x's.
      const size_t overhead = diffNow().size() - 100;
      repo.Write(file, std::string(size - overhead, 'x') + "\n");
      // The amend keeps a single commit, so `git show HEAD` and `diff base..HEAD` still cover just
      // this file.
      ASSERT_TRUE(repo.Git({"commit", "-q", "--amend", "--no-edit", "-a"}).ok());
      const std::string diff = diffNow();
      ASSERT_EQ(diff.size(), size);

      answer("msg");
      RunResult r = run({"git", command, command == "squash" ? base : "HEAD"});
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string prompt = requests().back().LastMessageContent();
      // A diff of 2000 bytes is sent whole. One of 2001 bytes is cut to its first 2000, followed
      // by the truncation note.
      const std::string sent = size <= 2000 ? diff : diff.substr(0, 2000) + "\n... (truncated)";
      const std::string label = command == "squash" ? "Diff summary:\n" : "Commit diff:\n";
      EXPECT_THAT(prompt, HasSubstr(label + sent + "\n\nProvide ")) << prompt;
    }
  }
}

}  // namespace
}  // namespace tarnvik::e2e
