// Helpers the package's clients share; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::llm {

// The "function"."name" of each definition whose "type" is "function", in order.
std::vector<std::string> extractToolNames(const std::vector<nlohmann::json>& tools);

// Writes a trace block to standard error when TARNVIK_DEBUG is "1".
void debugBlock(std::string_view text);

// Reading reply members the way a strict decoder does: absent or null gives
// the empty value, any other kind than asked for is an error naming the member.
Result<std::string> stringMember(const nlohmann::json& obj, std::string_view key, std::string_view where);
Result<const nlohmann::json*> objectMember(const nlohmann::json& obj, std::string_view key, std::string_view where);
Result<const nlohmann::json*> arrayMember(const nlohmann::json& obj, std::string_view key, std::string_view where);

// How a service writes a tool call's "function"."arguments": the
// chat-completion services as JSON text, Ollama as an object (which becomes
// its compact text; "{}" when absent).
enum class ArgumentsForm { kText, kObject };

// The "tool_calls" of a reply message; where names the message in errors
// ("reply.message"). Null entries become empty calls.
Result<std::vector<ChatToolCall>> decodeToolCalls(const nlohmann::json& message, std::string_view where,
                                                  ArgumentsForm form);

}  // namespace tarnvik::llm
