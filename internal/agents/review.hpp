// The review agent: writes a code review after looking at the project with
// read-only tools for at most five iterations and one closing call.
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

inline constexpr int kReviewMaxIterations = 5;
// Only this much of the conversation is sent, so a long chat does not
// drown the code under review.
inline constexpr size_t kReviewMaxMessages = 10;
inline constexpr std::string_view kReviewSummaryFailedText = "Review completed but failed to generate final summary";

struct ReviewAgent {
  std::shared_ptr<llm::Provider> provider;
  std::string cwd;
  std::string model;

  Result<std::string> Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                              const ProgressCallback& progress = {}) const;
};

ReviewAgent NewReview(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model);

std::vector<nlohmann::json> reviewToolDefinitions();
// The review text, a line feed and the code-standards summary.
std::string buildReviewPrompt();

}  // namespace tarnvik::agents
