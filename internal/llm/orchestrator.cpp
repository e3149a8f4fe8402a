#include "internal/llm/orchestrator.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/toolparse.hpp"
#include "internal/llm/wire.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::llm {
namespace {

using json = nlohmann::json;

// A call's arguments; null stands for no arguments, as the tool set reads it.
Result<json> parseArguments(std::string_view text) {
  auto args = base::ParseJSON(text);
  if (args && args->is_null()) *args = json::object();
  return args;
}

constexpr int kToolIterations = 3;
// Printed in the trace as the loop's nominal limit.
constexpr int kShownIterationLimit = 10;
constexpr std::string_view kCompoundModel = "groq/compound";
constexpr std::string_view kFinalAnswerNote =
    "\n\nCRITICAL: You have already called tools. Now provide your FINAL ANSWER based on the tool results. "
    "DO NOT call any more tools. Just answer the question directly.";

// The server-side tools of the compound model.
const std::set<std::string, std::less<>>& compoundTools() {
  static const std::set<std::string, std::less<>> names = {"web_search", "code_interpreter", "visit_website",
                                                           "browser_automation", "wolfram_alpha"};
  return names;
}

// Tools that change the project or run commands: a model may only use them
// when the caller offered them, so prose that looks like a call cannot write
// files or start a shell.
bool needsOffer(std::string_view name) {
  return name == "write_file" || name == "apply_patch" || name == "run_command";
}

ChatMessage message(std::string role, std::string content) {
  ChatMessage m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

ChatResponse textOnly(std::string text) {
  ChatResponse r;
  r.Text = std::move(text);
  return r;
}

// The agent tool set, run in the working directory.
ToolOutcome defaultToolExecutor(std::string_view name, const json& args) {
  tools::ToolResult r = tools::ExecuteTool(name, args, files::CurrentDir());
  return ToolOutcome{std::move(r.result), std::move(r.error)};
}

ChatRequest executorRequest(const std::string& model, std::string system_prompt,
                            const std::vector<ChatMessage>& messages) {
  ChatRequest r;
  r.SystemPrompt = std::move(system_prompt);
  r.Model = model;
  r.Messages = messages;
  return r;
}

// The calls a reply makes: its tool calls, else those written out in its text.
std::vector<ChatToolCall> callsOf(const ChatResponse& reply) {
  std::vector<ChatToolCall> calls = reply.ToolCalls;
  if (calls.empty() && !reply.Text.empty()) {
    calls = ParseToolCallsFromText(reply.Text);
    if (!calls.empty()) {
      debugBlock(Sprintf("[ORCHESTRATOR] Parsed %d tool calls from text\n", static_cast<int64_t>(calls.size())));
    }
  }
  return calls;
}

// The last result the conversation holds for a tool, the answer to a call
// repeated with the same arguments.
std::string lastResultOf(const std::vector<ChatMessage>& conversation, const std::string& tool) {
  auto last = std::find_if(conversation.rbegin(), conversation.rend(),
                           [&](const ChatMessage& m) { return m.Role == "tool" && m.Name == tool; });
  return last != conversation.rend() ? last->Content : "Task completed.";
}

// A server-side tool: the compound model answers the call's query.
std::string runCompoundTool(Context& ctx, ChatCompletionProvider& compound, const std::string& system_prompt,
                            const ChatToolCall& call) {
  debugBlock(Sprintf("[ORCHESTRATOR] Executing Compound tool: %s\n", call.Name));
  auto args = parseArguments(call.Arguments);
  if (!args || !args->is_object()) return "Error: invalid arguments";
  std::string query = call.Arguments;
  if (auto q = args->find("query"); q != args->end() && q->is_string()) query = q->get<std::string>();
  else if (auto q2 = args->find("q"); q2 != args->end() && q2->is_string()) query = q2->get<std::string>();
  auto answer = Ask(ctx, compound, kCompoundModel, system_prompt, query);
  return answer ? answer->Text : Sprintf("Error: %v", answer.error());
}

// A project tool, run by the executor; failures come back as text for the model.
std::string runProjectTool(const ToolExecutor& tools, const std::set<std::string, std::less<>>& offered,
                           const ChatToolCall& call) {
  debugBlock(Sprintf("[ORCHESTRATOR] Executing custom tool: %s\n", call.Name));
  auto args = parseArguments(call.Arguments);
  if (!args) return Sprintf("Error parsing arguments: %v", args.error());
  if (!args->is_object()) return Sprintf("Error parsing arguments: %v", base::TypeError("an object", *args));
  if (needsOffer(call.Name) && !offered.contains(call.Name)) return "Error: Unknown tool";
  ToolOutcome outcome = tools ? tools(call.Name, *args) : defaultToolExecutor(call.Name, *args);
  if (!outcome.error.empty()) return "Error: " + outcome.error;
  return outcome.result.empty() ? "Success" : outcome.result;
}

ChatMessage toolMessage(const ChatToolCall& call, std::string result) {
  ChatMessage m = message("tool", std::move(result));
  m.Name = call.Name;
  m.ToolCallID = call.ID;
  return m;
}

}  // namespace

OrchestratorProvider NewOrchestrator(std::string_view base_url, std::string_view backend,
                                     std::shared_ptr<Provider> executor, std::string custom_model, ToolExecutor tools) {
  OrchestratorProvider p;
  p.compound = NewChatCompletion(base_url, backend);
  p.customExecutor = std::move(executor);
  p.customModel = std::move(custom_model);
  p.tools = tools ? std::move(tools) : ToolExecutor(defaultToolExecutor);
  return p;
}

Result<ChatResponse> OrchestratorProvider::Chat(Context& ctx, const ChatRequest& req) {
  if (!customExecutor) return Failf("orchestrator has no executor provider");
  std::vector<ChatMessage> conversation = req.Messages;
  if (!req.UserPrompt.empty()) conversation.push_back(message("user", req.UserPrompt));
  const auto offered_list = extractToolNames(req.Tools);
  const std::set<std::string, std::less<>> offered(offered_list.begin(), offered_list.end());
  std::map<std::string, int> calls_seen;

  debugBlock("\n[ORCHESTRATOR] Starting autonomous execution loop\n");
  for (int iteration = 1; iteration <= kToolIterations; ++iteration) {
    debugBlock(Sprintf("[ORCHESTRATOR] Iteration %d/%d\n", iteration, kShownIterationLimit));
    ChatRequest step = executorRequest(customModel, req.SystemPrompt, conversation);
    step.Tools = req.Tools;
    auto reply = customExecutor->Chat(ctx, step);
    if (!reply) return Fail(reply.error());

    std::vector<ChatToolCall> calls = callsOf(*reply);
    if (calls.empty()) {
      debugBlock("[ORCHESTRATOR] No more tools to call, returning final response\n");
      ChatResponse out = textOnly(reply->Text);
      out.FinishReason = reply->FinishReason;
      return out;
    }
    ChatMessage assistant = message("assistant", reply->Text);
    assistant.ToolCalls = calls;
    conversation.push_back(std::move(assistant));

    for (const ChatToolCall& call : calls) {
      if (CutOff(*reply)) {
        conversation.push_back(toolMessage(call, std::string(kCutOffToolText)));
        continue;
      }
      if (int count = ++calls_seen[call.Name + ":" + call.Arguments]; count > 1) {
        // A repeated call means the model is going round in circles: its
        // earlier answer is the best there is.
        debugBlock(Sprintf("[ORCHESTRATOR] Tool %s called %d times with same args - forcing stop\n", call.Name, count));
        return textOnly(lastResultOf(conversation, call.Name));
      }
      std::string result = compoundTools().contains(call.Name) ? runCompoundTool(ctx, compound, req.SystemPrompt, call)
                                                               : runProjectTool(tools, offered, call);
      conversation.push_back(toolMessage(call, std::move(result)));
    }
  }

  debugBlock("[ORCHESTRATOR] Reached iteration limit - forcing final answer\n");
  ChatRequest last = executorRequest(customModel, req.SystemPrompt + std::string(kFinalAnswerNote), conversation);
  auto final_reply = customExecutor->Chat(ctx, last);
  if (!final_reply) return Fail(final_reply.error());
  ChatResponse out = textOnly(final_reply->Text);
  out.FinishReason = final_reply->FinishReason;
  return out;
}

Result<void> OrchestratorProvider::ChatStream(Context& ctx, const ChatRequest& req,
                                              const std::function<void(std::string_view)>& on_text) {
  auto reply = Chat(ctx, req);
  if (!reply) return Fail(reply.error());
  on_text(reply->Text);
  return Ok();
}

}  // namespace tarnvik::llm
