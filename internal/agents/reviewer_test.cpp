/*
 * Tests the validator: the keyword rules of containsSuccess and extractIssues case by case, the
 * single request Review sends and the message built from plan and files, tool results that are
 * refused, empty or too long, the ten-turn limit and a failing model call. A scripted provider
 * plays back queued replies and records requests.
 */
#include "internal/agents/reviewer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/agents_testing.hpp"

namespace tarnvik::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Call;
using testutil::Calls;
using testutil::ScriptedProvider;
using testutil::TempDir;
using testutil::Text;

struct ReviewerFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<ScriptedProvider> model = std::make_shared<ScriptedProvider>();
  // Each test gets its own temporary project, so tool commands run there.
  ReviewerAgent reviewer = NewReviewer(model, dir.path, "m-review");
};

TEST(ContainsSuccess, ReadsTheVerdict) {
  struct Case {
    std::string answer;
    bool success;
  };
  // The case with both "failed" and "the task is complete" is true because strong phrases are
  // checked first. "looks fine" is false because neither check matches.
  for (const Case& c :
       {Case{"Result: SUCCESS", true}, Case{"All criteria are met.", true}, Case{"The build failed", false},
        Case{"SUCCESS for step 1, but step 2 failed", false},
        Case{"success, though the build failed; the task is complete", true},
        Case{"Success with an error in main.go", false}, Case{"Success: not met", false},
        Case{"go build ran successfully", true}, Case{"looks fine", false}, Case{"No errors found", true}}) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(containsSuccess(c.answer), c.success);
  }
}

TEST(ExtractIssues, KeepsNegativeLinesWithoutPositivePhrases) {
  struct Case {
    std::string line;
    bool issue;
  };
  for (const Case& c :
       {Case{"- Criterion 2 not met: README has no usage section", true}, Case{"- Criterion 1 met", false},
        Case{"- Criterion 2 not met, criterion 3 met", false}, Case{"- Output is incorrect", true},
        Case{"Issues found:", false}, Case{"The build failed", true},
        Case{"- FAIL: handler.go line 14 returns 200", true}, Case{"- main.go is missing the flag", true},
        Case{"- error handling is correct", false}, Case{"   ", false}}) {
    SCOPED_TRACE(c.line);
    // The leading "Intro" line names no problem, so each case checks one line alone. The trailing
    // line feed also checks that the empty last segment is ignored.
    auto issues = extractIssues("Intro\n" + c.line + "\n");
    if (c.issue) {
      EXPECT_THAT(issues, ElementsAre(c.line));
    } else {
      EXPECT_TRUE(issues.empty());
    }
  }
  // Surrounding spaces are trimmed from kept lines and the "Issues:" heading is dropped, while
  // "Result: FAIL" counts as an issue.
  EXPECT_THAT(extractIssues("Result: FAIL\nIssues:\n  - a.go: missing import  \n- b.go cannot build\n"),
              ElementsAre("Result: FAIL", "- a.go: missing import", "- b.go cannot build"));
}

TEST_F(ReviewerFixture, VerdictWithoutToolsAndTheMessageItWasGiven) {
  struct Case {
    std::vector<std::string> files;
    std::string answer;
    bool success;
    std::vector<std::string> issues;
  };
  for (const Case& c : {Case{{}, "Result: SUCCESS", true, {}}, Case{{"a.go", "b.go"},
                                                                    "Result: FAIL\n- a.go does not compile",
                                                                    false,
                                                                    {"Result: FAIL", "- a.go does not compile"}}}) {
    // The fixture lives across both cases, so recorded requests are cleared to keep requests[0]
    // this case's own.
    model->requests.clear();
    model->replies = {Text(c.answer)};
    testutil::Lines progress;
    auto out =
        reviewer.Review(Context::Background(), "# Plan\n## Success Criteria\n- builds", c.files, progress.Callback());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Success, c.success);
    EXPECT_EQ(out->Issues, c.issues);
    EXPECT_EQ(out->Suggestions, c.answer);
    EXPECT_THAT(progress.lines, ElementsAre("Reviewer: Analyzing changes..."));
    ASSERT_EQ(model->requests.size(), 1u);
    const llm::ChatRequest& req = model->requests[0];
    EXPECT_EQ(req.SystemPrompt, kReviewerSystemPrompt);
    EXPECT_EQ(req.Model, "m-review");
    EXPECT_THAT(testutil::ToolNames(req.Tools), ElementsAre("read_file", "run_command"));
    ASSERT_EQ(req.Messages.size(), 1u);
    EXPECT_EQ(req.Messages[0].Role, "user");
    const std::string& msg = req.Messages[0].Content;
    EXPECT_THAT(msg, ::testing::StartsWith("Validate if the implementation meets the requirements.\n\n"
                                           "Plan and Success Criteria:\n---\n# Plan\n## Success Criteria\n- builds\n"
                                           "---\n\n"));
    if (c.files.empty()) {
      EXPECT_THAT(msg, Not(HasSubstr("Files that were modified")));
      // An empty file list leaves a blank slot between the two blank lines.
      EXPECT_THAT(msg, HasSubstr("---\n\n\n\nTASK:\n"));
    } else {
      EXPECT_THAT(msg, HasSubstr("---\n\nFiles that were modified: [a.go b.go]\n\nTASK:\n"));
    }
  }
}

TEST_F(ReviewerFixture, ToolsRunAndLongOutputsAreCut) {
  // Prints 400 lines, each the number zero-padded to 36 digits plus a line feed.
  const std::string lines400 = "for i in $(seq 1 400); do printf '%036d\\n' $i; done";
  model->replies = {Calls({Call("c1", "run_command", {{"command", lines400}}),
                           Call("c2", "write_file", {{"path", "w.txt"}, {"content", "x"}}),
                           Call("c3", "run_command", {{"command", "true"}})}),
                    Text("All criteria are met.")};
  auto out = reviewer.Review(Context::Background(), "plan", {"a.go"});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->Success);
  EXPECT_TRUE(out->Issues.empty());
  // requests[1] is the second turn: the user message, the assistant message with three calls, and
  // one result per call.
  const auto& sent = model->requests[1].Messages;
  ASSERT_EQ(sent.size(), 5u);
  // 400 lines of 37 bytes and the trailing empty line: 401 lines, 14,800 bytes.
  EXPECT_THAT(sent[2].Content, HasSubstr("\n\n... [201 lines omitted] ...\n\n"));
  // The head of the output is kept: the first line is 35 zeros and a 1.
  EXPECT_THAT(sent[2].Content, ::testing::StartsWith(std::string(35, '0') + "1\n"));
  // write_file is not offered to the validator, so it is refused and w.txt never appears.
  EXPECT_EQ(sent[3].Content, "Error: Unknown tool");
  EXPECT_FALSE(dir.Has("w.txt"));
  // true prints nothing, so the empty result is sent as "Success".
  EXPECT_EQ(sent[4].Content, "Success");
  EXPECT_EQ(sent[4].ToolCallID, "c3");
}

TEST_F(ReviewerFixture, TenToolRepliesAreAnUnsuccessfulResult) {
  // Every reply is a tool call, so all ten turns are used.
  for (int i = 0; i < 10; ++i) model->replies.push_back(Calls({Call("c", "run_command", {{"command", "true"}})}));
  auto out = reviewer.Review(Context::Background(), "plan", {});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->Success);
  EXPECT_THAT(out->Issues, ElementsAre("Validator reached max iterations"));
  EXPECT_EQ(out->Suggestions, "Unable to complete review");
  // No closing call follows, unlike the review agent.
  EXPECT_EQ(model->requests.size(), 10u);
}

TEST_F(ReviewerFixture, ModelFailureIsReturned) {
  model->replies = {Fail(Error("API error: bad key"))};
  auto out = reviewer.Review(Context::Background(), "plan", {});
  ASSERT_FALSE(out);
  // The provider's error comes back unchanged rather than as a failed result.
  EXPECT_EQ(out.error().message(), "API error: bad key");
}

}  // namespace
}  // namespace tarnvik::agents
