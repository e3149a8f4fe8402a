// What the agents' tool loops share: tool definitions, the messages that
// carry tool calls and their outcomes, and the cut that keeps long outputs
// from swamping a conversation. For this package's agents only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agents/toolloop.hpp"
#include "internal/llm/provider.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::agents {

// One parameter of a tool definition.
struct ToolParam {
  std::string key, type, description;
};

// {"type": "function", "function": {"name", "description", "parameters":
// {"type": "object", "properties", "required"}}}; an empty required list
// leaves the "required" member out.
nlohmann::json toolDefinition(std::string_view name, std::string_view description, const std::vector<ToolParam>& params,
                              const std::vector<std::string>& required);

// The text a tool's outcome reaches the model as: "Error: " and the error
// text, else the result, else empty_text.
std::string toolContent(const tools::ToolResult& r, std::string_view empty_text);

// Outputs over 10,000 bytes: up to 200 lines keep their first 10,000 bytes
// and a "[truncated]" marker; longer ones keep the first and last 100 lines
// around a count of the lines left out.
std::string cutLongResult(const std::string& content);

llm::ChatMessage assistantMessage(std::string text, std::vector<llm::ChatToolCall> calls);
llm::ChatMessage toolMessage(std::string content, std::string name, std::string call_id);

// At most n leading bytes of s.
std::string headBytes(std::string_view s, size_t n);

// Whether name is one of the offered definitions' function names.
bool offersTool(const std::vector<nlohmann::json>& defs, std::string_view name);

// The tool set's text for a name it does not know.
inline constexpr std::string_view kUnknownToolContent = "Error: Unknown tool";

// How appendToolRound reports and words each call's outcome.
struct ToolRoundOptions {
  // "Query" gives "Query: Executing <tool>..."; empty gives no line.
  std::string_view progress_label = {};
  // The content of a call that printed nothing.
  std::string_view empty_text = {};
  // Whether outcomes pass through cutLongResult.
  bool cut_long = false;
};

// Appends the model's tool-calling turn and one tool message per call to the
// conversation. Only offered tools run: an agent that only looks must not let
// a model change the project through a name it was never given.
void appendToolRound(std::vector<llm::ChatMessage>& working, const llm::ChatResponse& reply,
                     const std::vector<nlohmann::json>& defs, const std::string& cwd, const ProgressCallback& progress,
                     const ToolRoundOptions& options);

}  // namespace tarnvik::agents
