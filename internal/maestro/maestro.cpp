/*
 * Runs a parsed plan step by step. Each step sends a conversation to the editor agent and checks
 * the result with verifiers chosen from the changed files. On a failed check, a recovery prompt is
 * appended to that step's history for the next attempt. A verified step is saved as a checkpoint
 * under its index, with the files the editor reported resolved inside the project. ResumeExecution
 * reads those checkpoints back, keeps the ones matching this plan or naming none, and restarts
 * runFrom at the lowest index without one while skipping the rest. Budget limits from the loaded
 * setup are checked once before any step, and the optional tracer brackets the run with Begin and
 * End.
 */
#include "internal/maestro/maestro.hpp"

#include <chrono>
#include <optional>
#include <set>

#include "internal/agents/editor.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/uuid.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"
#include "internal/tools/toolpath.hpp"

namespace tarnvik::maestro {
namespace {

// Wraps text in an ANSI SGR escape and a reset, so colored(kRed, "x") yields "\x1b[31mx\x1b[0m";
// event text, as the tests compare it, includes these bytes.
std::string colored(std::string_view code, std::string_view text) {
  return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}
// Standard ANSI foreground color codes passed to colored.
constexpr std::string_view kCyan = "36", kBlue = "34", kRed = "31", kYellow = "33", kGreen = "32";

// Whole milliseconds elapsed since start on the monotonic clock, truncated, used for tracer
// durations.
int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The step number of a checkpoint name "ckpt_<step>_<seconds>".
Result<int> checkpointStep(std::string_view name) {
  // For "ckpt_10_1", rest is "10_1": the digits end at index 2, where the required underscore
  // sits, and stoi("10") gives 10. The part after that underscore is never examined.
  if (!name.starts_with("ckpt_")) return Fail(Error("input does not match format"));
  std::string_view rest = name.substr(5);
  size_t i = 0;
  // One leading sign is accepted, so "ckpt_-3_1" parses as -3; ResumeExecution's search for the
  // first undone index starts at 0 and so never reaches a negative step.
  if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) ++i;
  const size_t digits = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  // A lone sign or no digits at all fails here rather than inside stoi.
  if (i == digits) return Fail(Error("expected integer"));
  if (i >= rest.size() || rest[i] != '_') return Fail(Error("input does not match format"));
  // stoi throws std::out_of_range for a digit run beyond int, which is turned into an error result
  // instead of escaping.
  try {
    return std::stoi(std::string(rest.substr(0, i)));
  } catch (const std::exception&) {
    return Fail(Error("value out of range"));
  }
}

// The files a step changed, as the tools wrote them: a model-named path is
// resolved inside the project the way the tool resolved it (an absolute
// path counts from the project), so a checkpoint never copies a file from
// outside. Paths the tools would refuse are left out.
std::vector<std::string> containedPaths(const std::string& cwd, const std::vector<std::string>& given) {
  // When the process already runs in the project, the checkpoint gets project-relative paths;
  // otherwise it gets the resolved real paths, so a relative path is not opened against another
  // directory.
  const bool here = files::CurrentDir() == cwd;
  std::vector<std::string> out;
  for (const std::string& path : given) {
    auto resolved = tools::toolPath(cwd, path);
    // Paths toolPath rejects, and those whose project-relative form is empty, are skipped instead
    // of failing the save.
    if (!resolved || resolved->rel.empty()) continue;
    out.push_back(here ? resolved->rel : resolved->real);
  }
  return out;
}

}  // namespace

// For title "Adder" and content "Write add.go\n" this gives "Implement this step:\n\n#
// Adder\n\nWrite add.go\n", the message sent whenever a step's history is empty.
std::string stepPrompt(std::string_view title, std::string_view content) {
  return Sprintf("Implement this step:\n\n# %s\n\n%s", title, content);
}

Maestro NewMaestro(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model) {
  Maestro m;
  m.Provider = std::move(provider);
  // The checkpoint system is built from cwd before cwd is moved into CWD, and before Recovery,
  // which receives the same shared checkpoint system.
  m.Checkpoints = std::make_shared<CheckpointSystem>(NewCheckpointSystem(cwd));
  m.Recovery = std::make_shared<RecoveryStrategy>(NewRecoveryStrategy(m.Checkpoints));
  m.CWD = std::move(cwd);
  m.Model = std::move(model);
  m.MaxRetries = 3;
  m.Events = std::make_shared<events::Emitter>(events::NewEmitter(events::StderrWriter()));
  m.Tracer = observability::NewTracer();
  m.UsageTracker = std::make_shared<telemetry::UsageTracker>();
  return m;
}

// A full run starts at index 0 with no step marked done.
Result<void> Maestro::ExecutePlan(Context& ctx, std::string_view plan) { return runFrom(ctx, plan, 0); }

Result<void> Maestro::ResumeExecution(Context& ctx, std::string_view plan) {
  // total counts flattened steps: each sub-step counts once and a phase with sub-steps does not
  // count itself.
  const size_t total = ParsePlan(plan).size();
  auto listed = Checkpoints->List();
  if (!listed || listed->empty()) return Fail(Error("no checkpoints to resume"));
  // Another plan's steps are not this plan's: a checkpoint that names its
  // plan counts only for that plan as it was then.
  const PlanID own = IdentifyPlan(PlanPath, plan);
  std::vector<std::string> names;
  for (const std::string& name : *listed) {
    auto c = Checkpoints->Load(name);
    // A checkpoint that fails to load, or loads without a plan digest, is kept; only one that
    // loads and names another path or digest is dropped.
    if (c && !c->PlanDigest.empty() && (c->Plan != own.Path || c->PlanDigest != own.Digest)) continue;
    names.push_back(name);
  }
  if (names.empty()) return Fail(Error("no checkpoints of this plan to resume"));
  // The steps with a checkpoint are done; the run goes on at the first one
  // without. The highest step number is no guide: a step that failed while
  // later ones passed has no checkpoint, and as text ckpt_9_... sorts after
  // ckpt_10_....
  std::set<int> done;
  // Names that do not parse are ignored as long as at least one other name does.
  for (const std::string& name : names)
    if (auto n = checkpointStep(name)) done.insert(*n);
  if (done.empty()) {
    // With no parsable name, the error of the last kept name is reported: a directory named "junk"
    // gives "failed to parse checkpoint step: input does not match format".
    auto n = checkpointStep(names.back());
    return Fail(Errorf("failed to parse checkpoint step: %w", n.error()));
  }
  // first is the lowest index missing from done: done {0, 2} gives 1, and done {0..10} gives 11.
  int first = 0;
  while (done.contains(first)) ++first;
  // CurrentStepIdx is set even when the check below refuses to run.
  CurrentStepIdx = first;
  if (static_cast<size_t>(first) >= total) return Fail(Error("nothing to resume: all steps completed"));
  return runFrom(ctx, plan, first, done);
}

Result<void> Maestro::runFrom(Context& ctx, std::string_view plan, int first, const std::set<int>& done) {
  // Cleared so a file list from an earlier call does not remain if no step runs.
  ModifiedFiles.clear();
  CurrentStepIdx = first;
  (void)Events->Status(colored(kCyan, "Starting autonomous execution..."));

  config::Loaded setup = config::LoadSetup();
  if (setup.error) return Fail(Errorf("failed to load config: %w", setup.error));
  const config::Defaults& d = setup.setup.defaults;
  // Skipped unless budget mode is on and the monthly budget is positive. With monthly 10, nothing
  // spent and max_cost_per_task 20, remaining is 10, below 20, so a warning is sent and the run
  // goes on; spending at or above the budget ends the call before the tracer begins.
  if (d.budget_mode && d.monthly_budget > 0) {
    const double spent = UsageTracker ? UsageTracker->GetTotalCost() : 0;
    const double remaining = d.monthly_budget - spent;
    if (spent >= d.monthly_budget)
      return Failf("monthly budget exceeded: $%.2f spent, $%.2f budget, -$%.2f remaining", spent, d.monthly_budget,
                   spent - d.monthly_budget);
    if (remaining < d.max_cost_per_task)
      (void)Events->Notify(colored(kYellow, Sprintf("Warning: Budget running low ($%.2f remaining)", remaining)),
                           "warn");
  }

  // The trace begins only after the config and budget checks pass, so an early failure leaves no
  // Begin without an End.
  if (Tracer) (void)Tracer->Begin(base::NewUUIDv4(), plan);
  const std::vector<PlanStep> steps = ParsePlan(plan);
  // Why each failed step failed: its last attempt's cause.
  std::vector<std::string> failures;
  // Counts only steps attempted in this call; skipped steps stay out of the "N of M" ratio.
  size_t ran = 0;
  for (size_t i = static_cast<size_t>(first); i < steps.size(); ++i) {
    const PlanStep& step = steps[i];
    const std::string heading = colored(kBlue, Sprintf("Step %d/%d", i + 1, steps.size())) + ": " + step.FullTitle();
    if (done.contains(static_cast<int>(i))) {
      (void)Events->Status(heading + " (skipped: done in an earlier run)");
      continue;
    }
    ++ran;
    (void)Events->Status(heading);
    // Belongs to one step and grows by one recovery prompt per failed verification; every step
    // starts with it empty.
    std::vector<llm::ChatMessage> history;
    bool passed = false;
    // Remains an empty Error only if the loop never runs (MaxRetries zero or less), which gives
    // "not attempted" below.
    Error cause;
    for (int j = 0; j < MaxRetries && !passed; ++j) {
      if (j > 0) (void)Events->Status(Sprintf("Retry %d/%d", j, MaxRetries));
      CurrentStepIdx = static_cast<int>(i);
      StepOutcome out = executeStepWithHistory(ctx, step.FullTitle(), step.FullContent(), step.SubSteps, history);
      // Each attempt overwrites ModifiedFiles, so the checkpoint and the recovery context see only
      // the latest attempt's files.
      ModifiedFiles = out.ModifiedFiles;
      if (out.Error) {
        (void)Events->Notify(colored(kRed, "Execution failed") + Sprintf(": %v", out.Error), "error");
        // The editor fails only when a model call does.
        cause = Errorf("model request failed: %w", out.Error);
        // An editor failure adds nothing to history, so the next attempt sends the step prompt
        // again.
        continue;
      }
      auto result = verify(ctx);
      if (!result) {
        (void)Events->Notify(colored(kRed, "Verification error") + Sprintf(": %v", result.error()), "error");
        cause = Errorf("verification error: %w", result.error());
        if (Tracer) (void)Tracer->RecordMetrics("Verification", {.ErrorMessage = result.error().message()});
        // A verifier error, as opposed to a reported failure, also uses up an attempt without
        // adding a recovery prompt.
        continue;
      }
      if (result->Success) {
        (void)Events->Status(colored(kGreen, "Verification passed") + ", saving checkpoint...");
        const PlanID planID = IdentifyPlan(PlanPath, plan);
        // A failed save only warns; the step still counts as passed.
        if (auto saved = Checkpoints->Save(static_cast<int>(i), containedPaths(CWD, ModifiedFiles), &planID); !saved)
          (void)Events->Notify(Sprintf("Checkpoint save failed: %v", saved.error()), "warn");
        (void)Events->Complete();
        passed = true;
        // passed ends the loop at its condition.
        continue;
      }
      (void)Events->Notify(colored(kYellow, "Verification failed") + Sprintf(": %s", result->Output), "warn");
      RecoveryContext rc{
          ClassifyError(result->Output), result->Output, ModifiedFiles, static_cast<int>(i), j, MaxRetries};
      (void)Events->Status(Sprintf("Error type: %s, attempting recovery...", rc.Type));
      // The targeted prompt from AdvancedRecovery is preferred over the generic one. Either
      // becomes the next user message, and since history is now non-empty the next attempt sends
      // only the accumulated prompts, not the step prompt.
      std::optional<std::string> pointed = Recovery->AdvancedRecovery(rc);
      std::string prompt = pointed ? std::move(*pointed) : Recovery->GenerateFixPromptWithContext(rc);
      history.push_back(llm::UserMessage(std::move(prompt)));
      const Error failure = Errorf("verification failed: %s", result->Error);
      if (Tracer) (void)Tracer->RecordMetrics("Verification", {.ErrorMessage = failure.message()});
      cause = failure;
    }
    if (!passed)
      failures.push_back(cause ? Sprintf("step %d: %v", i + 1, cause) : Sprintf("step %d: not attempted", i + 1));
  }

  // A step that never passed leaves the plan unfinished: the remaining
  // steps still ran, but the run must not read as a success, and the
  // message says what stopped each step (a service that failed is no
  // failed verification).
  if (!failures.empty()) {
    if (Tracer) (void)Tracer->End(false);
    // Three steps with steps 2 and 3 failing give "2 of 3 steps failed: step 2: ...; step 3: ...",
    // with 1-based step numbers.
    return Failf("%d of %d steps failed: %s", failures.size(), ran, base::Join(failures, "; "));
  }
  (void)Events->Message(colored(kGreen, "Autonomous execution completed successfully!"));
  if (Tracer) (void)Tracer->End(true);
  return Ok();
}

StepOutcome Maestro::runEditor(Context& ctx, const std::vector<llm::ChatMessage>& conversation) {
  // A fresh editor per call, so nothing carries between attempts except the conversation passed
  // in.
  agents::EditorAgent editor = agents::NewEditorWithFileValidation(Provider, CWD, Model, {});
  // A plan step is there to change the project; a read must not stand as
  // its answer.
  editor.SetAllowEarlyReturn(false);
  auto result =
      editor.Execute(ctx, conversation, [this](std::string_view progress) { (void)Events->Status(progress); });
  // On failure the outcome has no text and no files, only the error.
  if (!result) return StepOutcome{"", {}, result.error()};
  return StepOutcome{std::move(result->Text), std::move(result->ModifiedFiles), Error()};
}

StepOutcome Maestro::executeStepWithHistory(Context& ctx, std::string_view title, std::string_view content,
                                            const std::vector<PlanStep>&,
                                            const std::vector<llm::ChatMessage>& history) {
  // A copy, leaving the caller's history untouched; the step prompt is added only when history is
  // empty.
  std::vector<llm::ChatMessage> conversation = history;
  if (conversation.empty()) conversation.push_back(llm::UserMessage(stepPrompt(title, content)));
  const auto start = std::chrono::steady_clock::now();
  StepOutcome out = runEditor(ctx, conversation);
  if (Tracer)
    (void)Tracer->RecordMetrics("EditorAgent", {.DurationMs = msSince(start), .ErrorMessage = out.Error.message()});
  return out;
}

StepOutcome Maestro::ExecuteStep(Context& ctx, std::string_view title, std::string_view content,
                                 const std::vector<PlanStep>&) {
  // Unlike the plan loop, this call is untraced and unverified and never carries a recovery
  // prompt.
  return runEditor(ctx, {llm::UserMessage(stepPrompt(title, content))});
}

Result<VerificationResult> Maestro::verify(Context& ctx) {
  // Verifiers run in selection order and stop at the first error or failed result, which is
  // returned as is; an empty selection counts as passed.
  for (const auto& v : selectVerifiers()) {
    const auto start = std::chrono::steady_clock::now();
    auto r = v->Verify(ctx);
    if (Tracer)
      (void)Tracer->RecordMetrics(
          "Verifier", {.DurationMs = msSince(start), .ErrorMessage = r ? std::string() : r.error().message()});
    if (!r) return Fail(r.error());
    if (!r->Success) return r;
  }
  return VerificationResult{true, "", Error()};
}

std::vector<std::shared_ptr<Verifier>> Maestro::selectVerifiers() {
  std::vector<std::shared_ptr<Verifier>> out;
  // A fresh background context is used, so cancelling the caller's ctx does not reach the change
  // listing.
  Context bg = Context::Background();
  auto changed = changedFiles(bg, CWD, {"--diff-filter=ACMR"});
  // If the changed files cannot be listed, build and test run anyway and lint verifiers are left
  // out.
  if (!changed) return {NewBuildVerifier(CWD), NewTestVerifier(CWD)};
  // Build and test run only when at least one listed file passes isCodeFile; lint verifiers are
  // appended after them, so they run last.
  if (std::any_of(changed->begin(), changed->end(), [](const std::string& p) { return isCodeFile(p); })) {
    out.push_back(NewBuildVerifier(CWD));
    out.push_back(NewTestVerifier(CWD));
  }
  for (const auto& v : Verifiers)
    if (dynamic_cast<LintVerifier*>(v.get()) != nullptr) out.push_back(v);
  return out;
}

}  // namespace tarnvik::maestro
