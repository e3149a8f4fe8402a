/*
 * Builds the model client for a configured backend and resolves a tool command group's backend and
 * model; ResolveToolProvider settles both, then builds through NewPrimaryProvider.
 */
#include "internal/llm/primary.hpp"

#include "internal/base/format.hpp"
#include "internal/llm/chat_completion.hpp"
#include "internal/llm/ollama.hpp"

namespace tarnvik::llm {

std::shared_ptr<Provider> NewPrimaryProvider(std::string_view name, const config::BackendConfig& backend) {
  // Only an exact match selects Ollama; an empty or any other type gets the chat-completion
  // client.
  if (backend.type == "ollama") return std::make_shared<OllamaProvider>(NewOllama(backend.base_url));
  return std::make_shared<ChatCompletionProvider>(NewChatCompletion(backend.base_url, name));
}

Result<ToolProvider> ResolveToolProvider(const config::Setup& setup, std::string_view modelFlag,
                                         std::string_view role) {
  const std::string name = setup.defaults.backend.empty() ? "anthropic" : setup.defaults.backend;
  auto it = setup.backend.find(name);
  // A missing named backend is an error; there is no fallback to "anthropic" or to any other
  // entry.
  if (it == setup.backend.end()) return Failf("backend %s not configured", name);
  std::string model(modelFlag);
  if (model.empty()) model = it->second.GetModelForAgentWithProfile(role, "");
  if (model.empty()) return Failf("no model configured");
  return ToolProvider{NewPrimaryProvider(name, it->second), std::move(model)};
}

}  // namespace tarnvik::llm
