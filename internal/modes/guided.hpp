// Guided plan-and-implement mode: a task becomes a draft and then a detailed
// plan saved under ~/.tarnvik/plans, and the plan is carried out by the editor
// agent, restricted to the files it names, with a reviewer check after every
// attempt. Progress goes out only as events, for an editor integration.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/events/events.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::modes {

inline constexpr int kGuidedMaxAttempts = 10;

struct GuidedMode {
  std::shared_ptr<events::Emitter> emitter;  // null: events are dropped
  // Writes the draft and the plan; when it is an orchestrator it also
  // researches the project for the detailed plan.
  std::shared_ptr<llm::Provider> planProvider;
  // Serves the editor and the reviewer.
  std::shared_ptr<llm::Provider> provider;
  std::string cwd;
  std::string model;  // the plan requests and the reviewer
  std::string editorModel;

  // Writes draft.md, a time-stamped plan file and current_plan.txt, and
  // returns the detailed plan, which Implement takes as it is.
  Result<std::string> ExecuteAndReturnPlan(Context& ctx, std::string_view task);

  // Up to kGuidedMaxAttempts editor runs, each checked by the reviewer; the
  // project keeps what every attempt changed. No error once a review passes.
  Result<void> Implement(Context& ctx, std::string_view plan);

 private:
  Result<std::string> createDraftPlan(Context& ctx, std::string_view task);
  Result<std::string> createDetailedPlan(Context& ctx, std::string_view task, std::string_view draft);
  Result<std::string> saveDraft(std::string_view draft);
  Result<std::string> savePlan(std::string_view plan);
  void emit(std::string_view type, std::string_view key, std::string_view value);
};

// The file names a plan mentions, in order of first appearance, without
// repeats; only names with one of the known source or text extensions count.
std::vector<std::string> extractFilesFromPlan(std::string_view plan);

}  // namespace tarnvik::modes
