// The client for an Ollama server's chat interface.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/llm/provider.hpp"

namespace tarnvik::llm {

// The local Ollama server, used when a backend names no base_url.
inline constexpr std::string_view kDefaultOllamaBaseURL = "http://localhost:11434";
// A whole Chat exchange (connect, send, read) must finish within this.
inline constexpr std::chrono::seconds kOllamaTimeout{120};

class OllamaProvider : public Provider {
 public:
  std::string BaseURL;  // the full endpoint, ending in "/api/chat"

  Result<ChatResponse> Chat(Context& ctx, const ChatRequest& req) override;
  Result<void> ChatStream(Context& ctx, const ChatRequest& req, const std::function<void(std::string_view)>& on_text);
};

OllamaProvider NewOllama(std::string_view base_url);

}  // namespace tarnvik::llm
