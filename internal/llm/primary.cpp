#include "internal/llm/primary.hpp"

#include "internal/llm/chat_completion.hpp"
#include "internal/llm/ollama.hpp"

namespace tarnvik::llm {

std::shared_ptr<Provider> NewPrimaryProvider(std::string_view name, const config::BackendConfig& backend) {
  if (backend.type == "ollama") return std::make_shared<OllamaProvider>(NewOllama(backend.base_url));
  return std::make_shared<ChatCompletionProvider>(NewChatCompletion(backend.base_url, name));
}

}  // namespace tarnvik::llm
