/*
 * Drives the autonomous executor end to end against the conductor test world's fake model server
 * and project. Each test scripts the fake model's plan, edits or movements, runs one task, and
 * checks four things: the progress printed, the project files, the requests the model received,
 * and the symphony and trace files left under the user home. A simple task goes straight through
 * the conductor. A complex one is decomposed into movements, each run as its own conductor task,
 * and the symphony describing them is saved to disk.
 */
#include "internal/modes/autonomous.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/llm/chat_completion.hpp"
#include "internal/maestro/conductor_testing.hpp"

namespace tarnvik::modes {
namespace {

using maestro::testutil::kGoodMain;
using ::testing::HasSubstr;
using ::testing::Not;

// The plan the fake planner answers with for the tasks in these tests.
constexpr std::string_view kPlan =
    "# Plan\n\n## Files to modify\n- main.go\n\n## Changes\n1. Do the step\n\n## Success Criteria\n"
    "- go build ./... succeeds\n";

constexpr std::string_view kFarewellMain =
    "package main\n\nfunc Greeting() string { return \"hello\" }\n\nfunc Farewell() string { return \"bye\" }\n\n"
    "func main() { println(Greeting(), Farewell()) }\n";

// Written as three steps in a row; the tests expect the analyser to rate it 8/10 and so take the
// symphony path.
constexpr std::string_view kComplexTask =
    "First add a Farewell function to main.go, then create README.md describing the program, and finally update "
    "the build";

class AutonomousRun : public maestro::testutil::World {
 protected:
  struct Run {
    Result<void> result;
    std::string out;
  };
  // Builds the executor as a command would, against the fake server's base URL with model m1,
  // language go and backend fake, and returns Execute's result together with everything it printed
  // to stdout.
  Run run(std::string_view task) {
    auto provider = std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "fake"));
    AutonomousExecutor ae = NewAutonomousExecutorWithBackend(provider, project, "m1", "go", "fake");
    ::testing::internal::CaptureStdout();
    auto r = ae.executor->Execute(Context::Background(), task);
    return {r, ::testing::internal::GetCapturedStdout()};
  }
  // The one symphony file a complex task leaves in the user home, parsed. A missing or extra file
  // fails the test, and when there is none the result is null JSON.
  nlohmann::json symphony() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.user() + "/symphonies", ec))
      found.push_back(e.path().string());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? nlohmann::json() : readJSON(found[0]);
  }
};

TEST_F(AutonomousRun, SimpleTaskRunsDirectlyThroughTheConductor) {
  model.plan = kPlan;
  model.edits = {{"main.go", std::string(kGoodMain)}};
  auto [r, out] = run("Change the greeting in main.go to hello, world");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(readProject("main.go"), kGoodMain);
  EXPECT_THAT(out, HasSubstr("Analyzing task...\n   ML Class: simple (probs: simple="));
  EXPECT_THAT(out, HasSubstr("   Intent: edit\n   Complexity: 3/10\n\nExecuting directly (simple task)...\n"));
  EXPECT_THAT(out, HasSubstr("[OK] Task complete!"));
  // No decomposition is requested, so no symphony directory is ever created; the request and trace
  // counts are those of a single conductor run.
  EXPECT_EQ(model.decompositions, 0);
  EXPECT_FALSE(std::filesystem::exists(home.user() + "/symphonies"));
  EXPECT_EQ(usageRequests(), 3);
  EXPECT_EQ(traceFiles().size(), 1u);
}

TEST_F(AutonomousRun, ComplexTaskRunsItsMovementsAndKeepsTheSymphony) {
  model.plan = kPlan;
  // The answer comes fenced as a json code block, and the run still reads both movements from it.
  // The second movement leaves out most fields, which the saved symphony then holds as null.
  model.movements = R"(```json
[
  {"id": "movement-1", "name": "Farewell", "description": "add it", "goal": "Add a Farewell function to main.go",
   "dependencies": [], "required_files": ["main.go"], "output_files": [], "success_criteria": ["go build passes"],
   "status": "done"},
  {"id": "movement-2", "name": "Readme", "goal": "Create README.md describing the program",
   "dependencies": ["movement-1"]}
]
```)";
  model.edits = {{"main.go", std::string(kFarewellMain)},
                 {"README.md", "# hello\n\nPrints a greeting and a farewell.\n"}};
  auto [r, out] = run(kComplexTask);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(out, HasSubstr("   Complexity: 8/10\n"));
  EXPECT_THAT(out,
              HasSubstr("\nComplex task detected! Creating symphony with 2 movements...\n\nOptimized to 2 movements\n\n"
                        "Movement 1/2: Farewell\n   Goal: Add a Farewell function to main.go\n"));
  EXPECT_THAT(out, HasSubstr("   [OK] Movement 2 complete\n\n[OK] Symphony complete!\n"));
  EXPECT_EQ(readProject("main.go"), kFarewellMain);
  EXPECT_EQ(readProject("README.md"), "# hello\n\nPrints a greeting and a farewell.\n");

  // The decomposition is one request without tools to the run's model; its user message carries
  // the task with the analysed intent and verb.
  auto decompositions = bodiesFor(autonomous::kDecompositionSystemPrompt);
  ASSERT_EQ(decompositions.size(), 1u);
  EXPECT_EQ(decompositions[0]["model"], "m1");
  EXPECT_FALSE(decompositions[0].contains("tools"));
  const std::string prompt = decompositions[0]["messages"][1]["content"];
  EXPECT_THAT(prompt, HasSubstr("Task: " + std::string(kComplexTask) + "\nIntent: edit\nVerb: create\n"));
  EXPECT_THAT(prompt, HasSubstr("Return ONLY valid JSON array of movements, no explanation."));

  // Each movement is its own conductor task with its goal as the task.
  auto plans = bodiesFor(agents::kPlannerSystemPrompt);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_THAT(plans[1]["messages"][1]["content"].get<std::string>(), HasSubstr("Create README.md describing"));

  auto s = symphony();
  // The id has 16 characters, and current_movement is the zero-based index of the last movement
  // run: 1 of 2 here.
  EXPECT_EQ(s["id"].get<std::string>().size(), 16u);
  EXPECT_EQ(s["task"], kComplexTask);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["current_movement"], 1);
  EXPECT_TRUE(s.contains("completed_at"));
  ASSERT_EQ(s["movements"].size(), 2u);
  EXPECT_EQ(s["movements"][0]["status"], "completed");
  EXPECT_EQ(s["movements"][1]["status"], "completed");
  EXPECT_EQ(s["movements"][0]["success_criteria"], nlohmann::json({"go build passes"}));
  EXPECT_EQ(s["movements"][1]["dependencies"], nlohmann::json({"movement-1"}));
  EXPECT_TRUE(s["movements"][1]["output_files"].is_null());

  // One tracer serves both tasks: the later trace holds the earlier steps too.
  auto traces = traceFiles();
  ASSERT_EQ(traces.size(), 2u);
  // Traces are compared by size, not by order. When each movement records the same n steps, one
  // file holds n and the other 2n, for example 4 and 8.
  size_t a = readJSON(traces[0])["steps"].size(), b = readJSON(traces[1])["steps"].size();
  EXPECT_EQ(std::max(a, b), 2 * std::min(a, b));
}

TEST_F(AutonomousRun, FailedMovementStopsTheSymphony) {
  model.plan = kPlan;
  // The fake planner fails only for the goal holding this text, so movement 1 completes and
  // movement 2 fails at planning.
  model.failPlanFor = "movement two";
  model.movements = R"([{"id": "m1", "name": "One", "goal": "Add a Farewell function to main.go"},
                        {"id": "m2", "name": "Two", "goal": "Do movement two"},
                        {"id": "m3", "name": "Three", "goal": "Update the README"}])";
  model.edits = {{"main.go", std::string(kFarewellMain)}};
  auto [r, out] = run(kComplexTask);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("movement 2 failed: planning failed: "));
  EXPECT_THAT(r.error().message(), HasSubstr("planner unavailable"));
  auto s = symphony();
  EXPECT_EQ(s["status"], "failed");
  EXPECT_FALSE(s.contains("completed_at"));
  EXPECT_EQ(s["movements"][0]["status"], "completed");
  EXPECT_EQ(s["movements"][1]["status"], "failed");
  // The failure ends the loop: the third movement stays pending and is never announced.
  EXPECT_EQ(s["movements"][2]["status"], "pending");
  EXPECT_THAT(out, Not(HasSubstr("Movement 3/3")));
}

TEST_F(AutonomousRun, EmptyDecompositionKeepsTheRetryableText) {
  // An empty movements array counts as a failed decomposition. The whole error text is checked so
  // its wording stays fixed, and no planning request follows.
  model.movements = "[]";
  auto [r, out] = run(kComplexTask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "failed to analyze task: failed to decompose into movements: model returned empty movements array - "
            "decomposition failed");
  EXPECT_TRUE(bodiesFor(agents::kPlannerSystemPrompt).empty());
}

}  // namespace
}  // namespace tarnvik::modes
