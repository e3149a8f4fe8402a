/*
 * Checks the review agent against a scripted provider that plays back queued replies and records
 * each request. It covers trimming to the last ten messages, the prompt and tools sent, the
 * closing call after five tool turns, and how a failure in each stage is reported.
 */
#include "internal/agents/review.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"

namespace tarnvik::agents {
namespace {

using ::testing::ElementsAre;
using testutil::Call;
using testutil::Calls;
using testutil::ScriptedProvider;
using testutil::TempDir;
using testutil::Text;
using testutil::User;

struct ReviewFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ScriptedProvider> model = std::make_shared<ScriptedProvider>();
  // The agent works in the temporary directory, so tool calls touch nothing outside it.
  ReviewAgent review = NewReview(model, dir.path, "m-query");
};

TEST_F(ReviewFixture, SendsOnlyTheLastTenMessages) {
  std::vector<llm::ChatMessage> conversation;
  for (int i = 0; i < 25; ++i) conversation.push_back(User("m" + std::to_string(i)));
  model->replies = {Text("1. **Summary** fine")};
  testutil::Lines progress;
  auto out = review.Execute(Context::Background(), conversation, progress.Callback());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "1. **Summary** fine");
  ASSERT_EQ(model->requests.size(), 1u);
  const llm::ChatRequest& req = model->requests[0];
  // 25 messages go in, so only indexes 15 to 24 are sent.
  EXPECT_EQ(req.Messages, std::vector<llm::ChatMessage>(conversation.begin() + 15, conversation.end()));
  EXPECT_EQ(req.SystemPrompt, buildReviewPrompt());
  EXPECT_THAT(req.SystemPrompt, ::testing::HasSubstr("\n## Code Standards Summary"));
  EXPECT_EQ(req.Model, "m-query");
  EXPECT_THAT(testutil::ToolNames(req.Tools), ElementsAre("read_file", "list_files", "project_map"));
  // A single text reply means one iteration and no Finalizing line.
  EXPECT_THAT(progress.lines, ElementsAre("Review: Analyzing (Iteration 1/5)..."));
}

TEST_F(ReviewFixture, FiveToolRepliesThenAClosingCall) {
  std::filesystem::create_directories(dir.path + "/empty");
  // Each turn asks for an offered tool and also for run_command, which the review does not offer,
  // so no turn ends on text.
  for (int i = 0; i < 5; ++i) {
    model->replies.push_back(Calls({Call("c" + std::to_string(i), "list_files", {{"path", "empty"}}),
                                    Call("w" + std::to_string(i), "run_command", {{"command", "touch x"}})}));
  }
  model->replies.push_back(Text("Final review"));
  testutil::Lines progress;
  auto out = review.Execute(Context::Background(), {User("review it")}, progress.Callback());
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Final review");
  ASSERT_EQ(model->requests.size(), 6u);
  const llm::ChatRequest& last = model->requests[5];
  EXPECT_TRUE(last.Tools.empty());
  EXPECT_EQ(last.SystemPrompt, buildReviewPrompt() +
                                   "\n\nProvide your final review based on all the information gathered. "
                                   "Summarize findings.");
  // One user message plus five turns of an assistant message and two tool results gives 16.
  ASSERT_EQ(last.Messages.size(), 16u);
  EXPECT_EQ(last.Messages[1].ToolCalls.size(), 2u) << "assistant messages keep their calls";
  // Listing the empty directory yields nothing, so the loop's empty_text stands in.
  EXPECT_EQ(last.Messages[2].Content, "No output");
  EXPECT_EQ(last.Messages[3].Content, "Error: Unknown tool");
  // The refused run_command never ran, so no file was created.
  EXPECT_FALSE(dir.Has("x"));
  EXPECT_EQ(progress.lines.back(), "Review: Finalizing...");
  EXPECT_EQ(progress.lines[1], "Review: Executing list_files...");
}

TEST_F(ReviewFixture, FailedClosingCallStillCountsAsAReview) {
  for (int i = 0; i < 5; ++i) model->replies.push_back(Calls({Call("c", "project_map", {})}));
  // The sixth reply, which answers the closing call, fails.
  model->replies.push_back(Fail(Error("API error: timeout")));
  auto out = review.Execute(Context::Background(), {User("review")});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "Review completed but failed to generate final summary");
}

TEST_F(ReviewFixture, FailureInAToolIterationIsReturned) {
  // The second turn fails, before any closing call is made.
  model->replies = {Calls({Call("c", "project_map", {})}), Fail(Error("API error: timeout"))};
  auto out = review.Execute(Context::Background(), {User("review")});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "API error: timeout");
}

}  // namespace
}  // namespace tarnvik::agents
