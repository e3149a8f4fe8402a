/*
 * Drives Maestro end to end in a sandboxed Go module with a scripted model provider and a
 * recording tracer. The provider's writes helper queues two replies per editor run, a write_file
 * tool call and a closing answer. Each successful editor run therefore costs two requests, and the
 * tests count requests to see which steps and attempts ran. The fixture moves the process into the
 * project and writes a setup file; it then reads back the JSON event log and the checkpoint
 * directory to check what a run reported and saved. The cases cover full runs, retries with
 * recovery prompts, steps that never pass, resumes, budget notices and path containment in
 * checkpoints.
 */
#include "internal/maestro/maestro.hpp"

#include <unistd.h>

#include <deque>

#include "internal/agents/agents_testing.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/config/setup.hpp"
#include "internal/maestro/sandbox_testing.hpp"

namespace tarnvik::maestro {
namespace {

namespace fs = std::filesystem;

// Answers from a script and records every request.
class ScriptedProvider : public agents::testutil::ScriptedProvider {
 public:
  // One editor run: a write_file call, then a closing answer.
  void writes(const std::string& path, const std::string& content) {
    // The id uses the current reply count, so each queued call gets a distinct id.
    llm::ChatToolCall call{"call_" + std::to_string(replies.size()), "write_file",
                           base::json{{"path", path}, {"content", content}}.dump()};
    // The first reply carries only the tool call; the second, with text and no calls, ends the
    // editor run.
    replies.push_back(llm::ChatResponse{"", {call}});
    replies.push_back(llm::ChatResponse{"done", {}});
  }
};

// Records Begin, End and each metric as "node:error message" in call order, so tests can check the
// first and last calls and count failed verifications.
class FakeTracer : public observability::Tracer {
 public:
  std::vector<std::string> calls;
  Result<void> Begin(std::string_view, std::string_view) override { return note("Begin"); }
  Result<void> End(bool success) override { return note(success ? "End(true)" : "End(false)"); }
  Result<void> Flush() override { return Ok(); }
  Result<void> RecordDecision(std::string_view, const observability::Decision&) override { return Ok(); }
  Result<void> RecordMetrics(std::string_view node, const observability::Metrics& m) override {
    return note(std::string(node) + ":" + m.ErrorMessage);
  }
  Result<void> RecordStep(const observability::StepTrace&) override { return Ok(); }

 private:
  Result<void> note(std::string s) {
    calls.push_back(std::move(s));
    return Ok();
  }
};

// kBrokenAdd refers to an undeclared name, so a build of it fails where kGoodAdd builds.
constexpr std::string_view kGoodAdd = "package main\n\nfunc Add(a, b int) int { return a + b }\n";
constexpr std::string_view kBrokenAdd = "package main\n\nfunc Add(a, b int) int { return a + missing }\n";

class MaestroTest : public testutil::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    dir = tmp + "/proj";
    goModule(dir);
    oldCwd = fs::current_path();
    fs::current_path(dir);  // checkpoints open the editor's relative paths from here
    // An empty Defaults leaves budget mode off, so no budget notice sits among the first events.
    writeSetup({});
  }
  void TearDown() override {
    fs::current_path(oldCwd);
    Sandbox::TearDown();
  }

  // Budget mode on; the first argument is max_cost_per_task, the second monthly_budget.
  static config::Defaults budget(double maxPerTask, double monthly) {
    config::Defaults d;
    d.budget_mode = true;
    d.max_cost_per_task = maxPerTask;
    d.monthly_budget = monthly;
    return d;
  }

  void writeSetup(const config::Defaults& d) {
    ASSERT_TRUE(files::MkdirAll(tmp + "/.tarnvik"));
    config::Setup s;
    s.defaults = d;
    ASSERT_TRUE(config::SaveSetup(s));
  }

  Maestro newMaestro() {
    Maestro m = NewMaestro(provider, dir, "test-model");
    m.Tracer = tracer;
    return m;
  }

  // The events written so far, as "type: text" lines.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto log = files::ReadFile(tmp + "/.tarnvik/events.jsonl");
    if (!log) return out;
    size_t start = 0;
    while (start < log->size()) {
      size_t nl = log->find('\n', start);
      auto j = base::ParseJSON(log->substr(start, nl - start));
      start = nl + 1;
      if (!j) continue;
      const base::json& data = (*j)["data"];
      std::string text;
      // When several keys are present, the last one in this list wins, so content overrides
      // message and status; an event with none reads "type: ".
      for (const char* key : {"status", "message", "content"})
        if (data.contains(key)) text = data[key].get<std::string>();
      out.push_back((*j)["type"].get<std::string>() + ": " + text);
    }
    return out;
  }

  // Sorted as text, so ckpt_10_... would come before ckpt_2_....
  std::vector<std::string> checkpointNames() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir + "/.tarnvik/checkpoints")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string userTexts(const llm::ChatRequest& req) {
    std::string out;
    for (const auto& m : req.Messages)
      if (m.Role == "user") out += "[" + m.Content.substr(0, 40) + "]";
    return out;
  }

  std::string dir;
  fs::path oldCwd;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<FakeTracer> tracer = std::make_shared<FakeTracer>();
};

constexpr std::string_view kTwoSteps = "# Plan\n## Adder\nWrite add.go\n## Docs\nUpdate the readme\n";

TEST_F(MaestroTest, TwoStepsVerifiedAtTheFirstAttempt) {
  // Each step consumes one writes script, two requests apiece, four in all.
  provider->writes("add.go", std::string(kGoodAdd) + "\n// checked\n");
  provider->writes("README.md", "# demo\n\nUsage.\n");
  Maestro m = newMaestro();
  Context ctx = Context::Background();
  auto r = m.ExecutePlan(ctx, kTwoSteps);
  ASSERT_TRUE(r) << r.error().message();

  const std::vector<std::string> ev = events();
  std::vector<std::string> kinds;
  for (const auto& e : ev)
    if (!e.starts_with("status: 🔧") && !e.starts_with("status: 💭")) kinds.push_back(e);
  ASSERT_GE(ev.size(), 7u);
  EXPECT_EQ(ev.front(), "status: \x1b[36mStarting autonomous execution...\x1b[0m");
  // The heading directly follows the start event because budget mode is off.
  EXPECT_EQ(ev[1], "status: \x1b[34mStep 1/2\x1b[0m: Adder");
  EXPECT_NE(std::find(ev.begin(), ev.end(), "status: \x1b[34mStep 2/2\x1b[0m: Docs"), ev.end());
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "complete: "), 2);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "status: \x1b[32mVerification passed\x1b[0m, saving checkpoint..."), 2);
  EXPECT_EQ(ev.back(), "message: \x1b[32mAutonomous execution completed successfully!\x1b[0m");

  const auto names = checkpointNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with("ckpt_0_"));
  EXPECT_TRUE(names[1].starts_with("ckpt_1_"));
  auto ck = m.Checkpoints->Load(names[0]);
  ASSERT_TRUE(ck);
  // add.go is recorded under its relative path because the process runs inside the project.
  EXPECT_EQ(ck->Files.count("add.go"), 1u);

  ASSERT_EQ(provider->requests.size(), 4u);
  // The Adder content is a single line, since the empty segment after the plan's final newline
  // belongs to the last step.
  EXPECT_EQ(provider->requests[0].Messages.back().Content, "Implement this step:\n\n# Adder\n\nWrite add.go\n");
  EXPECT_EQ(provider->requests[0].Model, "test-model");
  EXPECT_EQ(tracer->calls.front(), "Begin");
  EXPECT_EQ(tracer->calls.back(), "End(true)");
}

TEST_F(MaestroTest, CheckpointsCopyTheFileTheToolWroteNeverOneOutside) {
  const std::string outside = tmp + "/outside/secret.txt";
  ASSERT_TRUE(files::MkdirAll(tmp + "/outside"));
  ASSERT_TRUE(files::WriteFileAtomic(outside, "SECRET"));
  // The model names an absolute path outside the project; the tool writes it under the project
  // instead.
  provider->writes(outside, "written inside");
  Maestro m = newMaestro();
  Context ctx = Context::Background();
  auto r = m.ExecutePlan(ctx, "# Plan\n## Note\nWrite a note\n");
  ASSERT_TRUE(r) << r.error().message();
  const std::string contained = outside.substr(1);  // the absolute path counts from the project
  EXPECT_EQ(*files::ReadFile(dir + "/" + contained), "written inside");
  EXPECT_EQ(*files::ReadFile(outside), "SECRET");
  const auto names = checkpointNames();
  ASSERT_EQ(names.size(), 1u);
  auto ck = m.Checkpoints->Load(names[0]);
  ASSERT_TRUE(ck);
  // The checkpoint lists only the contained relative path, mapped to the recorded digest string.
  EXPECT_EQ(ck->Files, (std::map<std::string, std::string>{
                           {contained, "0081ba7c2840e36c99b2a58d2dbade8b49858a477a523908629c59e17c3ac3e7"}}));
  // No stored file in the checkpoint directory holds the outside file's content.
  for (const auto& e : fs::directory_iterator(dir + "/.tarnvik/checkpoints/" + names[0]))
    EXPECT_NE(*files::ReadFile(e.path().string()), "SECRET") << e.path();
}

TEST_F(MaestroTest, SecondStepFailsTwiceThenPasses) {
  provider->writes("README.md", "# demo\n\nIntro.\n");
  // Step 2 fails verification twice and passes on its third attempt: 2 requests for step 1 plus 3
  // × 2 for step 2 gives 8.
  provider->writes("add.go", std::string(kBrokenAdd));
  provider->writes("add.go", std::string(kBrokenAdd) + "// still\n");
  provider->writes("add.go", std::string(kGoodAdd));
  Maestro m = newMaestro();
  Context ctx = Context::Background();
  auto r = m.ExecutePlan(ctx, "## Intro\nreadme\n## Adder\nfix add.go\n");
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_EQ(provider->requests.size(), 8u);
  // Attempt 2 sends only the first fix prompt, attempt 3 both, oldest first.
  const auto& second = provider->requests[4];
  const auto& third = provider->requests[6];
  auto users = [](const llm::ChatRequest& q) {
    std::vector<std::string> out;
    for (const auto& msg : q.Messages)
      if (msg.Role == "user") out.push_back(msg.Content);
    return out;
  };
  ASSERT_EQ(users(second).size(), 1u);
  EXPECT_TRUE(users(second)[0].starts_with("The previous implementation has SYNTAX ERRORS.")) << users(second)[0];
  // After a failed verification the step prompt is no longer sent, only the recovery prompts.
  EXPECT_EQ(users(second)[0].find("Implement this step"), std::string::npos);
  ASSERT_EQ(users(third).size(), 2u);
  EXPECT_EQ(users(third)[0], users(second)[0]);

  const std::vector<std::string> ev = events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "status: Retry 1/3"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "status: Retry 2/3"), ev.end());
  // The build failure is classified as a syntax error.
  EXPECT_NE(std::find(ev.begin(), ev.end(), "status: Error type: syntax, attempting recovery..."), ev.end());
  EXPECT_EQ(checkpointNames().size(), 2u);
  // One Verification metric per failed attempt; the passing third attempt records none.
  EXPECT_EQ(std::count_if(tracer->calls.begin(), tracer->calls.end(),
                          [](const std::string& c) {
                            return c.starts_with("Verification:verification failed: build failed in package");
                          }),
            2);
}

TEST_F(MaestroTest, AStepThatNeverVerifiesFailsTheRunAfterTheRest) {
  provider->writes("add.go", std::string(kBrokenAdd));
  provider->writes("add.go", std::string(kBrokenAdd));
  provider->writes("add.go", std::string(kGoodAdd));
  Maestro m = newMaestro();
  // With two attempts, step 1 consumes both broken writes; the third script entry serves step 2,
  // which writes working code and passes: 4 + 2 = 6 requests.
  m.MaxRetries = 2;
  Context ctx = Context::Background();
  auto r = m.ExecutePlan(ctx, "## Adder\nx\n## Repair\ny\n");
  ASSERT_FALSE(r);
  // ran is 2 and one step failed; the cause is the last attempt's verification failure.
  EXPECT_TRUE(r.error().message().starts_with("1 of 2 steps failed: step 1: verification failed: build failed in "))
      << r.error().message();
  EXPECT_EQ(provider->requests.size(), 6u);  // the second step still ran
  EXPECT_EQ(tracer->calls.back(), "End(false)");
  const auto names = checkpointNames();
  ASSERT_EQ(names.size(), 1u);
  // Only step 2, index 1, has a checkpoint.
  EXPECT_TRUE(names[0].starts_with("ckpt_1_"));
  const auto ev = events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "message: \x1b[32mAutonomous execution completed successfully!\x1b[0m"),
            0);
}

TEST_F(MaestroTest, ResumeAfterAnInterruptedRun) {
  const std::string plan = "## One\na\n## Two\nb\n## Three\nc\n";
  provider->writes("ONE.md", "1\n");  // then the model goes away
  Maestro m = newMaestro();
  // One attempt per step; the script has no reply left for steps 2 and 3, so each fails with a
  // model error.
  m.MaxRetries = 1;
  Context ctx = Context::Background();
  auto r = m.ExecutePlan(ctx, plan);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("2 of 3 steps failed: step 2: model request failed: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("; step 3: model request failed: "), std::string::npos) << r.error().message();

  provider->requests.clear();
  // The script is refilled for steps 2 and 3; a fresh Maestro resumes after checkpoint 0 and sends
  // 4 requests.
  provider->writes("TWO.md", "2\n");
  provider->writes("THREE.md", "3\n");
  Maestro again = newMaestro();
  r = again.ResumeExecution(ctx, plan);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(provider->requests.size(), 4u);
  EXPECT_EQ(provider->requests[0].Messages.back().Content, "Implement this step:\n\n# Two\n\nb\n");
  const auto ev = events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "status: \x1b[34mStep 2/3\x1b[0m: Two"), ev.end());

  // A third resume finds checkpoints for all three steps, so first equals the step count.
  r = newMaestro().ResumeExecution(ctx, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nothing to resume: all steps completed");
}

// A middle step that failed while a later one passed: the resume runs the
// failed one and passes over the later one, which has its checkpoint.
TEST_F(MaestroTest, ResumeRunsTheFirstStepWithoutACheckpoint) {
  const std::string plan = "## One\na\n## Two\nb\n## Three\nc\n";
  provider->writes("ONE.md", "1\n");
  // The queued failure makes step 2's only attempt fail; step 3 consumes the next entry and
  // passes, leaving checkpoints for indices 0 and 2.
  provider->replies.push_back(Failf("HTTP 500: down"));
  provider->writes("THREE.md", "3\n");
  Maestro m = newMaestro();
  m.MaxRetries = 1;
  Context ctx = Context::Background();
  auto r = m.ExecutePlan(ctx, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "1 of 3 steps failed: step 2: model request failed: HTTP 500: down");
  ASSERT_EQ(checkpointNames().size(), 2u);

  provider->requests.clear();
  provider->writes("TWO.md", "2\n");
  Maestro again = newMaestro();
  // done is {0, 2}, so the resume runs index 1 and skips index 2.
  r = again.ResumeExecution(ctx, plan);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(provider->requests.size(), 2u);
  EXPECT_EQ(provider->requests[0].Messages.back().Content, "Implement this step:\n\n# Two\n\nb\n");
  const auto ev = events();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "status: \x1b[34mStep 3/3\x1b[0m: Three (skipped: done in an earlier run)"),
            ev.end());
  // The resumed step adds the third checkpoint.
  EXPECT_EQ(checkpointNames().size(), 3u);

  r = newMaestro().ResumeExecution(ctx, plan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "nothing to resume: all steps completed");
}

TEST_F(MaestroTest, ResumePicksTheHighestStepNumber) {
  std::string plan;
  for (int i = 1; i <= 12; ++i) plan += "## S" + std::to_string(i) + "\nstep\n";
  // Bare directories for steps 0 to 10; ckpt_10_1 sorts before ckpt_2_1 as text, yet all parse.
  // done becomes 0 to 10 and first is 11, the twelfth step, so only that step runs, with two
  // requests, and CurrentStepIdx ends at 11.
  for (int i = 0; i <= 10; ++i)
    ASSERT_TRUE(files::MkdirAll(dir + "/.tarnvik/checkpoints/ckpt_" + std::to_string(i) + "_1"));
  provider->writes("LAST.md", "12\n");
  Maestro m = newMaestro();
  Context ctx = Context::Background();
  auto r = m.ResumeExecution(ctx, plan);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(provider->requests.size(), 2u);
  EXPECT_EQ(m.CurrentStepIdx, 11);
}

TEST_F(MaestroTest, ResumeErrors) {
  Context ctx = Context::Background();
  auto r = newMaestro().ResumeExecution(ctx, "## A\n");
  ASSERT_FALSE(r);
  // With no checkpoint directory, nothing is listed.
  EXPECT_EQ(r.error().message(), "no checkpoints to resume");
  // A name not shaped ckpt_<n>_<s> leaves done empty, so the parse error comes before any model
  // call.
  ASSERT_TRUE(files::MkdirAll(dir + "/.tarnvik/checkpoints/junk"));
  r = newMaestro().ResumeExecution(ctx, "## A\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to parse checkpoint step: ")) << r.error().message();
  EXPECT_TRUE(provider->requests.empty());
}

TEST_F(MaestroTest, BudgetCheck) {
  Context ctx = Context::Background();
  // Monthly 10 and max 20: with nothing spent, the remaining 10 is below 20, so the warning is the
  // second event; the empty plan has no steps and succeeds.
  writeSetup(budget(20, 10));
  auto r = newMaestro().ExecutePlan(ctx, "");
  ASSERT_TRUE(r) << r.error().message();
  auto ev = events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[1], "notify: \x1b[33mWarning: Budget running low ($10.00 remaining)\x1b[0m");

  fs::remove(tmp + "/.tarnvik/events.jsonl");
  // A zero monthly budget turns the check off, so no notice is sent.
  writeSetup(budget(20, 0));
  ASSERT_TRUE(newMaestro().ExecutePlan(ctx, ""));
  ev = events();
  EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("notify"); }), 0);

  // Without the setup file, the load fails before the tracer begins, so the last recorded call is
  // not Begin.
  fs::remove(tmp + "/.tarnvik/setup.yaml");
  r = newMaestro().ExecutePlan(ctx, "## A\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to load config: ")) << r.error().message();
  EXPECT_TRUE(tracer->calls.empty() || tracer->calls.back() != "Begin");
}

TEST_F(MaestroTest, EditorFailureRetriesWithTheStepPrompt) {
  // The first request fails; the retry has an empty history and so sends the step prompt again,
  // followed by the writes script: 1 + 2 = 3 requests.
  provider->replies.push_back(Failf("model unavailable"));
  provider->writes("DOC.md", "x\n");
  Maestro m = newMaestro();
  Context ctx = Context::Background();
  ASSERT_TRUE(m.ExecutePlan(ctx, "## Doc\nwrite it\n"));
  ASSERT_EQ(provider->requests.size(), 3u);
  // Two newlines at the end: the plan's trailing newline leaves an empty last line, which is
  // appended too.
  EXPECT_EQ(provider->requests[1].Messages.back().Content, "Implement this step:\n\n# Doc\n\nwrite it\n\n");
  const auto ev = events();
  auto retry = std::find(ev.begin(), ev.end(), "status: Retry 1/3");
  auto failed = std::find(ev.begin(), ev.end(), "notify: \x1b[31mExecution failed\x1b[0m: model unavailable");
  ASSERT_NE(retry, ev.end());
  ASSERT_NE(failed, ev.end());
  // The failure notice is sent before the retry status.
  EXPECT_LT(failed, retry);
}

}  // namespace
}  // namespace tarnvik::maestro
