/*
 * Tests the review and TDD modes against the fixture's fake chat-completions server. Each test
 * queues canned replies, runs a mode with captured streams, and then checks the printed text, the
 * status lines and the JSON request bodies the server received. Review tests take their backend
 * from the fixture's setup file. The TDD tests build a provider pointed straight at the server, so
 * they need no setup.
 */
#include "internal/modes/review.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/llm/chat_completion.hpp"
#include "internal/modes/oneshot_testing.hpp"

namespace tarnvik::modes {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// This is the same list that buildReviewPrompt always appends, kept here so expected prompts can
// be built in full.
constexpr std::string_view kStructure =
    "\nProvide a structured review covering:\n1. Summary: Overall assessment\n"
    "2. Critical Issues: Bugs, security risks, or breaking problems\n"
    "3. Suggestions: Quality, performance, or maintainability improvements\n"
    "4. Nitpicks: Style, naming, or minor preferences\n";

// Rebuilds the exact stdout block RunReview prints for a given review text.
std::string banner(std::string_view review) {
  const std::string eq(80, '=');
  return "\n" + eq + "\nCODE REVIEW\n" + eq + "\n\n" + std::string(review) + "\n\n";
}

class ReviewMode : public testing::ModeWorld {};

TEST_F(ReviewMode, FileWithFocus) {
  // The first reply asks for read_file, so the agent makes a second request. That is why the
  // status lines show iterations 1 and 2 around one "Executing read_file".
  server.Enqueue("/chat/completions", fakemodel::ChatToolCalls({{"c1", "read_file", {{"path", "main.go"}}}}));
  server.Enqueue("/chat/completions", fakemodel::ChatText("Looks fine."));
  testing::Streams s;
  auto r = RunReview("main.go", "errors", s.io());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.out(), "Reviewing: main.go\nFocus: errors\n\n" + banner("Looks fine."));
  EXPECT_EQ(s.err(),
            "[STATUS] Review: Analyzing (Iteration 1/5)...\n[STATUS] Review: Executing read_file...\n"
            "[STATUS] Review: Analyzing (Iteration 2/5)...\n");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  // With no defaults.model in the fixture's setup, the model resolves to the backend's default,
  // "m-default".
  EXPECT_EQ(b[0]["model"], "m-default");
  // messages[0] is the system prompt and [1] is the user prompt. The path is the project directory
  // joined with "main.go".
  EXPECT_EQ(b[0]["messages"][1]["content"], "Review the code in file: " + project +
                                                "/main.go\n\nRead and analyze the file thoroughly.\n"
                                                "\nSpecial focus: errors\n" +
                                                std::string(kStructure));
}

TEST_F(ReviewMode, EmptyTargetReviewsTheWorkingDirectory) {
  server.Enqueue("/chat/completions", fakemodel::ChatText("Tidy."));
  testing::Streams s;
  auto r = RunReview("", "", s.io());
  ASSERT_TRUE(r) << r.error().message();
  // The header shows "." as typed, not the resolved path.
  EXPECT_EQ(s.out(), "Reviewing: .\n\n" + banner("Tidy."));
  // "." joined with the project directory normalises back to the bare directory, with no trailing
  // "/." or "/". stat reports a directory, so the directory wording is used.
  EXPECT_EQ(bodies()[0]["messages"][1]["content"], "Review the code in directory: " + project +
                                                       "\n\n"
                                                       "Use project_map to get an overview, then examine key files.\n" +
                                                       std::string(kStructure));
}

TEST_F(ReviewMode, AbsoluteTargetIsUsedAsGiven) {
  server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
  testing::Streams s;
  // An absolute target goes into the prompt unchanged.
  ASSERT_TRUE(RunReview(project + "/cmd", "", s.io()));
  EXPECT_THAT(bodies()[0]["messages"][1]["content"].get<std::string>(),
              StartsWith("Review the code in directory: " + project + "/cmd\n\n"));
}

TEST_F(ReviewMode, MissingTargetFailsBeforeAnyRequest) {
  testing::Streams s;
  auto r = RunReview("nosuch.go", "", s.io());
  ASSERT_FALSE(r);
  // The message chains the cause: "stat <path>" and then the system's error text.
  EXPECT_EQ(r.error().message(), "target not found: stat " + project + "/nosuch.go: no such file or directory");
  EXPECT_EQ(s.out(), "");
  // stat fails before the agent runs, so the server sees no request at all.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ReviewMode, ModelComesFromTheDefaults) {
  struct Case {
    std::string defaultsModel, want;
  };
  // Each case traces one branch of the model choice: a known alias, an unknown name used as is,
  // and no defaults.model.
  for (const Case& c : {Case{"fast", "m-fast"}, Case{"plain-name", "plain-name"}, Case{"", "m-default"}}) {
    SCOPED_TRACE(c.defaultsModel);
    // The first argument maps alias "fast" to "m-fast" under the backend. The second writes a
    // model line under the defaults only when the case has one.
    writeSetup("        models:\n            fast: m-fast\n",
               c.defaultsModel.empty() ? "" : "    model: " + c.defaultsModel + "\n");
    server.Enqueue("/chat/completions", fakemodel::ChatText("ok"));
    testing::Streams s;
    ASSERT_TRUE(RunReview("main.go", "", s.io()));
    // Requests pile up across loop rounds, so the last body belongs to the current case.
    EXPECT_EQ(bodies().back()["model"], c.want);
  }
}

TEST_F(ReviewMode, MissingSetupFileIsALoadError) {
  // With the setup file gone, loading fails before any request is made.
  std::filesystem::remove(home.path("setup.yaml"));
  testing::Streams s;
  auto r = RunReview("main.go", "", s.io());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to load setup: "));
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ReviewMode, TDDSendsOneRequestWithoutTools) {
  // The reply is padded with blank lines to show that the output is trimmed and ends in a single
  // newline.
  server.Enqueue("/chat/completions", fakemodel::ChatText("\n```go\n// add_test.go\n```\n\n"));
  llm::ChatCompletionProvider provider = llm::NewChatCompletion(server.BaseURL(), "fake");
  testing::Streams s;
  auto r = RunTDD(prompt::Builder{}, provider, "m-tdd", "an add function", s.io());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.out(), "```go\n// add_test.go\n```\n");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  // Passes whether the body has no "tools" key or an empty one.
  EXPECT_FALSE(b[0].contains("tools") && !b[0]["tools"].empty());
  EXPECT_EQ(b[0]["model"], "m-tdd");
  const std::string user = b[0]["messages"].back()["content"];
  EXPECT_THAT(user, StartsWith("\nTask:\nGenerate tests first, then the minimum implementation to pass them.\n"));
  EXPECT_THAT(user, HasSubstr("\nFormat:\n"));
  EXPECT_THAT(user, EndsWith("\nDetails:\nan add function\n"));
  // The reply names add_test.go, but RunTDD only prints it; nothing is created on disk.
  EXPECT_FALSE(std::filesystem::exists(project + "/add_test.go"));
}

TEST_F(ReviewMode, TDDModelFailureIsAChatError) {
  // A 500 from the server surfaces as the "chat error: " wrapper.
  server.Enqueue("/chat/completions", fakemodel::APIError("down", "", 500));
  llm::ChatCompletionProvider provider = llm::NewChatCompletion(server.BaseURL(), "fake");
  testing::Streams s;
  auto r = RunTDD(prompt::Builder{}, provider, "m-tdd", "", s.io());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("chat error: "));
}

}  // namespace
}  // namespace tarnvik::modes
