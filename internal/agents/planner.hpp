// The planner: turns a task into a short Markdown plan (files, changes and
// two to four checkable success criteria) in one model call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/agents/toolloop.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::agents {

struct PlannerAgent {
  std::shared_ptr<llm::Provider> provider;
  std::string model;

  // The reply as it stands, unparsed; a provider error comes back unchanged.
  Result<std::string> CreatePlan(Context& ctx, std::string_view task, std::string_view analysis,
                                 const ProgressCallback& progress = {}) const;
};

PlannerAgent NewPlanner(std::shared_ptr<llm::Provider> provider, std::string model);

// The user prompt of a plan request.
std::string plannerUserPrompt(std::string_view task, std::string_view analysis);

extern const std::string_view kPlannerSystemPrompt;

}  // namespace tarnvik::agents
