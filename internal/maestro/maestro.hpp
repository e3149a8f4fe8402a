// The plan executor: carries out a Markdown plan step by step with the editor
// agent, checks each change with the verifiers, turns failed checks into fix
// prompts for the next attempt, saves a checkpoint per verified step and can
// resume after the last one.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/events/events.hpp"
#include "internal/llm/provider.hpp"
#include "internal/maestro/checkpoints.hpp"
#include "internal/maestro/plan.hpp"
#include "internal/maestro/recovery.hpp"
#include "internal/maestro/verifiers.hpp"
#include "internal/observability/tracer.hpp"
#include "internal/telemetry/usage.hpp"

namespace tarnvik::maestro {

// What one editor run gave back: its answer and the files it wrote.
struct StepOutcome {
  std::string Text;
  std::vector<std::string> ModifiedFiles;
  tarnvik::Error Error;
};

struct Maestro {
  std::shared_ptr<llm::Provider> Provider;
  std::string CWD;
  std::string Model;
  std::shared_ptr<events::Emitter> Events;
  // Only the lint verifiers among these are used; build and test checks are
  // chosen per change.
  std::vector<std::shared_ptr<Verifier>> Verifiers;
  std::shared_ptr<RecoveryStrategy> Recovery;
  std::shared_ptr<CheckpointSystem> Checkpoints;
  // The plan file the run carries out, recorded in its checkpoints: a
  // resume takes only checkpoints of the same plan (path and text), and
  // those that name no plan.
  std::string PlanPath;
  int MaxRetries = 3;  // attempts per step, the first included
  std::vector<std::string> ModifiedFiles;
  int CurrentStepIdx = 0;
  std::shared_ptr<observability::Tracer> Tracer;  // may be null: nothing traced
  std::shared_ptr<telemetry::UsageTracker> UsageTracker;

  // Runs every step. A step that never passes does not stop the run, but
  // the run then ends with an error naming how many failed and, for each,
  // its last attempt's cause ("step 2: model request failed: HTTP 500").
  Result<void> ExecutePlan(Context& ctx, std::string_view plan);
  // Runs the plan from the first step without a checkpoint of its own,
  // passing over the later steps that have one.
  Result<void> ResumeExecution(Context& ctx, std::string_view plan);
  // One step with the step prompt as the only message; nothing is verified.
  StepOutcome ExecuteStep(Context& ctx, std::string_view title, std::string_view content,
                          const std::vector<PlanStep>& subSteps);

 private:
  // Runs the steps from first on, but for those in done.
  Result<void> runFrom(Context& ctx, std::string_view plan, int first, const std::set<int>& done = {});
  StepOutcome executeStepWithHistory(Context& ctx, std::string_view title, std::string_view content,
                                     const std::vector<PlanStep>& subSteps,
                                     const std::vector<llm::ChatMessage>& history);
  StepOutcome runEditor(Context& ctx, const std::vector<llm::ChatMessage>& conversation);
  Result<VerificationResult> verify(Context& ctx);
  std::vector<std::shared_ptr<Verifier>> selectVerifiers();
};

// A plan executor for the project at cwd: checkpoints under its .tarnvik,
// 3 attempts per step, events on standard error, a fresh tracer, no
// configured verifiers. Nothing is written yet.
Maestro NewMaestro(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model);

// The step prompt of a plan step.
std::string stepPrompt(std::string_view title, std::string_view content);

}  // namespace tarnvik::maestro
