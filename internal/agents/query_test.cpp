/*
 * Tests the query agent against a scripted provider and a temporary project. Covered: a direct
 * text answer, the tool-less closing call after all three turns, the outcome of each kind of tool
 * call including tools that were not offered, and errors from the first or the closing request.
 * Each request is inspected as the agent built it, with the system prompt held apart from
 * Messages.
 */
#include "internal/agents/query.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::agents {
namespace {

using ::testing::ElementsAre;
using testutil::Call;
using testutil::Calls;
using testutil::ScriptedProvider;
using testutil::TempDir;
using testutil::Text;
using testutil::User;

// Each test gets its own directory, provider and agent. The agent holds the provider, so the
// fixture can queue replies after constructing it.
struct QueryFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ScriptedProvider> model = std::make_shared<ScriptedProvider>();
  QueryAgent query = NewQuery(model, dir.path, "m-query");
};

// A single text reply, even an empty one, ends the run after one request, and only the first
// iteration's progress line is emitted.
TEST_F(QueryFixture, ReplyWithoutToolsIsTheAnswerEvenWhenEmpty) {
  model->replies.push_back(Text(""));
  testutil::Lines progress;
  const std::vector<llm::ChatMessage> conversation = {User("what is this?")};
  auto out = query.Execute(Context::Background(), conversation, progress.Callback());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "");
  ASSERT_EQ(model->requests.size(), 1u);
  EXPECT_EQ(model->requests[0].SystemPrompt, kQuerySystemPrompt);
  EXPECT_EQ(model->requests[0].Model, "m-query");
  EXPECT_EQ(model->requests[0].Messages, conversation);
  EXPECT_THAT(testutil::ToolNames(model->requests[0].Tools),
              ElementsAre("read_file", "list_files", "search_code", "project_map"));
  EXPECT_THAT(progress.lines, ElementsAre("Query: Thinking (Iteration 1/3)..."));
}

TEST_F(QueryFixture, ThreeToolRepliesEndWithAToolLessCallOnCleanedMessages) {
  dir.Write("a.go", "package a\n");
  for (int i = 0; i < 3; ++i) {
    model->replies.push_back(Calls({Call("c" + std::to_string(i), "read_file", {{"path", "a.go"}})}, "looking"));
  }
  model->replies.push_back(Text("It is package a."));
  testutil::Lines progress;
  auto out = query.Execute(Context::Background(), {User("what package is a.go?")}, progress.Callback());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "It is package a.");
  ASSERT_EQ(model->requests.size(), 4u);
  const llm::ChatRequest& last = model->requests[3];
  EXPECT_TRUE(last.Tools.empty());
  EXPECT_EQ(last.SystemPrompt, kQueryFinalPrompt);
  // Seven messages: the user question and three assistant/tool pairs. The assistants sit at 1, 3
  // and 5 and their tool results right after.
  ASSERT_EQ(last.Messages.size(), 7u);
  for (size_t i : {1u, 3u, 5u}) {
    EXPECT_EQ(last.Messages[i].Role, "assistant");
    EXPECT_EQ(last.Messages[i].Content, "");
    EXPECT_TRUE(last.Messages[i].ToolCalls.empty());
    EXPECT_EQ(last.Messages[i + 1].Role, "tool");
    EXPECT_EQ(last.Messages[i + 1].Content, "package a\n");
  }
  // The third tool request still saw the calls and texts.
  EXPECT_EQ(model->requests[2].Messages[3].Content, "looking");
  EXPECT_EQ(model->requests[2].Messages[3].ToolCalls.size(), 1u);
  EXPECT_EQ(progress.lines.back(), "Query: Generating response...");
}

// Five calls in one reply give five tool messages after the user and assistant, seven in all,
// checked in call order.
TEST_F(QueryFixture, ToolOutcomesAndUnofferedTools) {
  // 25000 bytes come back whole, so read_file output of this size is not cut.
  const std::string big(25000, 'q');
  dir.Write("big.txt", big);
  std::filesystem::create_directories(dir.path + "/empty");
  // The expected text comes from running the tool directly with "{}", so the test does not spell
  // out the tool's message; the agent adds "Error: ".
  const std::string missing_pattern = tools::ExecuteToolFromLLM("search_code", "{}", dir.path).error;
  ASSERT_FALSE(missing_pattern.empty());
  model->replies.push_back(
      Calls({Call("c1", "search_code", nlohmann::json::object()), Call("c2", "list_files", {{"path", "empty"}}),
             Call("c3", "write_file", {{"path", "x.txt"}, {"content", "x"}}),
             Call("c4", "run_command", {{"command", "touch y.txt"}}), Call("c5", "read_file", {{"path", "big.txt"}})}));
  model->replies.push_back(Text("answer"));
  auto out = query.Execute(Context::Background(), {User("q")});
  ASSERT_TRUE(out);
  const auto& sent = model->requests[1].Messages;
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[2].Content, "Error: " + missing_pattern);
  EXPECT_EQ(sent[3].Content, "Success");
  EXPECT_EQ(sent[4].Content, "Error: Unknown tool");
  EXPECT_EQ(sent[4].Name, "write_file");
  EXPECT_EQ(sent[5].Content, "Error: Unknown tool");
  EXPECT_EQ(sent[6].Content, big);
  EXPECT_FALSE(dir.Has("x.txt"));
  EXPECT_FALSE(dir.Has("y.txt"));
}

// With failing_call 1, the first request fails. With 4, three project_map turns run and then the
// closing call fails. Either way the request count equals failing_call, so no request is retried.
TEST_F(QueryFixture, ModelFailuresComeBackUnchanged) {
  for (int failing_call : {1, 4}) {
    SCOPED_TRACE(failing_call);
    model->requests.clear();
    model->replies.clear();
    for (int i = 1; i < failing_call; ++i) model->replies.push_back(Calls({Call("c", "project_map", {})}));
    model->replies.push_back(Fail(Error("API error: quota")));
    auto out = query.Execute(Context::Background(), {User("q")});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "API error: quota");
    EXPECT_EQ(model->requests.size(), static_cast<size_t>(failing_call));
  }
}

}  // namespace
}  // namespace tarnvik::agents
