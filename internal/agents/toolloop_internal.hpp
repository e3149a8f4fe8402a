// What the agents share around the one tool loop (llm/toolloop.hpp): their
// tool definitions and the way they run a call on the project. For this
// package's agents only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/agents/toolloop.hpp"
#include "internal/llm/toolloop.hpp"

namespace tarnvik::agents {

using llm::cutLongResult;

// One parameter of a tool definition.
struct ToolParam {
  std::string key, type, description;
};

// {"type": "function", "function": {"name", "description", "parameters":
// {"type": "object", "properties", "required"}}}; an empty required list
// leaves the "required" member out.
nlohmann::json toolDefinition(std::string_view name, std::string_view description, const std::vector<ToolParam>& params,
                              const std::vector<std::string>& required);

// At most n leading bytes of s, never ending inside a character: the head
// goes into a log line, which a broken character would spoil.
std::string headBytes(std::string_view s, size_t n);

// Runs calls through the agent tool set in cwd, which decodes the model's
// argument text itself.
std::function<llm::ToolOutcome(const llm::ChatToolCall&, bool)> projectToolRunner(std::string cwd);

// The progress line "<label>: Executing <tool>..." before each call; no
// callback gives no hook.
std::function<void(const llm::ChatToolCall&)> executingLine(const ProgressCallback& progress, std::string_view label);

}  // namespace tarnvik::agents
