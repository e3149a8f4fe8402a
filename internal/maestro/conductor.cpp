/*
 * Runs one coding task through a planner and then up to kConductorMaxAttempts rounds of editor and
 * reviewer agents. Each role's model comes from the shared selector, and each provider from the
 * setup's backend table. ExecuteTask opens a trace session, hands the work to a TaskRun and closes
 * the session with the outcome. TaskRun keeps a growing conversation: the plan as the first user
 * message, then one fix prompt per failed edit or review, so each retry sees every earlier error.
 * Usage goes to the selector after each agent call, and feedback is recorded only when the task
 * succeeds.
 */
#include "internal/maestro/conductor.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "internal/agents/editor.hpp"
#include "internal/agents/planner.hpp"
#include "internal/agents/reviewer.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/uuid.hpp"
#include "internal/diag/diag.hpp"
#include "internal/feedback/feedback.hpp"
#include "internal/llm/primary.hpp"
#include "internal/maestro/checkpoints.hpp"

namespace tarnvik::maestro {
namespace {

constexpr std::string_view kTag = "MAESTRO";

using Clock = std::chrono::steady_clock;

// Progress goes out at once, a user watching it while the model works; it
// carries model-written text (plans, replies, issues).
void say(std::ostream& out, std::string_view text) { out << base::Printable(text) << std::flush; }

// Uses the steady clock, so a change to the wall clock cannot distort a duration.
int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Items are joined by single newlines with no trailing one; an empty list gives an empty string.
std::string joinLines(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

// Whether the text right after a "files to ..." heading declares no files:
// an optional colon, blanks and line breaks (and Markdown list or emphasis
// marks), then "none".
bool followedByNone(std::string_view rest) {
  // For ":\n- none" the loop skips ':', '\n', '-' and ' ', then stops at 'n', so the rest starts
  // with none. The caller lowercases first, so "None" matches too.
  size_t i = 0;
  while (i < rest.size() && std::string_view(" \t\r\n:*-#_").find(rest[i]) != std::string_view::npos) ++i;
  return rest.substr(i).starts_with("none");
}

}  // namespace

// A null setup is replaced by a default one, so createProvider can always read a backend table.
// cwd is moved only after the checkpoint system has been built from it, and nothing is created on
// disk here.
Conductor NewConductor(std::shared_ptr<config::ModelSelector> selector, std::shared_ptr<const config::Setup> setup,
                       std::string cwd, std::string language, std::ostream& out) {
  Conductor c;
  c.out = &out;
  c.selector = std::move(selector);
  c.setup = setup ? std::move(setup) : std::make_shared<const config::Setup>();
  auto checkpoints = std::make_shared<CheckpointSystem>(NewCheckpointSystem(cwd));
  c.Recovery = std::make_shared<RecoveryStrategy>(NewRecoveryStrategy(std::move(checkpoints)));
  c.cwd = std::move(cwd);
  c.language = std::move(language);
  c.Tracer = std::shared_ptr<observability::Tracer>(observability::NewTracer());
  return c;
}

// A task is a query only when the editor changed no files and the plan declares none. Every "files
// to modify" or "files to create" heading must have "no " before it or "none" after it. For
// example, "Files to modify: none" gives true, "Files to modify: a.go" gives false, and a plan
// with no such heading gives false.
bool isQueryTask(std::string_view plan, const std::vector<std::string>& modified_files) {
  if (!modified_files.empty()) return false;
  const std::string text = base::ToLower(plan);
  bool declared_none = false;
  for (std::string_view heading : {"files to modify", "files to create"}) {
    // Searching on from at+1 finds every occurrence, including headings in later sections.
    for (size_t at = text.find(heading); at != std::string::npos; at = text.find(heading, at + 1)) {
      // The at >= 3 check keeps the substring in range, so a heading at the very start is never
      // read as negated.
      const bool negated = at >= 3 && std::string_view(text).substr(at - 3, 3) == "no ";
      if (negated || followedByNone(std::string_view(text).substr(at + heading.size()))) {
        declared_none = true;
        continue;
      }
      // A heading that lists files: the plan means to change them.
      return false;
    }
  }
  return declared_none;
}

std::string formatExecutionError(const Error& err) {
  // Fix prompt sent to the editor when its run returned an error; it carries the error text and
  // general instructions.
  return "EXECUTION FAILED\n\nError: " + err.message() +
         "\n\nINSTRUCTIONS:\n"
         "1. Read the error message carefully\n"
         "2. Identify what went wrong\n"
         "3. Fix the specific issue mentioned\n"
         "4. Try again\n"
         "\nBe precise and fix only what is broken.";
}

std::string formatValidationError(const Error& err) {
  // Fix prompt used when the reviewer itself errored, as opposed to reporting issues in the code.
  return "VALIDATION SYSTEM ERROR\n\nError: " + err.message() +
         "\n\nINSTRUCTIONS:\n"
         "The review process itself failed. This might mean:\n"
         "- A required tool is not available\n"
         "- Syntax errors prevent running build/test commands\n"
         "- File read errors\n"
         "\nPlease make sure the code is syntactically correct and try again.";
}

// Issues are numbered from 1. Any issue mentioning "found packages" adds a critical line about
// package names ahead of the general checklist.
std::string formatValidationIssues(const std::vector<std::string>& issues) {
  std::string out = "VALIDATION FAILED\n\nThe following issues were found:\n";
  bool package_mismatch = false;
  for (size_t i = 0; i < issues.size(); ++i) {
    out += Sprintf("%d. %s\n", i + 1, issues[i]);
    if (issues[i].find("found packages") != std::string::npos) package_mismatch = true;
  }
  out += "\nINSTRUCTIONS:\n1. Fix each issue listed above\n2. Pay special attention to:\n";
  if (package_mismatch)
    out +=
        "   - **CRITICAL**: Package names do not match. Read ALL .go files in the directory to learn the "
        "correct package name, then fix only the files with the wrong package name\n";
  out += "   - Correct package names (all .go files in one directory must have the same package)\n";
  out += "   - Missing imports\n";
  out += "   - Compilation errors\n";
  out += "3. Do NOT change what's already correct\n";
  out += "4. Only fix the specific problems mentioned\n";
  return out;
}

// An unknown backend name falls back to the setup's default backend. If that is also missing, the
// provider gets an empty BackendConfig under the default's name.
std::shared_ptr<llm::Provider> Conductor::createProvider(std::string_view backend) const {
  std::string name(backend);
  config::BackendConfig entry;
  if (auto it = setup->backend.find(name); it != setup->backend.end()) {
    entry = it->second;
  } else {
    name = setup->defaults.backend;
    if (auto d = setup->backend.find(name); d != setup->backend.end()) entry = d->second;
  }
  return llm::NewPrimaryProvider(name, entry);
}

void Conductor::recordFeedback(std::string_view backend, std::string_view model, std::string_view agent,
                               std::string_view task, bool success) const {
  feedback::Event e;
  e.sentiment = success ? "good" : "bad";
  e.backend = backend;
  e.model = model;
  e.agent = agent;
  e.task = task;
  e.context = "language=" + language;
  // A failure to record is only logged, so feedback never fails a task.
  if (auto r = feedback::Record(std::move(e)); !r) diag::Debugf("WARN", "Failed to record feedback: %v", r.error());
}

namespace {

// What an attempt's step leaves to do next.
enum class Next { kReview, kRetry, kDone };

// How a failed edit or review is traced, reported and retried.
struct Failure {
  // node names the trace node for metrics, phrase prefixes the final error, warning heads the
  // console message, choice is the recorded recovery decision, and after ends its reasoning text.
  std::string_view node, phrase, warning, choice, after;
};
// The members view string literals, so these values stay valid for every TaskRun.
constexpr Failure kEditFailure{"EditorAgent", "execution failed", "Execution error", "retry_with_error_fix", "error"};
constexpr Failure kReviewFailure{"ReviewerAgent", "review failed", "Validation error", "retry_with_validation_fix",
                                 "validation error"};

// One task's way from plan through up to kConductorMaxAttempts rounds of
// edit and review, with the progress, usage and trace it leaves.
class TaskRun {
 public:
  // Holds references to the conductor and context and views of the task and complexity. The
  // TaskRun must not outlive the ExecuteTask call that creates it.
  TaskRun(const Conductor& c, Context& ctx, std::string_view task, std::string_view complexity)
      : c_(c), ctx_(ctx), task_(task), complexity_(complexity) {}

  // Each attempt edits, and reviews only when edit returns kReview. An error ends the run at once,
  // kDone stops the loop, and kRetry moves on with the fix prompt already appended. On the last
  // attempt both steps return only kDone or an error, so report runs only after a finished
  // attempt.
  Result<void> Run() {
    if (auto r = makePlan(); !r) return r;
    // The plan opens the conversation; fix prompts are appended after it and never removed.
    conversation_ = {llm::UserMessage(plan_)};
    diag::Debugf(kTag, "maxAttempts = %d", kConductorMaxAttempts);
    for (int n = 1; n <= kConductorMaxAttempts; ++n) {
      if (n > 1) say(*c_.out, Sprintf("Retrying (attempt %d/%d)...\n", n, kConductorMaxAttempts));
      auto next = edit(n);
      if (next && *next == Next::kReview) next = review(n);
      if (!next) return Fail(next.error());
      if (*next == Next::kDone) break;
    }
    report();
    return Ok();
  }

 private:
  Result<void> makePlan() {
    // Only this step checks the selector for null. edit and review use it unchecked, and Run
    // reaches them only after this check has passed.
    if (!c_.selector)
      return Failf("failed to select planner model: %w",
                   c_.selector_error ? c_.selector_error : Error("no model selector available"));
    auto planner = c_.selector->SelectModel("plan", c_.language, complexity_);
    if (!planner) return Failf("failed to select planner model: %w", planner.error());
    diag::Debugf(kTag, "Planner: %s/%s", planner->backend, planner->model);
    if (c_.Tracer) {
      observability::Decision d;
      d.Type = "model_selection";
      d.Chosen = planner->backend + "/" + planner->model;
      d.Attribution = {{"language", 1}};
      d.Reasoning = "Selected based on language and complexity";
      (void)c_.Tracer->RecordDecision("ModelSelector", d);
    }

    say(*c_.out, "Creating plan...\n");
    started_ = Clock::now();
    auto plan = agents::NewPlanner(c_.createProvider(planner->backend), planner->model).CreatePlan(ctx_, task_, "");
    // Usage is recorded before the failure check, so a failed planning call still counts against
    // the model. A default Error stands for success.
    recordUsage(*planner, plan ? Error() : plan.error());
    if (!plan) return Failf("planning failed: %w", plan.error());
    metrics("PlannerAgent", millisSince(started_));
    plan_ = std::move(*plan);
    return Ok();
  }

  Result<Next> edit(int n) {
    diag::Debugf(kTag, "About to select editor model for lang=%s complexity=%s", c_.language, complexity_);
    auto model = c_.selector->SelectModel("edit", c_.language, complexity_);
    if (!model) {
      diag::Debugf(kTag, "SelectModel failed: %v", model.error());
      return Failf("failed to select editor model: %w", model.error());
    }
    // Stored because report names the model that made the last edit.
    editModel_ = *model;
    if (n == 1) diag::Debugf(kTag, "Editor: %s/%s", editModel_.backend, editModel_.model);

    say(*c_.out, "Executing changes...\n");
    started_ = Clock::now();
    agents::EditorAgent editor = agents::NewEditor(c_.createProvider(editModel_.backend), c_.cwd, editModel_.model);
    // A plan is carried out, not answered: a read must never stand in for
    // the edits the plan asks for.
    editor.SetAllowEarlyReturn(false);
    // A fresh editor receives the whole conversation so far on each attempt.
    auto result = editor.Execute(ctx_, conversation_);
    recordUsage(editModel_, result ? Error() : result.error());
    if (!result) return retryOrFail(n, kEditFailure, result.error(), formatExecutionError(result.error()));
    metrics("EditorAgent", millisSince(started_));
    edited_ = std::move(*result);
    // When the plan declares no files and the edit changed none, review is skipped: the task ends
    // here with reviewed_ still false.
    return isQueryTask(plan_, edited_.ModifiedFiles) ? Next::kDone : Next::kReview;
  }

  Result<Next> review(int n) {
    auto model = c_.selector->SelectModel("review", c_.language, complexity_);
    if (!model) return Failf("failed to select reviewer model: %w", model.error());
    reviewModel_ = *model;
    if (n == 1) diag::Debugf(kTag, "Reviewer: %s/%s", reviewModel_.backend, reviewModel_.model);

    say(*c_.out, "Validating...\n");
    started_ = Clock::now();
    // The reviewer gets the plan and the latest edit's modified files, not the conversation.
    auto verdict = agents::NewReviewer(c_.createProvider(reviewModel_.backend), c_.cwd, reviewModel_.model)
                       .Review(ctx_, plan_, edited_.ModifiedFiles);
    recordUsage(reviewModel_, verdict ? Error() : verdict.error());
    if (!verdict) return retryOrFail(n, kReviewFailure, verdict.error(), formatValidationError(verdict.error()));
    if (verdict->Success) {
      metrics("ReviewerAgent", millisSince(started_));
      reviewed_ = true;
      return Next::kDone;
    }
    const auto& issues = verdict->Issues;
    // Issues found on the last attempt end the task, with the issues in the error, instead of
    // sending another prompt.
    if (n == kConductorMaxAttempts) {
      metrics("ReviewerAgent", millisSince(started_), Sprintf("Validation failed with %d issues", issues.size()));
      return Failf("review failed after %d attempts: %v", kConductorMaxAttempts, issues);
    }
    say(*c_.out, Sprintf("[WARNING] Validation failed:\n%s\n", joinLines(issues)));
    std::string fix = formatValidationIssues(issues);
    // attempt and error_count are passed as doubles because the attribution map holds doubles.
    decision("retry_with_issues_fix", {{"attempt", n}, {"error_count", static_cast<double>(issues.size())}},
             Sprintf("Retrying attempt %d/%d after %d validation issues", n, kConductorMaxAttempts, issues.size()));
    conversation_.push_back(llm::UserMessage(std::move(fix)));
    return Next::kRetry;
  }

  // A failed edit or review ends the task on the last attempt; before that
  // the error goes back to the editor as a fix prompt.
  Result<Next> retryOrFail(int n, const Failure& f, const Error& err, std::string fix) {
    // Metrics for the failing node are recorded only when giving up; earlier failures are traced
    // as decisions.
    if (n == kConductorMaxAttempts) {
      metrics(f.node, millisSince(started_), err.message());
      return Failf("%s: %w", f.phrase, err);
    }
    say(*c_.out, Sprintf("[WARNING] %s: %v\n", f.warning, err));
    decision(std::string(f.choice), {{"error_type", 1}, {"attempt", n}},
             Sprintf("Retrying attempt %d/%d after %s", n, kConductorMaxAttempts, f.after));
    conversation_.push_back(llm::UserMessage(std::move(fix)));
    return Next::kRetry;
  }

  void report() const {
    // The reviewer is credited only when a review passed, so a query task that skipped review
    // credits only the editor.
    c_.recordFeedback(editModel_.backend, editModel_.model, "editor", task_, true);
    if (reviewed_) c_.recordFeedback(reviewModel_.backend, reviewModel_.model, "reviewer", task_, true);
    say(*c_.out, "\n[OK] Task complete!\n");
    say(*c_.out, Sprintf("   Modified: %d files\n", edited_.ModifiedFiles.size()));
    if (!edited_.Text.empty()) say(*c_.out, Sprintf("   %s\n", edited_.Text));
  }

  void recordUsage(const config::SelectedModel& m, const Error& err) const {
    // Tells the selector, for each agent call, whether it succeeded, or gives the error text.
    c_.selector->RecordUsage(m.backend, m.model, !err, err ? err.message() : std::string());
  }

  void metrics(std::string_view node, int64_t ms, std::string error_text = {}) const {
    // Trace calls are skipped when there is no Tracer, and their results are ignored.
    if (!c_.Tracer) return;
    observability::Metrics m;
    m.DurationMs = ms;
    m.ErrorMessage = std::move(error_text);
    (void)c_.Tracer->RecordMetrics(node, m);
  }

  void decision(std::string chosen, std::map<std::string, double> attribution, std::string reasoning) const {
    if (!c_.Tracer) return;
    observability::Decision d;
    d.Type = "recovery_strategy";
    d.Chosen = std::move(chosen);
    d.Alternatives = {"skip", "abort"};
    d.Attribution = std::move(attribution);
    d.Reasoning = std::move(reasoning);
    (void)c_.Tracer->RecordDecision("RecoverySystem", d);
  }

  const Conductor& c_;
  Context& ctx_;
  std::string_view task_, complexity_;
  std::string plan_;
  std::vector<llm::ChatMessage> conversation_;
  // Reset before each agent call and read by metrics after it.
  Clock::time_point started_;
  config::SelectedModel editModel_, reviewModel_;
  // The latest successful edit, read by review and report.
  agents::EditResult edited_;
  bool reviewed_ = false;
};

}  // namespace

Result<void> Conductor::ExecuteTask(Context& ctx, std::string_view task, std::string_view complexity) {
  diag::Debugf(kTag, "ExecuteTask called: task=%s complexity=%s lang=%s", task, complexity, language);
  // Each call gets a fresh UUID as its trace session key.
  const std::string sessionID = base::NewUUIDv4();
  if (Tracer) (void)Tracer->Begin(sessionID, task);
  Result<void> r = TaskRun(*this, ctx, task, complexity).Run();
  // The session is closed with the outcome on every path, including failed planning.
  if (Tracer) (void)Tracer->End(r.has_value());
  return r;
}

}  // namespace tarnvik::maestro
