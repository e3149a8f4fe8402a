/*
 * Checks plan-file extraction on its own and then drives GuidedMode end to end against a fake
 * chat-completion server, with a temporary home so plans, current_plan.txt and the event log land
 * in a scratch directory. Every request goes to one handler that picks a reply by the request's
 * system prompt from per-role queues in Script. Each test scripts only the roles it needs and
 * reads back what was sent through sent and editorRuns. Events are checked through the log the
 * emitter writes, and files through the project and home directories.
 */
#include "internal/modes/guided.hpp"

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agents/editor.hpp"
#include "internal/agents/research.hpp"
#include "internal/agents/reviewer.hpp"
#include "internal/base/json.hpp"
#include "internal/config/home_testing.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/chat_completion.hpp"
#include "internal/llm/orchestrator.hpp"
#include "tests/support/fake_model_server.hpp"

namespace tarnvik::modes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// Copies of the guided prompts; Script::roleOf compares system messages with them exactly, so they
// must match the strings in guided.cpp.
constexpr std::string_view kDraftSystem = "You create concise technical plans.";
constexpr std::string_view kPlanSystem =
    "You create MINIMAL, DIRECT plans. Focus ONLY on what's asked. NO extra features.";
constexpr std::string_view kDraft = "Overview: change the greeting.\n- edit main.go\n";
// Names main.go in backticks, so extractFilesFromPlan gives exactly [main.go] and the editor is
// limited to it.
constexpr std::string_view kGuidedPlan =
    "# Plan\n\n## What to do\nChange the greeting.\n\n## Files to modify\n- `main.go`\n\n## Changes\n"
    "1. Greeting returns \"hello, world\"\n";
constexpr std::string_view kOldMain =
    "package main\n\nfunc Greeting() string { return \"hello\" }\n\nfunc main() { println(Greeting()) }\n";
constexpr std::string_view kGreetingMain =
    "package main\n\nfunc Greeting() string { return \"hello, world\" }\n\nfunc main() { println(Greeting()) }\n";

// The third case shows that nothing after the extension is checked: 'cs' and 'mdx' are cut to the
// listed 'c' and 'md'. The fourth shows bold marks stripped and a repeated name kept once.
TEST(ExtractFilesFromPlan, TakesNamedFilesInOrderOnce) {
  struct Case {
    std::string_view plan;
    std::vector<std::string> want;
  };
  for (const Case& c : {
           Case{"Edit internal/api/handler.go, then `README.md` and package.json: done",
                {"internal/api/handler.go", "README.md", "package.json"}},
           Case{"app.tsx and index.html", {"app.tsx", "index.html"}},
           Case{"Program.cs and notes.mdx", {"Program.c", "notes.md"}},
           Case{"**main.go** then main.go again, style.scss, a.css, lib.hpp, x.h",
                {"main.go", "style.scss", "a.css", "lib.hpp", "x.h"}},
           Case{"Nothing to name here, just words.", {}},
       }) {
    SCOPED_TRACE(std::string(c.plan));
    EXPECT_EQ(extractFilesFromPlan(c.plan), c.want);
  }
}

// One scripted model behind every request, answering by system prompt from
// a queue per role; the last reply of a queue repeats.
struct Script {
  // add and answer both lock it, so scripting and answering never touch the queues at once.
  std::mutex mu;
  std::map<std::string, std::deque<fakemodel::Reply>, std::less<>> byRole;

  void add(std::string_view role, fakemodel::Reply r) {
    std::lock_guard lock(mu);
    byRole[std::string(role)].push_back(std::move(r));
  }
  // The role comes from the first message, the system prompt. An empty queue answers with a 500
  // error naming the role, so an unscripted request fails visibly; the last reply is never popped,
  // so a lone FAIL verdict answers every review.
  fakemodel::Reply answer(const fakemodel::RecordedRequest& req) {
    std::lock_guard lock(mu);
    const json body = req.BodyJSON();
    const std::string role = roleOf(body["messages"][0]["content"].get<std::string>());
    auto& q = byRole[role];
    if (q.empty()) return fakemodel::APIError("unscripted " + role, "", 500);
    fakemodel::Reply r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }
  static std::string roleOf(const std::string& system) {
    if (system == kDraftSystem) return "draft";
    if (system == kPlanSystem) return "plan";
    if (system == agents::kResearchSystemPrompt) return "research";
    if (system == agents::kEditorSystemPrompt) return "editor";
    if (system == agents::kReviewerSystemPrompt) return "reviewer";
    return "other";
  }
};

class Guided : public ::testing::Test {
 protected:
  config::testutil::TempHome home;
  fakemodel::FakeModelServer server;
  Script script;
  std::string project;
  std::shared_ptr<llm::Provider> provider;

  // FAKE_API_KEY gives the provider a key; the other two variables are cleared so the caller's
  // environment does not reach the code under test.
  void SetUp() override {
    ::setenv("FAKE_API_KEY", "test-key", 1);
    ::unsetenv("TARNVIK_NVIM_MODE");
    ::unsetenv("TARNVIK_DEBUG");
    project = home.dir() + "/project";
    std::filesystem::create_directories(project);
    // main.go starts with the old greeting, so a test can tell whether the editor changed it.
    ASSERT_TRUE(files::WriteFileAtomic(project + "/main.go", kOldMain));
    server.Handle("/chat/completions", [this](const fakemodel::RecordedRequest& r) { return script.answer(r); });
    provider = std::make_shared<llm::ChatCompletionProvider>(llm::NewChatCompletion(server.BaseURL(), "fake"));
  }
  void TearDown() override { server.Stop(); }

  // Distinct model names let tests tell editor requests (m-edit) from plan and review requests
  // (m-query).
  GuidedMode mode(std::shared_ptr<llm::Provider> planProvider) {
    GuidedMode g;
    g.emitter = std::make_shared<events::Emitter>(events::NewEmitter(nullptr));
    g.planProvider = std::move(planProvider);
    g.provider = provider;
    g.cwd = project;
    g.model = "m-query";
    g.editorModel = "m-edit";
    return g;
  }
  // The orchestrator researches with m-research through the same fake server, so research requests
  // are scripted and recorded like the others.
  std::shared_ptr<llm::Provider> orchestrator() {
    return std::make_shared<llm::OrchestratorProvider>(
        llm::NewOrchestrator(server.BaseURL(), "fake", provider, "m-research", agents::ProjectToolExecutor()));
  }

  // The request bodies of one role, in order.
  std::vector<json> sent(std::string_view role) const {
    std::vector<json> out;
    for (const auto& r : server.RequestsTo("/chat/completions")) {
      json b = r.BodyJSON();
      if (Script::roleOf(b["messages"][0]["content"].get<std::string>()) == role) out.push_back(b);
    }
    return out;
  }
  // The editor requests that open a run (the last message is a user turn).
  std::vector<json> editorRuns() const {
    std::vector<json> out;
    for (auto& b : sent("editor"))
      if (b["messages"].back()["role"] == "user") out.push_back(b);
    return out;
  }
  // Every event as "type: value".
  std::vector<std::string> eventLines() const {
    std::vector<std::string> out;
    auto text = files::ReadFile(home.path("events.jsonl"));
    if (!text) return out;
    // Each event has one data entry, so the inner loop keeps its only value; lines that do not
    // parse are skipped, and a missing log gives no events.
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      auto ev = base::ParseJSON(text->substr(start, nl - start));
      start = nl + 1;
      if (!ev) continue;
      std::string value;
      for (const auto& [k, v] : (*ev)["data"].items()) value = v.get<std::string>();
      out.push_back((*ev)["type"].get<std::string>() + ": " + value);
    }
    return out;
  }
  // Only the time-stamped plan files end in -plan.md; draft.md does not match.
  std::vector<std::string> planFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home.path("plans")))
      if (e.path().filename().string().ends_with("-plan.md")) out.push_back(e.path().string());
    return out;
  }
};

// The research status arrives between 'Creating detailed plan...' and the plan's open_plan, since
// research runs inside the detailed-plan step.
TEST_F(Guided, PlanningSavesTheDraftAndThePlanAndReportsThem) {
  script.add("draft", fakemodel::ChatText(kDraft));
  script.add("research", fakemodel::ChatText("main.go holds Greeting."));
  script.add("plan", fakemodel::ChatText(kGuidedPlan));
  GuidedMode g = mode(orchestrator());
  auto plan = g.ExecuteAndReturnPlan(Context::Background(), "Change the greeting");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(*plan, kGuidedPlan);

  EXPECT_EQ(home.read("plans/draft.md"), kDraft);
  EXPECT_EQ(home.read("current_plan.txt"), kGuidedPlan);
  auto saved = planFiles();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(*files::ReadFile(saved[0]), kGuidedPlan);
  EXPECT_THAT(eventLines(), ElementsAre("status: Analyzing task...", "open_plan: " + home.path("plans/draft.md"),
                                        "message: Draft plan created.", "status: Creating detailed plan...",
                                        "status: Research: Searching/Summarizing...", "open_plan: " + saved[0],
                                        "message: Detailed plan ready. Send 'implement' to start implementation."));

  // The draft prompt carries the task, research uses the orchestrator's own model, and the
  // detailed-plan prompt carries both the draft and the research reply.
  auto draft = sent("draft");
  ASSERT_EQ(draft.size(), 1u);
  EXPECT_THAT(draft[0]["messages"][1]["content"].get<std::string>(), HasSubstr("Task: Change the greeting"));
  auto research = sent("research");
  ASSERT_EQ(research.size(), 1u);
  EXPECT_EQ(research[0]["model"], "m-research");
  EXPECT_EQ(research[0]["messages"][1]["content"], "Research this codebase for: Change the greeting");
  auto detailed = sent("plan");
  ASSERT_EQ(detailed.size(), 1u);
  const std::string prompt = detailed[0]["messages"][1]["content"].get<std::string>();
  EXPECT_THAT(prompt, HasSubstr("Draft outline:\n" + std::string(kDraft)));
  EXPECT_THAT(prompt, HasSubstr("Codebase research:\nmain.go holds Greeting."));
}

// Both runs fall back to 'No research available': the plain provider never researches, and the
// orchestrator's research gets a 503. One research request in total shows the plain provider sent
// none, and two plan files show the runs did not overwrite each other even within one second.
TEST_F(Guided, PlanWithoutUsableResearchSaysSoAndKeepsEveryPlanFile) {
  script.add("draft", fakemodel::ChatText(kDraft));
  script.add("research", fakemodel::APIError("research down", "", 503));
  script.add("plan", fakemodel::ChatText(kGuidedPlan));
  struct Case {
    std::string name;
    std::shared_ptr<llm::Provider> planProvider;
  };
  for (const Case& c : {Case{"plain provider", provider}, Case{"failing research", orchestrator()}}) {
    SCOPED_TRACE(c.name);
    GuidedMode g = mode(c.planProvider);
    auto plan = g.ExecuteAndReturnPlan(Context::Background(), "Change the greeting");
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_THAT(sent("plan").back()["messages"][1]["content"].get<std::string>(),
                HasSubstr("Codebase research:\nNo research available"));
  }
  EXPECT_EQ(sent("research").size(), 1u);
  EXPECT_EQ(planFiles().size(), 2u);
}

// A draft failure leaves no draft.md; a plan failure after that leaves draft.md but no
// current_plan.txt, which is written only after the plan file.
TEST_F(Guided, PlanningFailuresNameTheirStep) {
  GuidedMode g = mode(provider);
  script.add("draft", fakemodel::APIError("draft model down", "", 400));
  auto r = g.ExecuteAndReturnPlan(Context::Background(), "t");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to create draft: "));
  EXPECT_FALSE(files::Exists(home.path("plans/draft.md")));

  // Clears the queues; otherwise the failing draft reply, last in its queue, would answer again.
  script.byRole.clear();
  script.add("draft", fakemodel::ChatText(kDraft));
  script.add("plan", fakemodel::APIError("plan model down", "", 400));
  r = g.ExecuteAndReturnPlan(Context::Background(), "t");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to create plan: "));
  EXPECT_TRUE(files::Exists(home.path("plans/draft.md")));
  EXPECT_FALSE(files::Exists(home.path("current_plan.txt")));
}

// A scripted editor reply holding one write_file tool call.
fakemodel::Reply write(const std::string& id, const std::string& path, std::string_view content) {
  return fakemodel::ChatToolCalls({{id, "write_file", {{"path", path}, {"content", content}}}});
}

// The editor first tries a file the plan does not name; validation refuses it and says so in the
// next request, then the write to main.go goes through. Three editor requests use up its three
// replies, and the reviewer, on m-query, is told main.go was modified.
TEST_F(Guided, EditorMayWriteOnlyThePlansFiles) {
  script.add("editor", write("w1", "other.go", "package main\n"));
  script.add("editor", write("w2", "main.go", kGreetingMain));
  script.add("editor", fakemodel::ChatText("Changed the greeting."));
  script.add("reviewer", fakemodel::ChatText("Result: SUCCESS"));
  GuidedMode g = mode(orchestrator());
  auto r = g.Implement(Context::Background(), kGuidedPlan);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_FALSE(files::Exists(project + "/other.go"));
  EXPECT_EQ(*files::ReadFile(project + "/main.go"), kGreetingMain);
  auto editor = sent("editor");
  ASSERT_EQ(editor.size(), 3u);
  EXPECT_EQ(editor[0]["model"], "m-edit");
  EXPECT_THAT(editor[0]["messages"][1]["content"].get<std::string>(),
              HasSubstr("Implement EXACTLY what this plan says - NOTHING MORE:\n\n---\n" + std::string(kGuidedPlan)));
  EXPECT_THAT(editor[1]["messages"].back()["content"].get<std::string>(),
              HasSubstr("File 'other.go' is not in the allowed list. Plan mentions: [main.go]"));
  auto reviews = sent("reviewer");
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0]["model"], "m-query");
  EXPECT_THAT(reviews[0]["messages"][1]["content"].get<std::string>(),
              HasSubstr("Files that were modified: [main.go]"));
  const auto events = eventLines();
  EXPECT_EQ(events.back(), "message: Implementation validated successfully.");
  EXPECT_THAT(events, ::testing::Contains("status: Editor: Executing write_file..."));
  EXPECT_THAT(events, ::testing::Contains("status: Reviewer: Analyzing changes..."));
}

// The editor changes nothing, so ModifiedFiles is empty; the first verdict fails, and the second
// run carries the prompt plus the feedback, three messages against two.
TEST_F(Guided, FailedReviewIsRetriedWithItsIssues) {
  script.add("editor", fakemodel::ChatText("Nothing to change."));
  script.add("reviewer", fakemodel::ChatText("FAIL: main.go:3 still returns \"hello\""));
  script.add("reviewer", fakemodel::ChatText("Result: SUCCESS"));
  GuidedMode g = mode(provider);
  auto r = g.Implement(Context::Background(), kGuidedPlan);
  ASSERT_TRUE(r) << r.error().message();

  auto runs = editorRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["messages"].size(), 2u);
  ASSERT_EQ(runs[1]["messages"].size(), 3u);
  EXPECT_EQ(runs[1]["messages"][2]["content"],
            "VALIDATION FAILED. Issues found:\n- FAIL: main.go:3 still returns \"hello\"\n\n"
            "Fix these issues and try again.");
  // Nothing was changed, so the reviewer is pointed at the plan's files.
  EXPECT_THAT(sent("reviewer")[0]["messages"][1]["content"].get<std::string>(),
              HasSubstr("Files that were modified: [main.go]"));
  EXPECT_THAT(eventLines(), ::testing::Contains("message: Validation failed. Retrying... (attempt 2/10)"));
}

// The plan names no file with a known extension, so the editor runs unrestricted and the reviewer
// gets no list; the lone FAIL verdict repeats until all ten attempts are used.
TEST_F(Guided, GivesUpAfterTenRejectedAttempts) {
  script.add("editor", fakemodel::ChatText("Nothing to change."));
  script.add("reviewer", fakemodel::ChatText("FAIL: main.go is unchanged"));
  GuidedMode g = mode(provider);
  auto r = g.Implement(Context::Background(), "Change the greeting; no file named.");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "review failed: [FAIL: main.go is unchanged]");
  EXPECT_EQ(editorRuns().size(), 10u);
  auto reviews = sent("reviewer");
  ASSERT_EQ(reviews.size(), 10u);
  // No file in the plan and none changed: the reviewer gets no file list.
  EXPECT_THAT(reviews[0]["messages"][1]["content"].get<std::string>(), Not(HasSubstr("Files that were modified")));
  const auto events = eventLines();
  ASSERT_GE(events.size(), 2u);
  // The last two events are the give-up message and the single issue; the retry message stops at
  // 10/10.
  EXPECT_EQ(events[events.size() - 2], "message: Implementation completed but review failed after max retries.");
  EXPECT_EQ(events.back(), "message:   - FAIL: main.go is unchanged");
  EXPECT_THAT(events, ::testing::Contains("message: Validation failed. Retrying... (attempt 10/10)"));
  EXPECT_THAT(events, Not(::testing::Contains("message: Validation failed. Retrying... (attempt 11/10)")));
}

// The lone read_file reply repeats and a read may not end the run early, so the editor runs out of
// iterations; Implement stops before any review.
TEST_F(Guided, EditorOutOfIterationsEndsTheImplementation) {
  script.add("editor", fakemodel::ChatToolCalls({{"r1", "read_file", {{"path", "main.go"}}}}));
  GuidedMode g = mode(provider);
  auto r = g.Implement(Context::Background(), kGuidedPlan);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "editor reached max iterations without completing task");
  EXPECT_EQ(sent("editor").size(), static_cast<size_t>(agents::kEditorMaxIterations));
  EXPECT_TRUE(sent("reviewer").empty());
}

// An editor model error comes back as it is, without the review-failure wording, and no review is
// requested.
TEST_F(Guided, ModelFailureOfTheEditorIsReturnedUnchanged) {
  script.add("editor", fakemodel::APIError("editor model down", "", 400));
  GuidedMode g = mode(provider);
  auto r = g.Implement(Context::Background(), kGuidedPlan);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("editor model down"));
  EXPECT_THAT(r.error().message(), Not(HasSubstr("review failed")));
  EXPECT_TRUE(sent("reviewer").empty());
}

}  // namespace
}  // namespace tarnvik::modes
