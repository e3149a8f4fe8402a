// The resolver in a real repository with real merge conflicts, its model
// played by the fake model server.

#include "internal/merge/merge.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/format.hpp"
#include "internal/extract/extract.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/chat_completion.hpp"
#include "tests/support/fake_model_server.hpp"
#include "tests/support/git_repo.hpp"

namespace tarnvik::merge {
namespace {

using fakemodel::FakeModelServer;

// The resolver runs git where the process stands, so each test moves into
// its repository and back.
class ResolverTest : public ::testing::Test {
 protected:
  // The key is set with overwrite on, so a value already in the process environment is replaced
  // before any resolver is built; the old working directory is saved before moving into the
  // repository so TearDown can return there.
  void SetUp() override {
    setenv("MERGEFAKE_API_KEY", "k-test", 1);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(repo_.dir());
  }
  // Returning to the saved directory keeps later tests from starting inside a repository that no
  // longer exists.
  void TearDown() override { std::filesystem::current_path(old_); }

  // Each file changed one way on a side branch and another on main, merged.
  void conflictOn(const std::vector<std::string>& paths) {
    // Every path gets the same base, then "theirs\n" on branch other and "ours\n" on main, so each
    // ends as a both-modified conflict whose file reads "<<<<<<<
    // HEAD\nours\n=======\ntheirs\n>>>>>>> other\n".
    for (const auto& p : paths) repo_.Write(p, "base\n");
    repo_.CommitAll("base");
    ASSERT_TRUE(repo_.Git({"checkout", "-q", "-b", "other"}).ok());
    for (const auto& p : paths) repo_.Write(p, "theirs\n");
    repo_.CommitAll("theirs");
    ASSERT_TRUE(repo_.Git({"checkout", "-q", "main"}).ok());
    for (const auto& p : paths) repo_.Write(p, "ours\n");
    repo_.CommitAll("ours");
    // The merge must fail: git exits nonzero when it stops on conflicts, which is the state every
    // resolver call below expects.
    ASSERT_FALSE(repo_.Git({"merge", "other"}).ok());
  }

  // Each call builds a fresh resolver against the fake server's base URL with model "m-edit",
  // which the request body check below looks for.
  Resolver resolver(Prompt prompt = {}) {
    return NewResolver(
        std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server_.BaseURL(), "mergefake")), "m-edit",
        std::move(prompt));
  }

  repotest::GitRepo repo_;
  FakeModelServer server_;
  std::filesystem::path old_;
};

TEST_F(ResolverTest, DetectsBothSidedConflictsOnly) {
  // Paths are given as b then a; DetectConflicts must still return them in the index's sorted
  // order.
  conflictOn({"b.txt", "a.txt"});
  // Added on both sides with different content: "AA".
  ASSERT_TRUE(repo_.Git({"merge", "--abort"}).ok());
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "other"}).ok());
  repo_.Write("new.txt", "one\n");
  repo_.CommitAll("add new on other");
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "main"}).ok());
  repo_.Write("new.txt", "two\n");
  repo_.CommitAll("add new on main");
  // The second merge brings back the a.txt and b.txt conflicts and adds new.txt as an add/add
  // conflict, so three paths are unmerged.
  ASSERT_FALSE(repo_.Git({"merge", "other"}).ok());
  // An untracked file has no index stages, so it must not appear among the conflicts.
  repo_.Write("untracked.txt", "x\n");

  auto paths = resolver().DetectConflicts();
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, (std::vector<std::string>{"a.txt", "b.txt", "new.txt"}));
}

TEST_F(ResolverTest, OutsideARepositoryStatusFails) {
  // The filesystem root lies in no work tree, so the git status call fails and its error is
  // wrapped with the fixed prefix.
  std::filesystem::current_path("/");
  auto paths = resolver().DetectConflicts();
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().message().starts_with("failed to get git status: ")) << paths.error().message();
}

TEST_F(ResolverTest, FileRequestCarriesPathContextAndContent) {
  conflictOn({"f.txt"});
  // The default cut strips the fence with its language tag and trims, so "```python\nmerged\n```"
  // becomes "merged" with no final line feed.
  server_.Enqueue("/chat/completions", fakemodel::ChatText("```python\nmerged\n```"));
  auto file = resolver().ResolveFile(Context::Background(), "f.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Path, "f.txt");
  EXPECT_EQ(file->Resolved, "merged");
  EXPECT_NE(file->Content.find("<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> other\n"), std::string::npos);

  auto reqs = server_.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].BodyJSON();
  EXPECT_EQ(body["model"], "m-edit");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"],
            "You are a helpful assistant that resolves Git merge conflicts intelligently.");
  const std::string prompt = body["messages"][1]["content"];
  // The default user prompt names the file, the state read from git status ("merge in progress"
  // here), then the whole content with markers.
  EXPECT_TRUE(
      prompt.starts_with("Resolve this Git merge conflict intelligently.\n\nFile: f.txt\n"
                         "Context: merge in progress\n\nContent with conflict markers:\n" +
                         file->Content))
      << prompt;
  EXPECT_TRUE(
      prompt.ends_with("Return ONLY the resolved file content, nothing else.\n"
                       "Do NOT include markdown code blocks or explanations."))
      << prompt;
}

// A command's own prompt: its texts are sent, its cut is applied, it hears
// of each request before it goes, and a failed request comes back as the
// provider's error when it names no phrase of its own.
TEST_F(ResolverTest, ACommandsOwnPromptIsSentAndItsCutApplied) {
  conflictOn({"f.txt"});
  std::vector<std::string> asked;
  // A zero deadline leaves only the caller's context to bound each request; an empty
  // failed_request makes a failure carry the provider's own error, unwrapped.
  Prompt prompt{
      .system = "sys",
      .user = [](std::string_view path,
                 std::string_view content) { return "user " + std::string(path) + "\n" + std::string(content); },
      .cut = extract::StripOpenersShort,
      .deadline = std::chrono::seconds{0},
      .failed_request = "",
      .asking =
          [&](const std::string& path) {
            // Recording the server's request count at each call shows whether asking runs before
            // the request goes out: "after 0" for the first, "after 1" for the second.
            asked.push_back(path + " after " + std::to_string(server_.Requests().size()));
          }};
  server_.Enqueue("/chat/completions", fakemodel::ChatText("```\nmerged\n```"));
  // The second queued reply fails, for the second ResolveFile below; the first call consumes only
  // the fenced answer.
  server_.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  const Resolver r = resolver(prompt);
  auto file = r.ResolveFile(Context::Background(), "f.txt");
  ASSERT_TRUE(file) << file.error().message();
  // Unlike the default cut, StripOpenersShort leaves the final line feed in place, so the result
  // is "merged\n".
  EXPECT_EQ(file->Resolved, "merged\n");
  auto reqs = server_.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].BodyJSON();
  EXPECT_EQ(body["messages"][0]["content"], "sys");
  EXPECT_EQ(body["messages"][1]["content"], "user f.txt\n" + file->Content);

  // The same path can be asked again because ResolveFile writes nothing, so the file still holds
  // its markers.
  auto failed = r.ResolveFile(Context::Background(), "f.txt");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message().starts_with("LLM resolution failed")) << failed.error().message();
  EXPECT_NE(failed.error().message().find("model is down"), std::string::npos) << failed.error().message();
  EXPECT_EQ(asked, (std::vector<std::string>{"f.txt after 0", "f.txt after 1"}));
}

TEST_F(ResolverTest, FileWithoutMarkersNeedsNoRequest) {
  conflictOn({"f.txt"});
  // Text that differs from both "ours\n" and "theirs\n" and holds no marker counts as a resolution
  // by hand, so no request is made.
  repo_.Write("f.txt", "fixed by hand\n");
  auto all = resolver().ResolveAll(Context::Background());
  ASSERT_FALSE(all.error) << all.error.message();
  ASSERT_EQ(all.files.size(), 1u);
  EXPECT_EQ(all.files[0].Resolved, "fixed by hand\n");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ResolverTest, RequestPastTheDeadlineFails) {
  conflictOn({"f.txt"});
  fakemodel::Reply slow = fakemodel::ChatText("late");
  // The reply is held back for 10 seconds while the context allows 200 ms, shorter than the
  // prompt's 180-second default, so the caller's deadline is the one that ends the request.
  slow.delay = std::chrono::seconds(10);
  server_.Enqueue("/chat/completions", slow);
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto file = resolver().ResolveFile(ctx, "f.txt");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("LLM resolution failed: ")) << file.error().message();
  EXPECT_TRUE(file.error().Is(ErrorCode::kDeadlineExceeded)) << file.error().message();
  // Finishing well under the reply's delay shows the request was abandoned at the deadline rather
  // than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ResolverTest, FirstFailureStopsWithTheResolvedSoFar) {
  conflictOn({"a.txt", "b.txt", "c.txt"});
  server_.Enqueue("/chat/completions", fakemodel::ChatText("A"));
  // a.txt gets "A", b.txt gets the error, and c.txt is never asked, so the server sees two
  // requests and only a.txt is returned.
  server_.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  auto all = resolver().ResolveAll(Context::Background());
  ASSERT_TRUE(all.error);
  EXPECT_TRUE(all.error.message().starts_with("failed to resolve b.txt: LLM resolution failed: "))
      << all.error.message();
  ASSERT_EQ(all.files.size(), 1u);
  EXPECT_EQ(all.files[0].Resolved, "A");
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(ResolverTest, BothDeletedPathThatCannotBeReadStopsTheRun) {
  // Without a merge, gone.txt has no stages and does not exist, so the read fails and ends the
  // call with an error rather than a Decision.
  auto file = resolver().ResolveFile(Context::Background(), "gone.txt");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("failed to read file: ")) << file.error().message();
}

// Markers are the lines git writes, at the start of a line; the same text
// elsewhere, or a longer run of "=", is content.
TEST(ValidateResolution, MarkerLinesOrEmptyAreRefused) {
  constexpr std::string_view kMarkers = "conflict markers still present in resolution";
  struct Case {
    std::string resolved;
    std::string_view want;
  };
  // Markers count only at line start with git's exact form: seven "=" alone (CR tolerated) or
  // seven "<", "|" or ">" followed by the right character; "=======  ", ten "<" and mid-line runs
  // are content. A final marker line without a line feed still counts.
  for (const Case& c :
       {Case{"merged\n", ""}, Case{"", "resolved content is empty"}, Case{"a\n<<<<<<< HEAD\n", kMarkers},
        Case{"Title\n=======\n", kMarkers}, Case{"a\r\n=======\r\nb\r\n", kMarkers},
        Case{"||||||| merged common ancestors\n", kMarkers}, Case{"x\n>>>>>>> other", kMarkers},
        Case{"x >>>>>>> y", ""}, Case{"say <<<<<<< HEAD\n", ""}, Case{"Installation\n============\n", ""},
        Case{"=======  \n", ""}, Case{"<<<<<<<<<< not git's\n", ""}}) {
    SCOPED_TRACE(c.resolved);
    EXPECT_EQ(
        Resolver::ValidateResolution({.Path = "f", .Content = "", .Resolved = c.resolved, .Decision = ""}).message(),
        c.want);
  }
  // A Decision is reported before any check of Resolved, naming the path and the kind.
  EXPECT_EQ(
      Resolver::ValidateResolution({.Path = "sub", .Content = "", .Resolved = "", .Decision = "submodule"}).message(),
      "sub: needs a decision by hand (submodule)");
}

// From a subdirectory the resolver works on the paths git names from the
// top of the work tree.
TEST_F(ResolverTest, WorksFromASubdirectory) {
  // sub/f.txt is committed with the base and never conflicts; the test checks that, run from sub,
  // "f.txt" means the top's file and not this one.
  repo_.Write("sub/f.txt", "unrelated\n");
  conflictOn({"f.txt"});
  std::filesystem::current_path(repo_.dir() + "/sub");
  auto paths = resolver().DetectConflicts();
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, std::vector<std::string>{"f.txt"});
  server_.Enqueue("/chat/completions", fakemodel::ChatText("merged"));
  auto all = resolver().ResolveAll(Context::Background());
  ASSERT_FALSE(all.error) << all.error.message();
  ASSERT_EQ(all.files.size(), 1u);
  EXPECT_NE(all.files[0].Content.find("<<<<<<< HEAD\nours\n"), std::string::npos);
  // The answer "merged" is written with a line feed added and staged at the top's f.txt, giving "M
  // f.txt".
  ASSERT_TRUE(Resolver::ApplyResolution(all.files[0]));
  EXPECT_EQ(repo_.Read("f.txt"), "merged\n");
  EXPECT_EQ(repo_.Read("sub/f.txt"), "unrelated\n");
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "M  f.txt\n");
}

// A file without markers that holds exactly one side's version is no
// resolution by hand: the other side would be lost.
TEST_F(ResolverTest, OneSidesVersionWithoutMarkersNeedsADecision) {
  conflictOn({"f.txt"});
  // A file holding exactly one side's blob, byte for byte, would drop the other side, so it comes
  // back with a Decision instead of being taken as resolved.
  for (const std::string side : {"ours\n", "theirs\n"}) {
    repo_.Write("f.txt", side);
    auto file = resolver().ResolveFile(Context::Background(), "f.txt");
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->Decision, "one side's version, no markers") << side;
  }
  repo_.Write("f.txt", "ours and theirs\n");
  auto file = resolver().ResolveFile(Context::Background(), "f.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Decision, "");
  EXPECT_EQ(file->Resolved, "ours and theirs\n");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ResolverTest, ApplyWritesAndStagesThatPathAlone) {
  // A path starting with "-" must reach git as a path, not an option; read as "-A" it would also
  // stage stray.txt, which must stay untracked.
  conflictOn({"-A"});
  repo_.Write("stray.txt", "not for staging\n");
  ASSERT_TRUE(Resolver::ApplyResolution({.Path = "-A", .Content = "", .Resolved = "merged", .Decision = ""}));
  EXPECT_EQ(repo_.Read("-A"), "merged\n");
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "M  -A\n?? stray.txt\n");
}

TEST_F(ResolverTest, ApplyCreatesAMissingFileWithMode0644) {
  // With no merge in progress, a missing file is created; masking with perms::all leaves only the
  // permission bits to compare with 0644, and git status then shows it added.
  ASSERT_TRUE(Resolver::ApplyResolution({.Path = "new.txt", .Content = "", .Resolved = "n", .Decision = ""}));
  EXPECT_EQ(std::filesystem::status("new.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "A  new.txt\n");
}

// A resolution may change the conflicts alone: each line outside them
// stays, in order, byte for byte, and the line number named is the first
// one lost, counted in the conflicted file.
TEST(KeepsOutsideConflicts, OnlyTheConflictsMayChange) {
  const std::string content =
      "module A\n"                                                                       // 1
      "  def a; end\n"                                                                   // 2
      "<<<<<<< HEAD\n  def b; 1; end\n=======\n  def b; 2; end\n>>>>>>> other\n"         // 3-7
      "  def c; end\n"                                                                   // 8
      "<<<<<<< HEAD\n  X = 1\n||||||| base\n  X = 0\n=======\n  X = 2\n>>>>>>> other\n"  // 9-15
      "  def d; end\n"                                                                   // 16
      "end\n";                                                                           // 17
  struct Case {
    std::string name, resolved;
    std::string_view want;  // "" when kept
  };
  // A kept resolution yields an empty string, so success and each expected error message compare
  // the same way.
  constexpr std::string_view kKept = "";
  auto lost = [](int line) {
    return Sprintf("resolution changes the file outside its conflicts: line %d is not kept as it was", line);
  };
  const std::string l1 = lost(1), l2 = lost(2), l8 = lost(8), l16 = lost(16), l17 = lost(17);
  // "the lines between moved" fails at 16: "def c" is found after "def d", leaving no "def d"
  // after it for the last run. A changed indent, an added CR, or an empty answer fails at the
  // first line that differs.
  for (const Case& c : {
           Case{"both conflicts merged",
                "module A\n  def a; end\n  def b; 3; end\n  def c; end\n  X = 3\n  def d; end\nend\n", kKept},
           Case{"a conflict resolved to nothing", "module A\n  def a; end\n  def c; end\n  X = 3\n  def d; end\nend\n",
                kKept},
           Case{"both dropped", "module A\n  def a; end\n  def c; end\n  def d; end\nend\n", kKept},
           Case{"no final line feed", "module A\n  def a; end\n  def c; end\n  def d; end\nend", kKept},
           Case{"ok", "ok", l1},
           Case{"the first line dropped", "  def a; end\n  def c; end\n  def d; end\nend\n", l1},
           Case{"a line changed", "module A\n  def a; nil; end\n  def c; end\n  def d; end\nend\n", l2},
           Case{"a line between the conflicts dropped", "module A\n  def a; end\n  X = 3\n  def d; end\nend\n", l8},
           Case{"the lines between moved", "module A\n  def a; end\n  def d; end\n  def c; end\nend\n", l16},
           Case{"a line after the last dropped", "module A\n  def a; end\n  def c; end\nend\n", l16},
           Case{"the last line changed", "module A\n  def a; end\n  def c; end\n  def d; end\nend # A\n", l17},
           Case{"white space changed", "module A\n def a; end\n  def c; end\n  def d; end\nend\n", l2},
           Case{"a line end changed", "module A\r\n  def a; end\n  def c; end\n  def d; end\nend\n", l1},
           Case{"everything", "", l1},
       }) {
    SCOPED_TRACE(c.name);
    auto kept = KeepsOutsideConflicts(content, c.resolved);
    EXPECT_EQ(kept ? std::string() : kept.error().message(), c.want);
  }
}

TEST(KeepsOutsideConflicts, ShapesOfConflicts) {
  struct Case {
    std::string name, content, resolved;
    bool kept;
  };
  for (const Case& c : {
           // "never closed" makes everything after the opening marker part of the conflict, so
           // only "x" binds; nested markers in an ancestor section stay inside the outer conflict
           // until its own ">>>>>>> o".
           Case{"the whole file one conflict", "<<<<<<< HEAD\na\n=======\nb\n>>>>>>> o\n", "anything\nat all\n", true},
           Case{"no conflict binds nothing", "fixed by hand\n", "other\n", true},
           Case{"CRLF lines kept", "x\r\n<<<<<<< HEAD\r\na\r\n=======\r\nb\r\n>>>>>>> o\r\ny\r\n", "x\r\nab\r\ny\r\n",
                true},
           Case{"CRLF lines made LF", "x\r\n<<<<<<< HEAD\r\na\r\n=======\r\nb\r\n>>>>>>> o\r\ny\r\n", "x\nab\ny\n",
                false},
           // git's markers of a merged ancestor inside a conflict belong to it.
           Case{"nested",
                "x\n<<<<<<< HEAD\na\n||||||| base\n<<<<<<< t\nq\n=======\nr\n>>>>>>> t\n=======\nb\n>>>>>>> o\ny\n",
                "x\nab\ny\n", true},
           Case{"never closed", "x\n<<<<<<< HEAD\na\n=======\nb\n", "x\nab\n", true},
           Case{"never closed, head lost", "x\n<<<<<<< HEAD\na\n=======\nb\n", "ab\n", false},
           // A run that repeats must stand whole each time.
           Case{"repeated runs",
                "end\n<<<<<<< HEAD\n1\n=======\n2\n>>>>>>> o\nend\n<<<<<<< HEAD\n3\n=======\n4\n>>>>>>> o\nend\nend\n",
                "end\n1\nend\n3\nend\nend\n", true},
           Case{"repeated runs, one lost",
                "end\n<<<<<<< HEAD\n1\n=======\n2\n>>>>>>> o\nend\n<<<<<<< HEAD\n3\n=======\n4\n>>>>>>> o\nend\nend\n",
                "end\n1\n3\nend\nend\n", false},
           Case{"a run found only in part",
                "h\n<<<<<<< HEAD\n1\n=======\n2\n>>>>>>> o\na\nb\nc\n<<<<<<< HEAD\n3\n=======\n4\n>>>>>>> o\nt\n",
                "h\n1\na\nb\nX\n3\nt\n", false},
       }) {
    SCOPED_TRACE(c.name);
    auto kept = KeepsOutsideConflicts(c.content, c.resolved);
    EXPECT_EQ(bool(kept), c.kept) << (kept ? "" : kept.error().message());
  }
  // The line named is the first of a run not found whole: its part seen.
  auto partly = KeepsOutsideConflicts(
      "h\n<<<<<<< HEAD\n1\n=======\n2\n>>>>>>> o\na\nb\nc\n<<<<<<< HEAD\n3\n=======\n4\n>>>>>>> o\nt\n",
      "h\n1\na\nb\nX\n3\nt\n");
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().message(),
            "resolution changes the file outside its conflicts: line 9 is not kept as it was");
}

// ValidateResolution and ApplyResolution both hold a resolution to the
// lines outside its conflicts: nothing is written that changes them.
TEST_F(ResolverTest, AResolutionThatChangesTheRestIsNotWritten) {
  repo_.Write("f.txt", "head\nbase\ntail\n");
  repo_.CommitAll("base");
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "-b", "other"}).ok());
  repo_.Write("f.txt", "head\ntheirs\ntail\n");
  repo_.CommitAll("theirs");
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "main"}).ok());
  repo_.Write("f.txt", "head\nours\ntail\n");
  repo_.CommitAll("ours");
  ASSERT_FALSE(repo_.Git({"merge", "other"}).ok());
  const std::string conflicted = repo_.Read("f.txt");
  server_.Enqueue("/chat/completions", fakemodel::ChatText("head\nours and theirs\n"));
  auto all = resolver().ResolveAll(Context::Background());
  ASSERT_FALSE(all.error) << all.error.message();
  ASSERT_EQ(all.files.size(), 1u);
  const std::string want = "resolution changes the file outside its conflicts: line 7 is not kept as it was";
  EXPECT_EQ(Resolver::ValidateResolution(all.files[0]).message(), want);
  auto applied = Resolver::ApplyResolution(all.files[0]);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), want);
  // The refused write leaves the file byte for byte as git wrote it and the path still unmerged.
  EXPECT_EQ(repo_.Read("f.txt"), conflicted);
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "UU f.txt\n");
}

// The one loop: every request first, then each file checked and written in
// turn; a refused file stays in conflict beside those staged, a file whose
// markers were removed by hand is staged as it stands, and a failed request
// writes nothing.
TEST_F(ResolverTest, ResolveAndStageSettlesEachFile) {
  // a.txt conflicts between fixed head and tail lines, while b.txt and c.txt are a single
  // conflicted line each.
  auto sides = [&](const std::string& side) {
    repo_.Write("a.txt", "head\n" + side + "\ntail\n");
    repo_.Write("b.txt", side + "\n");
    repo_.Write("c.txt", side + "\n");
    repo_.CommitAll(side);
  };
  sides("base");
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "-b", "other"}).ok());
  sides("theirs");
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "main"}).ok());
  sides("ours");
  ASSERT_FALSE(repo_.Git({"merge", "other"}).ok());
  const std::string conflicted = repo_.Read("a.txt");
  // Removing c.txt's markers by hand means it needs no request; the two queued replies go to a.txt
  // and b.txt in git's order.
  repo_.Write("c.txt", "fixed by hand\n");
  server_.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  server_.Enqueue("/chat/completions", fakemodel::ChatText("```ruby\nmerged\n```"));
  Settlement run = resolver().ResolveAndStage(Context::Background());
  ASSERT_FALSE(run.error) << run.error.message();
  ASSERT_EQ(run.files.size(), 3u);
  EXPECT_EQ(run.files[0].state, Settled::State::kRefused);
  EXPECT_EQ(run.files[0].error.message(),
            "resolution changes the file outside its conflicts: line 1 is not kept as it was");
  EXPECT_EQ(run.files[1].state, Settled::State::kStaged);
  EXPECT_EQ(run.files[2].state, Settled::State::kStaged);
  EXPECT_EQ(repo_.Read("a.txt"), conflicted);
  EXPECT_EQ(repo_.Read("b.txt"), "merged\n");
  EXPECT_EQ(repo_.Read("c.txt"), "fixed by hand\n");
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "UU a.txt\nM  b.txt\nM  c.txt\n");
  // Only two requests were made: the hand-fixed c.txt was staged as it stands without asking.
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(ResolverTest, ResolveAndStageWritesNothingWhenARequestFails) {
  conflictOn({"a.txt", "b.txt"});
  const std::string before = repo_.Read("a.txt");
  server_.Enqueue("/chat/completions", fakemodel::ChatText("merged"));
  // a.txt's answer arrives but is never written, because every request runs before any file is
  // touched and b.txt's request fails.
  server_.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  Settlement run = resolver().ResolveAndStage(Context::Background());
  ASSERT_TRUE(run.error);
  // On a failed request no file is reported, and both paths stay unmerged as git left them.
  EXPECT_TRUE(run.files.empty());
  EXPECT_EQ(repo_.Read("a.txt"), before);
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "UU a.txt\nUU b.txt\n");
}

}  // namespace
}  // namespace tarnvik::merge
