/*
 * Tests the label table, the built-in classifier and the coordinator's routing. The fixture builds
 * a coordinator whose editor, query and review agents share one scripted provider while the
 * research agent runs on a second one. Which provider saw a request, with which system prompt and
 * model, tells which agent served a turn. Cases cover routing by the last user message and by an
 * explicit request, the fallback on a classifier failure, and pass-through of the editor's text
 * and errors.
 */
#include "internal/agents/coordinator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"
#include "internal/agents/classifier.hpp"

namespace tarnvik::agents {
namespace {

using ::testing::ElementsAre;
using testutil::Assistant;
using testutil::Call;
using testutil::Calls;
using testutil::ScriptedProvider;
using testutil::TempDir;
using testutil::Text;
using testutil::User;

TEST(MapMLLabelToIntent, Table) {
  struct Case {
    std::string label, intent;
  };
  // "planner" is outside the table, so its expected intent is the empty string.
  for (const Case& c : {Case{"query", "query"}, Case{"editor", "edit"}, Case{"review", "review"},
                        Case{"router", "query"}, Case{"research", "research"}, Case{"planner", ""}}) {
    EXPECT_EQ(mapMLLabelToIntent(c.label), c.intent) << c.label;
  }
}

TEST(ClassifyIntent, UsesTheBuiltInModel) {
  struct Case {
    std::string text, intent;
  };
  for (const Case& c :
       {Case{"", "edit"}, Case{"fix typo in readme", "edit"}, Case{"route this request to the right agent", "query"},
        Case{"what does the parser do?", "query"}, Case{"look up the docs for the http client", "research"},
        Case{"review the error handling in the worker", "review"}}) {
    SCOPED_TRACE(c.text);
    auto got = Classifier{}.ClassifyIntent(Context::Background(), c.text);
    EXPECT_FALSE(got.error);
    EXPECT_EQ(got.intent, c.intent);
  }
}

TEST(ClassifyIntent, ModelThatCannotLoadGivesEditAndAnError) {
  // Pointing modelName at a name the loader cannot find drives the load-failure branch, which
  // still returns the edit intent.
  Classifier broken;
  broken.modelName = "no-such-model";
  auto got = broken.ClassifyIntent(Context::Background(), "fix it");
  EXPECT_EQ(got.intent, "edit");
  ASSERT_TRUE(got.error);
  EXPECT_THAT(got.error.message(), ::testing::StartsWith("failed to load intent model: "));
}

struct CoordinatorFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ScriptedProvider> model = std::make_shared<ScriptedProvider>();
  std::shared_ptr<ScriptedProvider> executor = std::make_shared<ScriptedProvider>();
  // The orchestrator gets its own executor provider, so research requests never mix with the
  // requests of the other three agents.
  Coordinator coordinator = NewCoordinator(
      model, llm::NewOrchestrator("http://127.0.0.1:1", "groq", executor, "m-exec", ProjectToolExecutor()), dir.path,
      "m-edit", "m-query");

  // Which agent served the turn, told by the request it sent.
  std::string servedBy() const {
    // Checked first because only the research agent sends requests to the executor.
    if (!executor->requests.empty()) return "research";
    if (model->requests.empty()) return "nobody";
    const llm::ChatRequest& r = model->requests[0];
    if (r.SystemPrompt == kEditorSystemPrompt && r.Model == "m-edit") return "editor";
    if (r.SystemPrompt == kQuerySystemPrompt && r.Model == "m-query") return "query";
    // Query and review both use "m-query", so only the system prompt tells them apart.
    if (r.SystemPrompt == buildReviewPrompt() && r.Model == "m-query") return "review";
    return "unknown";
  }
};

TEST_F(CoordinatorFixture, RoutesTheLastUserMessage) {
  struct Case {
    std::vector<llm::ChatMessage> conversation;
    std::string intent, agent;
  };
  // The last three cases test the backwards scan: a later user message wins even with an assistant
  // reply after it, and a turn with no user message, or no messages, classifies the empty text as
  // edit.
  for (const Case& c : {
           Case{{User("fix typo in readme")}, "edit", "editor"},
           Case{{User("what does the parser do?")}, "query", "query"},
           Case{{User("route this request to the right agent")}, "query", "query"},
           Case{{User("look up the docs for the http client")}, "research", "research"},
           Case{{User("review the error handling in the worker")}, "review", "review"},
           Case{{User("fix typo in readme"), User("what does the parser do?"), Assistant("It parses.")},
                "query",
                "query"},
           Case{{Assistant("Hello")}, "edit", "editor"},
           Case{{}, "edit", "editor"},
       }) {
    SCOPED_TRACE(c.agent + " " + std::to_string(c.conversation.size()));
    // Both providers are reset for each case so servedBy reads only this turn's requests.
    model->requests.clear();
    executor->requests.clear();
    model->replies = {Text("answer")};
    executor->replies = {Text("answer")};
    testutil::Lines progress;
    auto out = coordinator.Execute(Context::Background(), c.conversation, progress.Callback());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, "answer");
    EXPECT_EQ(servedBy(), c.agent);
    const auto& sent = c.agent == "research" ? executor->requests[0].Messages : model->requests[0].Messages;
    // The agent receives the conversation unchanged, not just the text used for classification.
    EXPECT_EQ(sent, c.conversation);
    ASSERT_GE(progress.lines.size(), 3u);
    EXPECT_EQ(progress.lines[0], "Classifier: Analyzing intent...");
    EXPECT_EQ(progress.lines[1], "Coordinator: Routing to " + c.intent + " agent...");
  }
}

// Context appended to the user's words (the chat turn's project files) is
// sent to the agent but does not decide which agent gets the turn.
TEST_F(CoordinatorFixture, RoutesByTheRequestNotTheContextAppendedToIt) {
  // The appended file snippet is full of edit words, so classifying the whole message picks the
  // editor while classifying the question alone picks query.
  const std::string question = "What does this program print when it runs?";
  const std::vector<llm::ChatMessage> turn = {
      User(question + "\n\nRelevant files:\nFile: fix.go\n```\n// fix the typo, add a test, update the readme\n```\n")};
  model->replies = {Text("answer")};
  ASSERT_TRUE(coordinator.Execute(Context::Background(), turn));
  ASSERT_EQ(servedBy(), "editor") << "the context alone should read as an edit, or this test shows nothing";

  model->requests.clear();
  model->replies = {Text("answer")};
  testutil::Lines progress;
  // The fourth argument steers classification only; the agent still receives the full turn with
  // its appended context.
  auto out = coordinator.Execute(Context::Background(), turn, progress.Callback(), question);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(servedBy(), "query");
  EXPECT_EQ(model->requests[0].Messages, turn);
  EXPECT_EQ(progress.lines[1], "Coordinator: Routing to query agent...");
}

TEST_F(CoordinatorFixture, ClassifierFailureGoesToTheQueryAgent) {
  // An unknown model name makes classification fail, so even a plain edit request goes to the
  // query agent.
  coordinator.classifier.modelName = "no-such-model";
  model->replies = {Text("queried")};
  testutil::Lines progress;
  auto out = coordinator.Execute(Context::Background(), {User("fix typo in readme")}, progress.Callback());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "queried");
  EXPECT_EQ(servedBy(), "query");
  EXPECT_EQ(progress.lines[1], "Coordinator: Routing to query agent...");

  // The second run repeats the turn with debug output switched on through the environment variable
  // and captures stderr to check the trace lines.
  model->replies = {Text("queried")};
  ::setenv("TARNVIK_DEBUG", "1", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(coordinator.Execute(Context::Background(), {User("fix typo in readme")}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TARNVIK_DEBUG");
  EXPECT_THAT(err, ::testing::HasSubstr("[COORDINATOR] Classifier error: failed to load intent model: "));
  // The fallback note comes before the final intent line, so the error is logged before routing
  // happens.
  EXPECT_THAT(err, ::testing::HasSubstr(", defaulting to query\n[COORDINATOR] Intent classified as: query\n"));
}

TEST_F(CoordinatorFixture, EditTurnAnswersWithTheEditorTextAndAgentErrorsPassThrough) {
  // The first reply writes README.md through a tool call; the second gives the final text, which
  // the coordinator returns as a plain string.
  model->replies = {Calls({Call("c1", "write_file", {{"path", "README.md"}, {"content", "fixed\n"}})}), Text("Fixed.")};
  auto out = coordinator.Execute(Context::Background(), {User("fix typo in readme")});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Fixed.");
  EXPECT_EQ(dir.Read("README.md"), "fixed\n");

  // A failing model reply becomes the coordinator's error with its message unchanged.
  model->replies = {Fail(Error("API error: nope"))};
  auto failed = coordinator.Execute(Context::Background(), {User("fix typo in readme")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "API error: nope");
}

}  // namespace
}  // namespace tarnvik::agents
