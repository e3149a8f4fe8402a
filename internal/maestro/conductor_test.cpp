/*
 * These tests run ExecuteTask end to end inside the World fixture, with the scripted model
 * answering through the fake server. Each test then checks the project files, the captured
 * progress lines, the request bodies the server recorded, the usage.json counts, the feedback
 * events and the trace file. The last two tests are table checks of isQueryTask and the fix-prompt
 * formatters, and they need no server.
 */
#include "internal/maestro/conductor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/maestro/conductor_testing.hpp"

namespace tarnvik::maestro {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Edit;
using testutil::kBrokenMain;
using testutil::kGoodMain;

// Lists main.go under "Files to modify", so isQueryTask reads this as an edit plan. Its "Show"
// step is what the no-change test relies on.
constexpr std::string_view kEditPlan =
    "# Plan\n\n## Files to modify\n- main.go\n\n## Changes\n1. Greeting returns \"hello, world\"\n"
    "2. Show the greeting as before\n\n## Success Criteria\n- go build ./... succeeds\n";

class ConductorTest : public testutil::World {
 protected:
  // Reads the setup.yaml and catalog that SetUp wrote, so the only choice is fake/m1, and the
  // random source is seeded with 1. It uses EXPECT rather than ASSERT because a gtest ASSERT
  // cannot return from a function that yields a value.
  Conductor conductor() {
    auto loaded = config::LoadSetup();
    EXPECT_FALSE(loaded.error) << loaded.error.message();
    auto setup = std::make_shared<config::Setup>(loaded.setup);
    auto selector = config::NewModelSelector(*setup, config::NewSeededRandomSource(1));
    EXPECT_TRUE(selector) << selector.error().message();
    return NewConductor(std::make_shared<config::ModelSelector>(std::move(*selector)), setup, project, "go");
  }

  struct Run {
    Result<void> result;
    std::string out;
  };
  // The conductor writes to std::cout by default, so capturing stdout catches every progress line.
  // Each run builds a fresh conductor with complexity "simple".
  Run run(std::string_view task) {
    Conductor c = conductor();
    ::testing::internal::CaptureStdout();
    auto r = c.ExecuteTask(Context::Background(), task, "simple");
    return {r, ::testing::internal::GetCapturedStdout()};
  }

  // Keeps the step order of the trace: the model selector's "fake/m1" comes first, followed by any
  // recovery decisions.
  std::vector<std::string> decisionsChosen(const nlohmann::json& trace) const {
    std::vector<std::string> out;
    for (const auto& s : trace["steps"])
      if (s.contains("decision")) out.push_back(s["decision"]["chosen"]);
    return out;
  }
};

// Test of one clean pass: a single plan, a single editor run and a single review.
TEST_F(ConductorTest, PlansEditsValidatesAndRecordsEverything) {
  model.plan = kEditPlan;
  model.edits = {{"main.go", std::string(kGoodMain)}};
  auto [r, out] = run("Make Greeting return hello, world");
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(readProject("main.go"), kGoodMain);
  EXPECT_THAT(out, HasSubstr("Creating plan...\nExecuting changes...\nValidating...\n"));
  EXPECT_THAT(out, HasSubstr("\n[OK] Task complete!\n   Modified: 1 files\n   Updated the project.\n"));
  EXPECT_THAT(out, Not(HasSubstr("Retrying")));

  // The editor got the plan as its only message and offered its tools; the
  // validator's real build passed.
  auto editor = editorRunsSent();
  // The editor run holds two messages, the system prompt and then the plan.
  ASSERT_EQ(editor.size(), 1u);
  EXPECT_EQ(editor[0]["model"], "m1");
  ASSERT_EQ(editor[0]["messages"].size(), 2u);
  EXPECT_EQ(editor[0]["messages"][1]["content"], kEditPlan);
  // Each reviewer run sends two requests: the first opens the run, and the second carries the
  // build output from the tool.
  auto reviews = bodiesFor(agents::kReviewerSystemPrompt);
  ASSERT_EQ(reviews.size(), 2u);
  EXPECT_THAT(reviews[1]["messages"].back()["content"].get<std::string>(), HasSubstr("exit=0"));

  // The server receives five chat requests here, because the editor and the reviewer each make a
  // tool round-trip. Usage still counts three, one per agent run.
  EXPECT_EQ(usageRequests(), 3);  // plan, edit, review
  auto fb = feedbackEvents();
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0]["agent"], "editor");
  EXPECT_EQ(fb[1]["agent"], "reviewer");
  for (const auto& e : fb) {
    EXPECT_EQ(e["sentiment"], "good");
    EXPECT_EQ(e["backend"], "fake");
    EXPECT_EQ(e["model"], "m1");
    EXPECT_EQ(e["context"], "language=go");
    EXPECT_EQ(e["task"], "Make Greeting return hello, world");
  }

  auto traces = traceFiles();
  ASSERT_EQ(traces.size(), 1u);
  auto trace = readJSON(traces[0]);
  EXPECT_EQ(trace["success"], true);
  EXPECT_EQ(trace["command"], "Make Greeting return hello, world");
  EXPECT_EQ(trace["path"], nlohmann::json({"ModelSelector", "PlannerAgent", "EditorAgent", "ReviewerAgent"}));
  EXPECT_EQ(decisionsChosen(trace), std::vector<std::string>{"fake/m1"});
  // Thirty-six characters with '4' at index 14 is the layout of a version-4 UUID string.
  EXPECT_EQ(trace["session_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(trace["session_id"].get<std::string>()[14], '4');
}

TEST_F(ConductorTest, FailedValidationsSendFixPromptsUntilTheBuildPasses) {
  model.plan = kEditPlan;
  // ScriptedModel takes one edit per editor run. Attempts 1 and 2 write code that parses but does
  // not build, and attempt 3 writes good code, so the loop stops at attempt 3.
  model.edits = {{"main.go", std::string(kBrokenMain)},
                 {"main.go", std::string(kBrokenMain)},
                 {"main.go", std::string(kGoodMain)}};
  auto [r, out] = run("Make Greeting return hello, world");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readProject("main.go"), kGoodMain);
  EXPECT_THAT(out, HasSubstr("Retrying (attempt 2/10)...\n"));
  EXPECT_THAT(out, HasSubstr("Retrying (attempt 3/10)...\n"));
  EXPECT_THAT(out, Not(HasSubstr("attempt 4/10")));
  // The warning repeats the reviewer's reply, which is "go build failed: " followed by the first
  // line of the build output.
  EXPECT_THAT(out, HasSubstr("[WARNING] Validation failed:\ngo build failed: "));

  auto editor = editorRunsSent();
  ASSERT_EQ(editor.size(), 3u);
  // The fix prompts are added to the same editor conversation instead of starting a new one. That
  // is why the third run holds the system prompt, the plan and both earlier fix prompts.
  const auto& conversation = editor[2]["messages"];
  ASSERT_EQ(conversation.size(), 4u);  // system, plan, two fix prompts
  for (int i : {2, 3}) {
    const std::string fix = conversation[i]["content"];
    EXPECT_THAT(fix, HasSubstr("VALIDATION FAILED\n\nThe following issues were found:\n1. go build failed: "));
    EXPECT_THAT(fix, HasSubstr("4. Only fix the specific problems mentioned\n"));
    EXPECT_EQ(conversation[i]["role"], "user");
  }

  // The total of 7 breaks down as 1 plan, then 3 edits and 3 reviews across the three attempts.
  EXPECT_EQ(usageRequests(), 7);  // one plan, three edits, three reviews
  auto trace = readJSON(traceFiles().at(0));
  EXPECT_EQ(trace["success"], true);
  EXPECT_EQ(decisionsChosen(trace),
            (std::vector<std::string>{"fake/m1", "retry_with_issues_fix", "retry_with_issues_fix"}));
  for (const auto& s : trace["steps"]) {
    if (s.contains("decision") && s["decision"]["chosen"] == "retry_with_issues_fix") {
      EXPECT_EQ(s["decision"]["alternatives"], nlohmann::json({"skip", "abort"}));
    }
  }
}

TEST_F(ConductorTest, PlanDeclaringNoFileChangesEndsAfterTheEditor) {
  // Both headings say None and the editor writes nothing, so validation is skipped. Only the
  // editor's feedback is recorded.
  model.plan = "# Plan\n\n## Files to modify\nNone\n\n## Files to create\nNone\n\n## Changes\n1. Explain main.go\n";
  model.edits = {{"main.go", ""}};
  auto [r, out] = run("explain what main.go does");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(bodiesFor(agents::kReviewerSystemPrompt).empty());
  EXPECT_THAT(out, HasSubstr("   Modified: 0 files\n"));
  auto fb = feedbackEvents();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["agent"], "editor");
}

TEST_F(ConductorTest, EditPlanWhoseEditorChangedNothingIsStillValidated) {
  // "Show" in the plan must not make an edit plan read-only.
  model.plan = kEditPlan;
  // An empty edit makes the editor answer without a tool call. The plan still declares main.go, so
  // the reviewer runs anyway.
  model.edits = {{"main.go", ""}};
  auto [r, out] = run("Make Greeting return hello, world");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(bodiesFor(agents::kReviewerSystemPrompt).size(), 2u);
  EXPECT_THAT(out, HasSubstr("Validating...\n"));
}

TEST_F(ConductorTest, FailingPlannerEndsTheTaskAndTheTrace) {
  // Stopping the server makes the very first model call, the planner's, fail.
  server.Stop();
  auto [r, out] = run("anything");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("planning failed: "));
  // The failed call is still recorded in usage.json, with a last_error under fake/m1. A trace is
  // written with success false, and no feedback is given.
  nlohmann::json usage = readJSON(home.path("usage.json"));
  ASSERT_TRUE(usage.is_object());
  EXPECT_TRUE(usage.begin()->contains("fake/m1"));
  EXPECT_TRUE((*usage.begin())["fake/m1"].contains("last_error"));
  auto trace = readJSON(traceFiles().at(0));
  EXPECT_EQ(trace["success"], false);
  EXPECT_TRUE(feedbackEvents().empty());
}

TEST_F(ConductorTest, WithoutSelectorNoModelIsCalled) {
  // A null selector with an empty Setup must fail before any HTTP request is made.
  auto setup = std::make_shared<config::Setup>();
  Conductor c = NewConductor(nullptr, setup, project, "go");
  auto r = c.ExecuteTask(Context::Background(), "anything", "simple");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to select planner model: "));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(IsQueryTask, OnlyPlansDeclaringNoChanges) {
  struct Case {
    std::string_view plan;
    std::vector<std::string> modified;
    bool want;
  };
  for (const Case& c : {
           // The expected results show the rules: at least one "none" declaration is needed, any
           // modified file rules it out, "Show" with no declaration is not enough, and a create
           // heading that lists a file is not a query.
           Case{"## Files to modify\nNone\n## Files to create\nNone\n", {}, true},
           Case{"Files to Modify: none", {}, true},
           Case{"There are no files to modify.", {}, true},
           Case{"Files to modify: none", {"a.go"}, false},
           Case{"Show the status with git status", {}, false},
           Case{"## Files to modify\n- main.go\nDisplay the result", {}, false},
           Case{"## Files to modify\nNone\n## Files to create\n- REPORT.md\n", {}, false},
       }) {
    SCOPED_TRACE(std::string(c.plan));
    EXPECT_EQ(isQueryTask(c.plan, c.modified), c.want);
  }
}

TEST(FixPrompts, PackageMismatchAddsTheCriticalItem) {
  const std::string plain = formatValidationIssues({"missing import fmt"});
  EXPECT_EQ(plain,
            "VALIDATION FAILED\n\nThe following issues were found:\n1. missing import fmt\n\nINSTRUCTIONS:\n"
            "1. Fix each issue listed above\n2. Pay special attention to:\n"
            "   - Correct package names (all .go files in one directory must have the same package)\n"
            "   - Missing imports\n   - Compilation errors\n3. Do NOT change what's already correct\n"
            "4. Only fix the specific problems mentioned\n");
  // A "found packages" issue, meaning mixed package names, adds the **CRITICAL** item; an ordinary
  // issue leaves it out.
  EXPECT_THAT(formatValidationIssues({"found packages main (a.go) and util (b.go)"}), HasSubstr("**CRITICAL**"));
  EXPECT_THAT(plain, Not(HasSubstr("**CRITICAL**")));
  EXPECT_THAT(formatExecutionError(Error("boom")), HasSubstr("EXECUTION FAILED\n\nError: boom\n\nINSTRUCTIONS:\n"));
  EXPECT_THAT(formatValidationError(Error("boom")), HasSubstr("VALIDATION SYSTEM ERROR\n\nError: boom\n"));
}

}  // namespace
}  // namespace tarnvik::maestro
