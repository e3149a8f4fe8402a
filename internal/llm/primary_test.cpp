#include "internal/llm/primary.hpp"

#include <gtest/gtest.h>

#include "internal/llm/chat_completion.hpp"
#include "internal/llm/ollama.hpp"

namespace tarnvik::llm {
namespace {

TEST(NewPrimaryProvider, OllamaByTypeElseChatCompletion) {
  struct Case {
    std::string type, base_url;
    bool ollama;
    std::string endpoint;
  };
  for (const Case& c : {Case{"ollama", "http://127.0.0.1:9", true, "http://127.0.0.1:9/api/chat"},
                        Case{"openai", "http://127.0.0.1:9/v1", false, "http://127.0.0.1:9/v1/chat/completions"},
                        Case{"", "http://127.0.0.1:9/v1", false, "http://127.0.0.1:9/v1/chat/completions"}}) {
    SCOPED_TRACE(c.type);
    config::BackendConfig backend;
    backend.type = c.type;
    backend.base_url = c.base_url;
    std::shared_ptr<Provider> p = NewPrimaryProvider("b", backend);
    ASSERT_NE(p, nullptr);
    if (c.ollama) {
      auto* o = dynamic_cast<OllamaProvider*>(p.get());
      ASSERT_NE(o, nullptr);
      EXPECT_EQ(o->BaseURL, c.endpoint);
    } else {
      auto* cc = dynamic_cast<ChatCompletionProvider*>(p.get());
      ASSERT_NE(cc, nullptr);
      EXPECT_EQ(cc->BaseURL, c.endpoint);
    }
  }
}

TEST(UserMessage, IsAUserTurn) {
  const ChatMessage m = UserMessage("hi");
  EXPECT_EQ(m.Role, "user");
  EXPECT_EQ(m.Content, "hi");
  EXPECT_TRUE(m.Name.empty() && m.ToolCallID.empty() && m.ToolCalls.empty());
}

}  // namespace
}  // namespace tarnvik::llm
