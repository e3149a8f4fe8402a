/*
 * Checks the relevant-file finder piece by piece and end to end. Table cases cover the prompt
 * text, record parsing, keyword extraction, extension choice and shell-style matching. The Finder
 * fixture pairs a temporary home and project with a fake chat-completion server; finder() builds a
 * new FileFinder on each call, so tests write project files first for language detection to see
 * them. Queued replies become the agent's answers, and recorded requests show what was sent.
 */
#include "internal/codebase/finder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/llm/chat_completion.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::codebase {
namespace {

using agents::testutil::TempDir;
using ::testing::HasSubstr;

struct Want {
  std::string path, reason;
  double confidence;
};

void expectFiles(const std::vector<RelevantFile>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Path, want[i].path);
    EXPECT_EQ(got[i].Reason, want[i].reason);
    EXPECT_DOUBLE_EQ(got[i].Confidence, want[i].confidence);
  }
}

std::vector<std::string> pathsOf(const std::vector<RelevantFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

TEST(FindFilesPrompt, SetsOutTheAnswerFormat) {
  // The length pins the prompt's exact text, so any change to kFindFilesPrompt must update this
  // count as well.
  EXPECT_EQ(kFindFilesPrompt.size(), 427u);
  EXPECT_TRUE(kFindFilesPrompt.starts_with("Given this issue:\n%s\n"));
  EXPECT_THAT(std::string(kFindFilesPrompt), HasSubstr("3-5 most relevant files"));
  EXPECT_THAT(std::string(kFindFilesPrompt), HasSubstr("list_files and read_file"));
  EXPECT_TRUE(kFindFilesPrompt.ends_with(
      "FILE: path/to/file.ext\nREASON: Brief explanation\nCONFIDENCE: high|medium|low\n---\n"));
}

// Fields a record does not give stay "" and 0: in "file after file", a.go closes with neither
// reason nor confidence when b.go begins. A prefix counts only at the start of a trimmed line, so
// list markers hide a record, while "\r" and tabs fall away.
TEST(ParseFileRecommendations, Cases) {
  struct Case {
    std::string_view name, answer;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"one record",
       "FILE: internal/auth/login.go\nREASON: Handles login\nCONFIDENCE: High",
       {{"internal/auth/login.go", "Handles login", 0.9}}},
      {"file after file",
       "FILE: a.go\nFILE: b.go\nREASON: second\nCONFIDENCE: low",
       {{"a.go", "", 0}, {"b.go", "second", 0.3}}},
      {"unknown confidence", "FILE: a.go\nCONFIDENCE: very high", {{"a.go", "", 0}}},
      {"unknown keeps the earlier", "FILE: a.go\nCONFIDENCE: medium\nCONFIDENCE: sure", {{"a.go", "", 0.6}}},
      {"list items", "- FILE: a.go\n* FILE: b.go\n**FILE:** c.go\nREASON: x", {}},
      {"capitals only", "file: a.go\nFile: b.go", {}},
      {"trimmed, repeats kept, later reason wins",
       "  FILE:  a.go  \r\n\tREASON: first\nREASON:  second \nFILE: a.go\nCONFIDENCE:  LOW \n---",
       {{"a.go", "second", 0}, {"a.go", "", 0.3}}},
      {"lines before the first file are lost", "REASON: lost\nCONFIDENCE: high\nFILE: a.go", {{"a.go", "", 0}}},
      {"empty path is no record", "FILE:\nREASON: nothing\nFILE: b.go", {{"b.go", "", 0}}},
      {"no records", "I could not find anything.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFiles(parseFileRecommendations(c.answer), c.want);
  }
}

// Words are split at blanks only, so "login," and "login." differ from "login". "were", "been" and
// "with" are long enough but are stop words, and the first five survivors end the list.
TEST(ExtractKeywords, Cases) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"Login fails with empty password", {"login", "fails", "empty", "password"}},
           {"The login, the LOGIN and the login.", {"login,", "login", "login."}},
           {"were been with from into onto over user", {"from", "into", "onto", "over", "user"}},
           {"one two six", {}},
           {"", {}},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extractKeywords(c.text), c.want);
  }
}

// Lower-casing makes "GO" and "JavaScript" count. JavaScript shares the "ts" extension, and every
// other name, the empty one included, gets "*".
TEST(GetExtension, ByLanguage) {
  struct Case {
    std::string_view language, want;
  };
  for (const Case& c :
       {Case{"go", "go"}, Case{"GO", "go"}, Case{"ruby", "rb"}, Case{"elixir", "ex"}, Case{"python", "py"},
        Case{"typescript", "ts"}, Case{"JavaScript", "ts"}, Case{"unknown", "*"}, Case{"rust", "*"}, Case{"", "*"}}) {
    SCOPED_TRACE(c.language);
    EXPECT_EQ(getExtension(c.language), c.want);
  }
}

// "**" collapses to "*", and a leading dot is not special. "?" takes the two-byte "é" as one
// character. The last true-false case has no "b" to find, so trying every split of the stars would
// take exponential time; going back only to the last star keeps it linear. The bad patterns are an
// unclosed class, an empty class, a leading dash, a trailing backslash and an unfinished range.
TEST(MatchElement, ShellStyle) {
  struct Case {
    std::string_view pattern, name;
    bool want;
  };
  for (const Case& c :
       {Case{"*login*.go", "login.go", true}, Case{"*login*.go", "user_login_test.go", true},
        Case{"*login*.go", "login.go.txt", false}, Case{"**", ".hidden", true}, Case{"*", "", true},
        Case{"a?c", "abc", true}, Case{"a?c", "a/c", false},
        Case{"a?c",
             "a\xc3\xa9"
             "c",
             true},
        Case{"[a-c]x", "bx", true}, Case{"[^a-c]x", "bx", false}, Case{"[^a-c]x", "dx", true}, Case{"\\*x", "*x", true},
        Case{"\\*x", "ax", false}, Case{"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false}}) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.name));
    auto got = matchElement(c.pattern, c.name);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  for (std::string_view bad : {"[login", "a[]b", "[-a]", "x\\", "[a-]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(matchElement(bad, "anything"));
  }
}

class Finder : public ::testing::Test {
 protected:
  config::testutil::TempHome home;
  TempDir project;
  fakemodel::FakeModelServer server;

  void SetUp() override { home.write("keys.yaml", "fake: key-fake\n"); }

  // Each call builds a provider aimed at the fake server and detects the language from the files
  // present at that moment.
  FileFinder finder() {
    auto provider = std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "fake"));
    auto f = NewFileFinder(provider, project.path, "finder-model");
    EXPECT_TRUE(f);
    return *f;
  }
  std::vector<RelevantFile> fallback(std::string_view issue) {
    auto r = finder().fallbackSearch(issue);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<RelevantFile>{};
  }
};

TEST_F(Finder, FallbackSearchesOnlyTheImmediateSubdirectories) {
  project.Write("go.mod", "module example.com/app\n");
  project.Write("auth/login.go", "package auth\n");
  project.Write("cmd/app/login.go", "package main\n");
  project.Write("login.go", "package app\n");
  expectFiles(fallback("Login fails with empty password"), {{"auth/login.go", "Filename matches keyword: login", 0.5}});
}

// Directories come in ascending byte order, ".hidden" < "a" < "a-b" < "z", and so do files within
// one. The five login matches alone reach kFallbackMaxFiles, so no session file appears. With
// "session" first, its four matches come before the first login match.
TEST_F(Finder, FallbackStopsAtFiveInOrderOfKeywordThenDirectoryName) {
  project.Write("go.mod", "module example.com/app\n");
  for (std::string dir : {"a-b", "a", ".hidden", "z"}) {
    project.Write(dir + "/x_login.go", "package x\n");
    project.Write(dir + "/session.go", "package x\n");
  }
  project.Write("a/a_login.go", "package x\n");
  project.Write("a/login.txt", "not go\n");
  EXPECT_EQ(pathsOf(fallback("login session")),
            (std::vector<std::string>{".hidden/x_login.go", "a/a_login.go", "a/x_login.go", "a-b/x_login.go",
                                      "z/x_login.go"}));
  auto later = fallback("session login");
  ASSERT_EQ(later.size(), 5u);
  EXPECT_EQ(later[0].Reason, "Filename matches keyword: session");
  EXPECT_EQ(later[4].Path, ".hidden/x_login.go");
  EXPECT_EQ(later[4].Reason, "Filename matches keyword: login");
}

// package.json makes the project typescript, so only ".ts" is searched. A project with no detected
// language searches "*", which takes both notes files in name order.
TEST_F(Finder, FallbackExtensionFollowsTheLanguage) {
  project.Write("package.json", "{}\n");
  project.Write("web/login.ts", "export {}\n");
  project.Write("web/login.go", "package web\n");
  EXPECT_EQ(finder().language, "typescript");
  EXPECT_EQ(pathsOf(fallback("login page")), std::vector<std::string>{"web/login.ts"});

  TempDir plain;
  plain.Write("notes/login.txt", "a\n");
  plain.Write("notes/login.md", "b\n");
  auto provider = std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "fake"));
  auto f = NewFileFinder(provider, plain.path, "m");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->language, "unknown");
  auto found = f->fallbackSearch("login notes");
  ASSERT_TRUE(found);
  EXPECT_EQ(pathsOf(*found), (std::vector<std::string>{"notes/login.md", "notes/login.txt"}));
}

// The keyword "[login" makes an unclosed class. Its pattern is skipped without an error while
// "session" still matches, and the root's session.go stays out as in the first fallback test.
TEST_F(Finder, FallbackSkipsMalformedPatterns) {
  project.Write("go.mod", "module example.com/app\n");
  project.Write("a/session.go", "package a\n");
  project.Write("a/[login.go", "package a\n");
  project.Write("session.go", "package app\n");
  EXPECT_EQ(pathsOf(fallback("[login session")), std::vector<std::string>{"a/session.go"});
  EXPECT_TRUE(fallback("nothing matches here").empty());
}

// session_old.go lies beside the project directory, so a pattern that escaped it would have a file
// to find.
TEST_F(Finder, FallbackPatternIsCleanedAndStaysInTheProject) {
  project.Write("session_old.go", "package outside\n");
  project.Write("app/go.mod", "module example.com/app\n");
  project.Write("app/session.go", "package app\n");
  auto provider = std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "fake"));
  auto f = NewFileFinder(provider, project.path + "/app", "m");
  ASSERT_TRUE(f);
  // "*x/../.." cancels the two elements before it, leaving the root's files.
  auto root = f->fallbackSearch("x/../../session");
  ASSERT_TRUE(root);
  EXPECT_EQ(pathsOf(*root), std::vector<std::string>{"session.go"});
  // One ".." more would leave the project: nothing is searched there.
  auto outside = f->fallbackSearch("x/../../../session");
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->empty());
}

// The reply holds two records, so no fallback runs; confidences high and medium map to 0.9 and
// 0.6.
TEST_F(Finder, FindsTheModelsRecommendations) {
  project.Write("go.mod", "module example.com/app\n");
  server.Enqueue("/chat/completions",
                 fakemodel::ChatText("FILE: auth/login.go\nREASON: checks passwords\nCONFIDENCE: high\n---\n"
                                     "FILE: auth/login_test.go\nREASON: its tests\nCONFIDENCE: medium\n---"));
  auto found = finder().FindRelevantFiles(Context::Background(), "Login fails with empty password");
  ASSERT_TRUE(found) << found.error().message();
  expectFiles(*found, {{"auth/login.go", "checks passwords", 0.9}, {"auth/login_test.go", "its tests", 0.6}});

  // One call sends one request. It holds the query agent's system prompt, then the prompt with the
  // issue in place of "%s", under the model name given to NewFileFinder.
  auto requests = server.RequestsTo("/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  const auto body = requests[0].BodyJSON();
  EXPECT_EQ(body["model"], "finder-model");
  const auto& messages = body["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["content"], agents::kQuerySystemPrompt);
  std::string want(kFindFilesPrompt);
  want.replace(want.find("%s"), 2, "Login fails with empty password");
  EXPECT_EQ(messages[1]["content"], want);
}

// List markers hide both records, so the keyword search runs and finds auth/login.go. An answer
// with no records and no matching file gives an empty success, not an error.
TEST_F(Finder, AnswerWithoutRecordsFallsBackToTheKeywordSearch) {
  project.Write("go.mod", "module example.com/app\n");
  project.Write("auth/login.go", "package auth\n");
  server.Enqueue("/chat/completions", fakemodel::ChatText("- FILE: auth/login.go\n- REASON: it checks"));
  auto found = finder().FindRelevantFiles(Context::Background(), "Login fails with empty password");
  ASSERT_TRUE(found);
  expectFiles(*found, {{"auth/login.go", "Filename matches keyword: login", 0.5}});

  server.Enqueue("/chat/completions", fakemodel::ChatText("No idea."));
  auto none = finder().FindRelevantFiles(Context::Background(), "nothing fits here");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A 500 reply makes the agent fail. The error keeps the server's message after the "failed to find
// relevant files: " prefix.
TEST_F(Finder, AgentFailureIsWrapped) {
  server.Enqueue("/chat/completions", fakemodel::APIError("model is down", "", 500));
  auto found = finder().FindRelevantFiles(Context::Background(), "Login fails");
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().message(), ::testing::StartsWith("failed to find relevant files: "));
  EXPECT_THAT(found.error().message(), HasSubstr("model is down"));
}

}  // namespace
}  // namespace tarnvik::codebase
