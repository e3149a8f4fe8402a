// The coordinator: answers one chat turn by classifying the last user message
// and handing the whole conversation to the agent for that intent.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agents/classifier.hpp"
#include "internal/agents/editor.hpp"
#include "internal/agents/query.hpp"
#include "internal/agents/research.hpp"
#include "internal/agents/review.hpp"
#include "internal/agents/toolloop.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/orchestrator.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::agents {

struct Coordinator {
  Classifier classifier;
  EditorAgent editorAgent;
  QueryAgent queryAgent;
  ResearchAgent researchAgent;
  ReviewAgent reviewAgent;

  // The chosen agent's answer and error, unchanged. A classification failure
  // sends the turn to the query agent; an edit turn reports no file list.
  // The intent is read from `request` when given (the user's own words, before
  // any context is appended to them), else from the last user message.
  Result<std::string> Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                              const ProgressCallback& progress = {},
                              std::optional<std::string_view> request = std::nullopt);
};

// The review agent runs on the query model.
Coordinator NewCoordinator(std::shared_ptr<llm::Provider> provider, llm::OrchestratorProvider orchestrator,
                           std::string cwd, std::string editor_model, std::string query_model);

}  // namespace tarnvik::agents
