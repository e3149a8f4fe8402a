/*
 * Helpers the agents share: a builder for function-tool JSON schemas, tool runners that execute
 * calls in a project directory, and a factory for "Executing" progress lines.
 */
#include "internal/agents/toolloop.hpp"

#include <algorithm>

#include "internal/agents/toolloop_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::agents {

nlohmann::json toolDefinition(std::string_view name, std::string_view description, const std::vector<ToolParam>& params,
                              const std::vector<std::string>& required) {
  nlohmann::json properties = nlohmann::json::object();
  for (const ToolParam& p : params) properties[p.key] = {{"type", p.type}, {"description", p.description}};
  nlohmann::json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  // required is left out entirely when empty, as for list_files and project_map.
  if (!required.empty()) parameters["required"] = required;
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

std::string headBytes(std::string_view s, size_t n) { return std::string(base::UTF8Prefix(s, n)); }

// Resolves the directory with files::CurrentDir() at each call, unlike projectToolRunner, which
// fixes it when built.
llm::ToolExecutor ProjectToolExecutor() {
  return [](std::string_view name, const nlohmann::json& args) {
    tools::ToolResult r = tools::ExecuteTool(name, args, files::CurrentDir());
    return llm::ToolOutcome{std::move(r.result), std::move(r.error)};
  };
}

std::function<llm::ToolOutcome(const llm::ChatToolCall&, bool)> projectToolRunner(std::string cwd) {
  // cwd is moved into the lambda, so the runner owns its directory; the bool argument is ignored.
  return [cwd = std::move(cwd)](const llm::ChatToolCall& call, bool) {
    tools::ToolResult r = tools::ExecuteToolFromLLM(call.Name, call.Arguments, cwd);
    return llm::ToolOutcome{std::move(r.result), std::move(r.error)};
  };
}

std::function<void(const llm::ChatToolCall&)> executingLine(const ProgressCallback& progress, std::string_view label) {
  // With no callback, an empty function is returned.
  if (!progress) return {};
  // label is copied into a string so the returned lambda does not depend on the caller's view.
  // Output reads like "Review: Executing list_files...".
  return [progress, label = std::string(label)](const llm::ChatToolCall& call) {
    progress(Sprintf("%s: Executing %s...", label, call.Name));
  };
}

}  // namespace tarnvik::agents
