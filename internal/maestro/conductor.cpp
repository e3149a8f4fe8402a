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
#include "internal/base/uuid.hpp"
#include "internal/diag/diag.hpp"
#include "internal/feedback/feedback.hpp"
#include "internal/llm/primary.hpp"
#include "internal/maestro/checkpoints.hpp"

namespace tarnvik::maestro {
namespace {

constexpr std::string_view kTag = "MAESTRO";

using Clock = std::chrono::steady_clock;

// Progress goes out at once: a user watches it while the model works.
void say(std::ostream& out, std::string_view text) { out << text << std::flush; }

int64_t millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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
  size_t i = 0;
  while (i < rest.size() && std::string_view(" \t\r\n:*-#_").find(rest[i]) != std::string_view::npos) ++i;
  return rest.substr(i).starts_with("none");
}

}  // namespace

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

bool isQueryTask(std::string_view plan, const std::vector<std::string>& modified_files) {
  if (!modified_files.empty()) return false;
  const std::string text = base::ToLower(plan);
  bool declared_none = false;
  for (std::string_view heading : {"files to modify", "files to create"}) {
    for (size_t at = text.find(heading); at != std::string::npos; at = text.find(heading, at + 1)) {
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
  return "EXECUTION FAILED\n\nError: " + err.message() +
         "\n\nINSTRUCTIONS:\n"
         "1. Read the error message carefully\n"
         "2. Identify what went wrong\n"
         "3. Fix the specific issue mentioned\n"
         "4. Try again\n"
         "\nBe precise and fix only what is broken.";
}

std::string formatValidationError(const Error& err) {
  return "VALIDATION SYSTEM ERROR\n\nError: " + err.message() +
         "\n\nINSTRUCTIONS:\n"
         "The review process itself failed. This might mean:\n"
         "- A required tool is not available\n"
         "- Syntax errors prevent running build/test commands\n"
         "- File read errors\n"
         "\nPlease make sure the code is syntactically correct and try again.";
}

std::string formatValidationIssues(const std::vector<std::string>& issues) {
  std::string out = "VALIDATION FAILED\n\nThe following issues were found:\n";
  bool package_mismatch = false;
  for (size_t i = 0; i < issues.size(); ++i) {
    out += Sprintf("%d. %s\n", i + 1, issues[i]);
    if (issues[i].find("found packages") != std::string::npos) package_mismatch = true;
  }
  out += "\nINSTRUCTIONS:\n1. Fix each issue listed above\n2. Pay special attention to:\n";
  if (package_mismatch)
    out += "   - **CRITICAL**: Package names do not match. Read ALL .go files in the directory to learn the "
           "correct package name, then fix only the files with the wrong package name\n";
  out += "   - Correct package names (all .go files in one directory must have the same package)\n";
  out += "   - Missing imports\n";
  out += "   - Compilation errors\n";
  out += "3. Do NOT change what's already correct\n";
  out += "4. Only fix the specific problems mentioned\n";
  return out;
}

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
  if (auto r = feedback::Record(std::move(e)); !r) diag::Debugf("WARN", "Failed to record feedback: %v", r.error());
}

Result<void> Conductor::ExecuteTask(Context& ctx, std::string_view task, std::string_view complexity) {
  diag::Debugf(kTag, "ExecuteTask called: task=%s complexity=%s lang=%s", task, complexity, language);
  const std::string sessionID = base::NewUUIDv4();
  if (Tracer) (void)Tracer->Begin(sessionID, task);
  auto finish = [&](Result<void> r) -> Result<void> {
    if (Tracer) (void)Tracer->End(r.has_value());
    return r;
  };
  auto metrics = [&](std::string_view node, int64_t ms, std::string error_text = {}) {
    if (!Tracer) return;
    observability::Metrics m;
    m.DurationMs = ms;
    m.ErrorMessage = std::move(error_text);
    (void)Tracer->RecordMetrics(node, m);
  };
  auto decision = [&](std::string chosen, std::map<std::string, double> attribution, std::string reasoning) {
    if (!Tracer) return;
    observability::Decision d;
    d.Type = "recovery_strategy";
    d.Chosen = std::move(chosen);
    d.Alternatives = {"skip", "abort"};
    d.Attribution = std::move(attribution);
    d.Reasoning = std::move(reasoning);
    (void)Tracer->RecordDecision("RecoverySystem", d);
  };
  auto recordUsage = [&](const config::SelectedModel& m, const Error& err) {
    selector->RecordUsage(m.backend, m.model, !err, err ? err.message() : std::string());
  };

  if (!selector) return finish(Failf("failed to select planner model: %w", Error("no model selector available")));
  auto planner = selector->SelectModel("plan", language, complexity);
  if (!planner) return finish(Failf("failed to select planner model: %w", planner.error()));
  diag::Debugf(kTag, "Planner: %s/%s", planner->backend, planner->model);
  if (Tracer) {
    observability::Decision d;
    d.Type = "model_selection";
    d.Chosen = planner->backend + "/" + planner->model;
    d.Attribution = {{"language", 1}};
    d.Reasoning = "Selected based on language and complexity";
    (void)Tracer->RecordDecision("ModelSelector", d);
  }

  say(*out, "Creating plan...\n");
  auto started = Clock::now();
  auto plan = agents::NewPlanner(createProvider(planner->backend), planner->model).CreatePlan(ctx, task, "");
  recordUsage(*planner, plan ? Error() : plan.error());
  if (!plan) return finish(Failf("planning failed: %w", plan.error()));
  metrics("PlannerAgent", millisSince(started));

  std::vector<llm::ChatMessage> conversation{llm::UserMessage(*plan)};
  diag::Debugf(kTag, "maxAttempts = %d", kConductorMaxAttempts);

  // A failed edit or review ends the task on the last attempt; before that
  // the error goes back to the editor as a fix prompt. Nothing returned
  // means: try again.
  struct Failure {
    std::string_view node, phrase, warning, choice, after;
  };
  const Failure editFailure{"EditorAgent", "execution failed", "Execution error", "retry_with_error_fix", "error"};
  const Failure reviewFailure{"ReviewerAgent", "review failed", "Validation error", "retry_with_validation_fix",
                              "validation error"};
  auto retryOrFail = [&](int n, const Failure& f, const Error& err, std::string fix) -> std::optional<Result<void>> {
    if (n == kConductorMaxAttempts) {
      metrics(f.node, millisSince(started), err.message());
      return finish(Failf("%s: %w", f.phrase, err));
    }
    say(*out, Sprintf("[WARNING] %s: %v\n", f.warning, err));
    decision(std::string(f.choice), {{"error_type", 1}, {"attempt", n}},
             Sprintf("Retrying attempt %d/%d after %s", n, kConductorMaxAttempts, f.after));
    conversation.push_back(llm::UserMessage(std::move(fix)));
    return std::nullopt;
  };

  config::SelectedModel editModel, reviewModel;
  agents::EditResult edited;
  bool reviewed = false;
  for (int n = 1; n <= kConductorMaxAttempts; ++n) {
    if (n > 1) say(*out, Sprintf("Retrying (attempt %d/%d)...\n", n, kConductorMaxAttempts));
    diag::Debugf(kTag, "About to select editor model for lang=%s complexity=%s", language, complexity);
    auto edit = selector->SelectModel("edit", language, complexity);
    if (!edit) {
      diag::Debugf(kTag, "SelectModel failed: %v", edit.error());
      return finish(Failf("failed to select editor model: %w", edit.error()));
    }
    editModel = *edit;
    if (n == 1) diag::Debugf(kTag, "Editor: %s/%s", editModel.backend, editModel.model);

    say(*out, "Executing changes...\n");
    started = Clock::now();
    agents::EditorAgent editor = agents::NewEditor(createProvider(editModel.backend), cwd, editModel.model);
    // A plan is carried out, not answered: a read must never stand in for
    // the edits the plan asks for.
    editor.SetAllowEarlyReturn(false);
    auto result = editor.Execute(ctx, conversation);
    recordUsage(editModel, result ? Error() : result.error());
    if (!result) {
      if (auto end = retryOrFail(n, editFailure, result.error(), formatExecutionError(result.error()))) return *end;
      continue;
    }
    metrics("EditorAgent", millisSince(started));
    edited = std::move(*result);
    if (isQueryTask(*plan, edited.ModifiedFiles)) break;

    auto review = selector->SelectModel("review", language, complexity);
    if (!review) return finish(Failf("failed to select reviewer model: %w", review.error()));
    reviewModel = *review;
    if (n == 1) diag::Debugf(kTag, "Reviewer: %s/%s", reviewModel.backend, reviewModel.model);

    say(*out, "Validating...\n");
    started = Clock::now();
    auto verdict = agents::NewReviewer(createProvider(reviewModel.backend), cwd, reviewModel.model)
                       .Review(ctx, *plan, edited.ModifiedFiles);
    recordUsage(reviewModel, verdict ? Error() : verdict.error());
    if (!verdict) {
      if (auto end = retryOrFail(n, reviewFailure, verdict.error(), formatValidationError(verdict.error())))
        return *end;
      continue;
    }
    if (verdict->Success) {
      metrics("ReviewerAgent", millisSince(started));
      reviewed = true;
      break;
    }
    const auto& issues = verdict->Issues;
    if (n == kConductorMaxAttempts) {
      metrics("ReviewerAgent", millisSince(started), Sprintf("Validation failed with %d issues", issues.size()));
      return finish(Failf("review failed after %d attempts: %v", kConductorMaxAttempts, issues));
    }
    say(*out, Sprintf("[WARNING] Validation failed:\n%s\n", joinLines(issues)));
    std::string fix = formatValidationIssues(issues);
    decision("retry_with_issues_fix", {{"attempt", n}, {"error_count", static_cast<double>(issues.size())}},
             Sprintf("Retrying attempt %d/%d after %d validation issues", n, kConductorMaxAttempts, issues.size()));
    conversation.push_back(llm::UserMessage(std::move(fix)));
  }

  recordFeedback(editModel.backend, editModel.model, "editor", task, true);
  if (reviewed) recordFeedback(reviewModel.backend, reviewModel.model, "reviewer", task, true);
  say(*out, "\n[OK] Task complete!\n");
  say(*out, Sprintf("   Modified: %d files\n", edited.ModifiedFiles.size()));
  if (!edited.Text.empty()) say(*out, Sprintf("   %s\n", edited.Text));
  return finish(Ok());
}

}  // namespace tarnvik::maestro
