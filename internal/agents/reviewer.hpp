// The validator: after the editor has worked, checks with file reads and
// shell commands whether the project meets the plan's success criteria.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agents/toolloop.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::agents {

inline constexpr int kValidatorMaxIterations = 10;

struct ReviewResult {
  bool Success = false;
  std::vector<std::string> Issues;  // empty when Success
  std::string Suggestions;          // the model's whole final answer
};

struct ReviewerAgent {
  std::shared_ptr<llm::Provider> provider;
  std::string cwd;
  std::string model;

  // A failing model call is returned unchanged; running out of iterations is
  // an unsuccessful result, not an error.
  Result<ReviewResult> Review(Context& ctx, std::string_view plan, const std::vector<std::string>& modified_files,
                              const ProgressCallback& progress = {}) const;
};

ReviewerAgent NewReviewer(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model);

// Whether a verdict reads as a success.
bool containsSuccess(std::string_view answer);
// The lines of a verdict that name a problem, trimmed, in order.
std::vector<std::string> extractIssues(std::string_view answer);

std::vector<nlohmann::json> reviewerToolDefinitions();
// The one user message a validation starts with.
std::string validationMessage(std::string_view plan, const std::vector<std::string>& modified_files);

extern const std::string_view kReviewerSystemPrompt;

}  // namespace tarnvik::agents
