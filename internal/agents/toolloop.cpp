#include "internal/agents/toolloop_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::agents {

namespace {

constexpr size_t kMaxResultBytes = 10000;
constexpr size_t kMaxResultLines = 200;
constexpr size_t kKeptEdgeLines = 100;

std::string joinLines(const std::vector<std::string_view>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

nlohmann::json toolDefinition(std::string_view name, std::string_view description, const std::vector<ToolParam>& params,
                              const std::vector<std::string>& required) {
  nlohmann::json properties = nlohmann::json::object();
  for (const ToolParam& p : params) properties[p.key] = {{"type", p.type}, {"description", p.description}};
  nlohmann::json parameters = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) parameters["required"] = required;
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", description}, {"parameters", std::move(parameters)}}}};
}

std::string toolContent(const tools::ToolResult& r, std::string_view empty_text) {
  if (!r.error.empty()) return "Error: " + r.error;
  if (r.result.empty()) return std::string(empty_text);
  return r.result;
}

std::string cutLongResult(const std::string& content) {
  if (content.size() <= kMaxResultBytes) return content;
  auto lines = base::SplitLines(content);
  if (lines.size() <= kMaxResultLines) return content.substr(0, kMaxResultBytes) + "\n\n... [truncated]";
  return joinLines(lines, 0, kKeptEdgeLines) + "\n\n... [" + std::to_string(lines.size() - 2 * kKeptEdgeLines) +
         " lines omitted] ...\n\n" + joinLines(lines, lines.size() - kKeptEdgeLines, lines.size());
}

llm::ChatMessage assistantMessage(std::string text, std::vector<llm::ChatToolCall> calls) {
  llm::ChatMessage m;
  m.Role = "assistant";
  m.Content = std::move(text);
  m.ToolCalls = std::move(calls);
  return m;
}

llm::ChatMessage toolMessage(std::string content, std::string name, std::string call_id) {
  llm::ChatMessage m;
  m.Role = "tool";
  m.Content = std::move(content);
  m.Name = std::move(name);
  m.ToolCallID = std::move(call_id);
  return m;
}

std::string headBytes(std::string_view s, size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

bool offersTool(const std::vector<nlohmann::json>& defs, std::string_view name) {
  for (const auto& d : defs) {
    auto fn = d.find("function");
    if (fn == d.end() || !fn->is_object()) continue;
    auto n = fn->find("name");
    if (n != fn->end() && n->is_string() && n->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

void appendToolRound(std::vector<llm::ChatMessage>& working, const llm::ChatResponse& reply,
                     const std::vector<nlohmann::json>& defs, const std::string& cwd, const ProgressCallback& progress,
                     const ToolRoundOptions& options) {
  working.push_back(assistantMessage(reply.Text, reply.ToolCalls));
  for (const llm::ChatToolCall& call : reply.ToolCalls) {
    if (llm::CutOff(reply)) {
      working.push_back(toolMessage(std::string(llm::kCutOffToolText), call.Name, call.ID));
      continue;
    }
    if (progress && !options.progress_label.empty())
      progress(Sprintf("%s: Executing %s...", options.progress_label, call.Name));
    std::string content;
    if (!offersTool(defs, call.Name)) {
      content = std::string(kUnknownToolContent);
    } else {
      content = toolContent(tools::ExecuteToolFromLLM(call.Name, call.Arguments, cwd), options.empty_text);
      if (options.cut_long) content = cutLongResult(content);
    }
    working.push_back(toolMessage(std::move(content), call.Name, call.ID));
  }
}

}  // namespace tarnvik::agents
