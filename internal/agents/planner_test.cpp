/*
 * Tests the planner's single request and its error path, then the research agent, which hands a
 * whole conversation to an orchestrator. Scripted providers record each ChatRequest they receive
 * and answer from a queue of replies. This lets the tests check system prompt, model, messages,
 * tools and user prompt field by field.
 */
#include "internal/agents/planner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"
#include "internal/agents/research.hpp"

namespace tarnvik::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::ScriptedProvider;
using testutil::Text;
using testutil::User;

// Checks that the request has no history and no tools, and that the user prompt is exactly
// plannerUserPrompt's output. It also checks how an empty analysis and a non-empty one land
// between the --- markers.
TEST(CreatePlan, OneToolLessCallWithTheFilledTemplate) {
  auto model = std::make_shared<ScriptedProvider>();
  model->replies = {Text("# Plan\n## Files to modify\n- a.go")};
  PlannerAgent planner = NewPlanner(model, "m-plan");
  testutil::Lines progress;
  auto plan = planner.CreatePlan(Context::Background(), "add a flag", "", progress.Callback());
  ASSERT_TRUE(plan);
  EXPECT_EQ(*plan, "# Plan\n## Files to modify\n- a.go");
  EXPECT_THAT(progress.lines, ElementsAre("Planner: Creating minimal plan..."));
  ASSERT_EQ(model->requests.size(), 1u);
  const llm::ChatRequest& req = model->requests[0];
  EXPECT_EQ(req.SystemPrompt, kPlannerSystemPrompt);
  EXPECT_EQ(req.Model, "m-plan");
  EXPECT_TRUE(req.Messages.empty());
  EXPECT_TRUE(req.Tools.empty());
  EXPECT_EQ(req.UserPrompt, plannerUserPrompt("add a flag", ""));
  EXPECT_THAT(req.UserPrompt, ::testing::StartsWith("Create a MINIMAL implementation plan."));
  EXPECT_THAT(req.UserPrompt, HasSubstr("Task: add a flag\n"));
  EXPECT_THAT(req.UserPrompt, HasSubstr("Codebase Analysis:\n---\n\n---\n"));
  EXPECT_THAT(plannerUserPrompt("t", "two files"), HasSubstr("Codebase Analysis:\n---\ntwo files\n---\n"));
}

// Progress is left at its empty default here, which also covers the unchecked-callback path.
TEST(CreatePlan, ProviderErrorIsReturnedUnchanged) {
  auto model = std::make_shared<ScriptedProvider>();
  model->replies = {Fail(Error("API error: down"))};
  auto plan = NewPlanner(model, "m").CreatePlan(Context::Background(), "t", "a");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "API error: down");
}

// The orchestrator is given a base URL and a service name, but the scripted executor receives the
// single request. That request carries the conversation as Messages, no user prompt and no tools,
// and uses the executor's model "m-exec".
TEST(ResearchAgent, HandsTheConversationToTheOrchestrator) {
  auto executor = std::make_shared<ScriptedProvider>();
  executor->replies = {Text("Version 2 is current [docs].")};
  ResearchAgent research =
      NewResearch(llm::NewOrchestrator("http://127.0.0.1:1", "groq", executor, "m-exec", ProjectToolExecutor()));
  const std::vector<llm::ChatMessage> conversation = {User("hi"), testutil::Assistant("hello"),
                                                      User("latest version of the http client?")};
  testutil::Lines progress;
  auto out = research.Execute(Context::Background(), conversation, progress.Callback());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "Version 2 is current [docs].");
  EXPECT_THAT(progress.lines, ElementsAre("Research: Searching/Summarizing..."));
  ASSERT_EQ(executor->requests.size(), 1u);
  const llm::ChatRequest& req = executor->requests[0];
  EXPECT_EQ(req.SystemPrompt, kResearchSystemPrompt);
  EXPECT_EQ(req.Messages, conversation);
  EXPECT_EQ(req.UserPrompt, "");
  EXPECT_TRUE(req.Tools.empty());
  // The orchestrator's own model answers.
  EXPECT_EQ(req.Model, "m-exec");

  // The same agent is reused with a failing reply queued, showing that the executor's error
  // reaches the caller with its message unchanged.
  executor->replies = {Fail(Error("API error: rate limit"))};
  auto failed = research.Execute(Context::Background(), conversation);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "API error: rate limit");
}

}  // namespace
}  // namespace tarnvik::agents
