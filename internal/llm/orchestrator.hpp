// A provider that runs a short tool loop of its own: an executor model picks
// tools, the server-side "compound" tools are answered by the compound model,
// and the others run on the project.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/llm/chat_completion.hpp"
#include "internal/llm/provider.hpp"
#include "internal/llm/toolloop.hpp"

namespace tarnvik::llm {

// Runs one project tool by name with its decoded arguments. The orchestrator
// is given it by whoever builds it, so this package stays transport and
// never reaches the project itself.
using ToolExecutor = std::function<ToolOutcome(std::string_view name, const nlohmann::json& args)>;

class OrchestratorProvider : public Provider {
 public:
  ChatCompletionProvider compound;
  std::shared_ptr<Provider> customExecutor;
  std::string customModel;
  ToolExecutor tools;

  Result<ChatResponse> Chat(Context& ctx, const ChatRequest& req) override;
  Result<void> ChatStream(Context& ctx, const ChatRequest& req, const std::function<void(std::string_view)>& on_text);
};

// tools runs the calls of project tools; when empty, each such call is an
// unknown tool.
OrchestratorProvider NewOrchestrator(std::string_view base_url, std::string_view backend,
                                     std::shared_ptr<Provider> executor, std::string custom_model, ToolExecutor tools);

}  // namespace tarnvik::llm
