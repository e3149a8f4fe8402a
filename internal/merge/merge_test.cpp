// The resolver in a real repository with real merge conflicts, its model
// played by the fake model server.

#include "internal/merge/merge.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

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
  void SetUp() override {
    setenv("MERGEFAKE_API_KEY", "k-test", 1);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(repo_.dir());
  }
  void TearDown() override { std::filesystem::current_path(old_); }

  // Each file changed one way on a side branch and another on main, merged.
  void conflictOn(const std::vector<std::string>& paths) {
    for (const auto& p : paths) repo_.Write(p, "base\n");
    repo_.CommitAll("base");
    ASSERT_TRUE(repo_.Git({"checkout", "-q", "-b", "other"}).ok());
    for (const auto& p : paths) repo_.Write(p, "theirs\n");
    repo_.CommitAll("theirs");
    ASSERT_TRUE(repo_.Git({"checkout", "-q", "main"}).ok());
    for (const auto& p : paths) repo_.Write(p, "ours\n");
    repo_.CommitAll("ours");
    ASSERT_FALSE(repo_.Git({"merge", "other"}).ok());
  }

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
  conflictOn({"b.txt", "a.txt"});
  // Added on both sides with different content: "AA".
  ASSERT_TRUE(repo_.Git({"merge", "--abort"}).ok());
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "other"}).ok());
  repo_.Write("new.txt", "one\n");
  repo_.CommitAll("add new on other");
  ASSERT_TRUE(repo_.Git({"checkout", "-q", "main"}).ok());
  repo_.Write("new.txt", "two\n");
  repo_.CommitAll("add new on main");
  ASSERT_FALSE(repo_.Git({"merge", "other"}).ok());
  repo_.Write("untracked.txt", "x\n");

  auto paths = resolver().DetectConflicts();
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(*paths, (std::vector<std::string>{"a.txt", "b.txt", "new.txt"}));
}

TEST_F(ResolverTest, OutsideARepositoryStatusFails) {
  std::filesystem::current_path("/");
  auto paths = resolver().DetectConflicts();
  ASSERT_FALSE(paths);
  EXPECT_TRUE(paths.error().message().starts_with("failed to get git status: ")) << paths.error().message();
}

TEST_F(ResolverTest, FileRequestCarriesPathContextAndContent) {
  conflictOn({"f.txt"});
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
  Prompt prompt{
      .system = "sys",
      .user = [](std::string_view path,
                 std::string_view content) { return "user " + std::string(path) + "\n" + std::string(content); },
      .cut = extract::StripOpenersShort,
      .deadline = std::chrono::seconds{0},
      .failed_request = "",
      .asking =
          [&](const std::string& path) {
            asked.push_back(path + " after " + std::to_string(server_.Requests().size()));
          }};
  server_.Enqueue("/chat/completions", fakemodel::ChatText("```\nmerged\n```"));
  server_.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  const Resolver r = resolver(prompt);
  auto file = r.ResolveFile(Context::Background(), "f.txt");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->Resolved, "merged\n");
  auto reqs = server_.RequestsTo("/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].BodyJSON();
  EXPECT_EQ(body["messages"][0]["content"], "sys");
  EXPECT_EQ(body["messages"][1]["content"], "user f.txt\n" + file->Content);

  auto failed = r.ResolveFile(Context::Background(), "f.txt");
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message().starts_with("LLM resolution failed")) << failed.error().message();
  EXPECT_NE(failed.error().message().find("model is down"), std::string::npos) << failed.error().message();
  EXPECT_EQ(asked, (std::vector<std::string>{"f.txt after 0", "f.txt after 1"}));
}

TEST_F(ResolverTest, FileWithoutMarkersNeedsNoRequest) {
  conflictOn({"f.txt"});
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
  slow.delay = std::chrono::seconds(10);
  server_.Enqueue("/chat/completions", slow);
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto file = resolver().ResolveFile(ctx, "f.txt");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("LLM resolution failed: ")) << file.error().message();
  EXPECT_TRUE(file.error().Is(ErrorCode::kDeadlineExceeded)) << file.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(ResolverTest, FirstFailureStopsWithTheResolvedSoFar) {
  conflictOn({"a.txt", "b.txt", "c.txt"});
  server_.Enqueue("/chat/completions", fakemodel::ChatText("A"));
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
  EXPECT_EQ(
      Resolver::ValidateResolution({.Path = "sub", .Content = "", .Resolved = "", .Decision = "submodule"}).message(),
      "sub: needs a decision by hand (submodule)");
}

// From a subdirectory the resolver works on the paths git names from the
// top of the work tree.
TEST_F(ResolverTest, WorksFromASubdirectory) {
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
  ASSERT_TRUE(Resolver::ApplyResolution(all.files[0]));
  EXPECT_EQ(repo_.Read("f.txt"), "merged\n");
  EXPECT_EQ(repo_.Read("sub/f.txt"), "unrelated\n");
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "M  f.txt\n");
}

// A file without markers that holds exactly one side's version is no
// resolution by hand: the other side would be lost.
TEST_F(ResolverTest, OneSidesVersionWithoutMarkersNeedsADecision) {
  conflictOn({"f.txt"});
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
  conflictOn({"-A"});
  repo_.Write("stray.txt", "not for staging\n");
  ASSERT_TRUE(Resolver::ApplyResolution({.Path = "-A", .Content = "", .Resolved = "merged", .Decision = ""}));
  EXPECT_EQ(repo_.Read("-A"), "merged\n");
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "M  -A\n?? stray.txt\n");
}

TEST_F(ResolverTest, ApplyCreatesAMissingFileWithMode0644) {
  ASSERT_TRUE(Resolver::ApplyResolution({.Path = "new.txt", .Content = "", .Resolved = "n", .Decision = ""}));
  EXPECT_EQ(std::filesystem::status("new.txt").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(repo_.Git({"status", "--porcelain"}).output, "A  new.txt\n");
}

}  // namespace
}  // namespace tarnvik::merge
