// The research agent: hands the conversation to the orchestrator, whose
// compound model can search the web.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/toolloop.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/orchestrator.hpp"

namespace tarnvik::agents {

struct ResearchAgent {
  llm::OrchestratorProvider orchestrator;

  // The orchestrator's text, or its error unchanged. The model and the
  // compound tools are the orchestrator's own settings.
  Result<std::string> Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                              const ProgressCallback& progress = {});
};

ResearchAgent NewResearch(llm::OrchestratorProvider orchestrator);

extern const std::string_view kResearchSystemPrompt;

}  // namespace tarnvik::agents
