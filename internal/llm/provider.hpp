// The one road to a language model: the Provider interface and the records
// every caller fills and reads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnvik::llm {

struct ChatToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text of an object
  bool operator==(const ChatToolCall&) const = default;
};

struct ChatMessage {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::string Name;                     // on a "tool" message: the tool
  std::string ToolCallID;               // on a "tool" message: the call it answers
  std::vector<ChatToolCall> ToolCalls;  // on an "assistant" message
  bool operator==(const ChatMessage&) const = default;
};

// A "user" turn with the content.
inline ChatMessage UserMessage(std::string content) {
  ChatMessage m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

struct ChatRequest {
  std::string SystemPrompt;  // always sent first, even when empty
  std::string UserPrompt;    // appended after Messages when not empty
  std::string Model;
  std::vector<ChatMessage> Messages;
  std::vector<nlohmann::json> Tools;  // function-tool definitions, passed on as they are
};

struct ChatResponse {
  std::string Text;
  std::vector<ChatToolCall> ToolCalls;
  // Why the model stopped, in the service's word ("stop", "length",
  // "tool_calls"; Ollama's "done_reason"); empty when it does not say.
  std::string FinishReason = {};
};

// Whether the reply stopped at the model's output limit, not at its end: its
// text is a beginning only.
bool CutOff(const ChatResponse& reply);

// The tool message that answers each tool call of a cut reply: its
// arguments may be cut too (a file's content half written), so none is run.
inline constexpr std::string_view kCutOffToolText =
    "Error: your reply was cut off at the output limit, so this tool call was not run and nothing was done. "
    "Send it again in smaller pieces.";

class Provider {
 public:
  virtual ~Provider() = default;
  // One model request; blocks until the reply is complete.
  virtual Result<ChatResponse> Chat(Context& ctx, const ChatRequest& req) = 0;
};

// One request without a conversation or tools: the system prompt, then the
// user prompt, to the model. Errors are the provider's, unchanged.
Result<ChatResponse> Ask(Context& ctx, Provider& provider, std::string_view model, std::string_view system,
                         std::string_view user);

// One request without tools on a conversation so far: the system prompt,
// then the messages, to the model (empty: the provider's own). Errors are the
// provider's, unchanged.
Result<ChatResponse> AskOn(Context& ctx, Provider& provider, std::string_view model, std::string_view system,
                           std::vector<ChatMessage> messages);

// A message as JSON: "role", "content", and "name", "tool_call_id",
// "tool_calls" only when not empty; each tool call as {"ID", "Name", "Arguments"}.
nlohmann::ordered_json ChatMessageToJSON(const ChatMessage& m);
Result<ChatMessage> ChatMessageFromJSON(const nlohmann::json& j);

}  // namespace tarnvik::llm
