// The client for OpenAI-compatible chat-completion services.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/llm/provider.hpp"

namespace tarnvik::llm {

// Used when a backend names no base_url.
inline constexpr std::string_view kDefaultChatCompletionBaseURL = "https://api.openai.com/v1";

class ChatCompletionProvider : public Provider {
 public:
  std::string APIKey;
  std::string BaseURL;  // the full endpoint, ending in "/chat/completions"

  Result<ChatResponse> Chat(Context& ctx, const ChatRequest& req) override;
  // Streams the reply text piece by piece to on_text.
  Result<void> ChatStream(Context& ctx, const ChatRequest& req, const std::function<void(std::string_view)>& on_text);
};

// The client for a base address and a backend name; the key is looked up
// once, now. It never fails: a missing key shows when a request is made.
ChatCompletionProvider NewChatCompletion(std::string_view base_url, std::string_view backend);

}  // namespace tarnvik::llm
