// The query agent: answers questions about the project with read-only tools
// for at most three iterations, then, if need be, one closing call without
// tools.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agents/toolloop.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::agents {

inline constexpr int kQueryMaxIterations = 3;

struct QueryAgent {
  std::shared_ptr<llm::Provider> provider;
  std::string cwd;
  std::string model;

  // Runs the loop on a copy of messages; model failures come back unchanged.
  Result<std::string> Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                              const ProgressCallback& progress = {}) const;
  // Execute with the final reply whole, for a caller that must know whether
  // it was cut at the output limit.
  Result<llm::ChatResponse> ExecuteReply(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                                         const ProgressCallback& progress = {}) const;
};

QueryAgent NewQuery(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model);

// The four read-only tool definitions, in the order they are offered.
std::vector<nlohmann::json> queryToolDefinitions();

extern const std::string_view kQuerySystemPrompt;
extern const std::string_view kQueryFinalPrompt;

}  // namespace tarnvik::agents
