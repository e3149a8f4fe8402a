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

}  // namespace

OrchestratorProvider NewOrchestrator(std::string_view base_url, std::string_view backend,
                                     std::shared_ptr<Provider> executor, std::string custom_model,
                                     ToolExecutor tools) {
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
  auto executorRequest = [this](std::string system_prompt, const std::vector<ChatMessage>& messages) {
    ChatRequest r;
    r.SystemPrompt = std::move(system_prompt);
    r.Model = customModel;
    r.Messages = messages;
    return r;
  };

  debugBlock("\n[ORCHESTRATOR] Starting autonomous execution loop\n");
  for (int iteration = 1; iteration <= kToolIterations; ++iteration) {
    debugBlock(Sprintf("[ORCHESTRATOR] Iteration %d/%d\n", iteration, kShownIterationLimit));
    ChatRequest step = executorRequest(req.SystemPrompt, conversation);
    step.Tools = req.Tools;
    auto reply = customExecutor->Chat(ctx, step);
    if (!reply) return Fail(reply.error());

    std::vector<ChatToolCall> calls = reply->ToolCalls;
    if (calls.empty() && !reply->Text.empty()) {
      calls = ParseToolCallsFromText(reply->Text);
      if (!calls.empty()) {
        debugBlock(Sprintf("[ORCHESTRATOR] Parsed %d tool calls from text\n", static_cast<int64_t>(calls.size())));
      }
    }
    if (calls.empty()) {
      debugBlock("[ORCHESTRATOR] No more tools to call, returning final response\n");
      return textOnly(reply->Text);
    }
    ChatMessage assistant = message("assistant", reply->Text);
    assistant.ToolCalls = calls;
    conversation.push_back(std::move(assistant));

    for (const ChatToolCall& call : calls) {
      int count = ++calls_seen[call.Name + ":" + call.Arguments];
      if (count > 1) {
        // A repeated call means the model is going round in circles: its
        // earlier answer is the best there is.
        debugBlock(Sprintf("[ORCHESTRATOR] Tool %s called %d times with same args - forcing stop\n", call.Name, count));
        auto last = std::find_if(conversation.rbegin(), conversation.rend(),
                                 [&](const ChatMessage& m) { return m.Role == "tool" && m.Name == call.Name; });
        return textOnly(last != conversation.rend() ? last->Content : "Task completed.");
      }

      std::string result;
      if (compoundTools().contains(call.Name)) {
        debugBlock(Sprintf("[ORCHESTRATOR] Executing Compound tool: %s\n", call.Name));
        auto args = base::ParseJSON(call.Arguments);
        if (!args || !args->is_object()) {
          result = "Error: invalid arguments";
        } else {
          std::string query = call.Arguments;
          if (auto q = args->find("query"); q != args->end() && q->is_string()) query = q->get<std::string>();
          else if (auto q2 = args->find("q"); q2 != args->end() && q2->is_string()) query = q2->get<std::string>();
          ChatRequest ask;
          ask.SystemPrompt = req.SystemPrompt;
          ask.UserPrompt = query;
          ask.Model = std::string(kCompoundModel);
          auto answer = compound.Chat(ctx, ask);
          result = answer ? answer->Text : Sprintf("Error: %v", answer.error());
        }
      } else {
        debugBlock(Sprintf("[ORCHESTRATOR] Executing custom tool: %s\n", call.Name));
        auto args = base::ParseJSON(call.Arguments);
        if (!args) {
          result = Sprintf("Error parsing arguments: %v", args.error());
        } else if (!args->is_object()) {
          result = Sprintf("Error parsing arguments: %v", base::TypeError("an object", *args));
        } else if (needsOffer(call.Name) && !offered.contains(call.Name)) {
          result = "Error: Unknown tool";
        } else {
          ToolOutcome outcome = tools ? tools(call.Name, *args) : defaultToolExecutor(call.Name, *args);
          if (!outcome.error.empty()) result = "Error: " + outcome.error;
          else result = outcome.result.empty() ? "Success" : outcome.result;
        }
      }
      ChatMessage answer = message("tool", result);
      answer.Name = call.Name;
      answer.ToolCallID = call.ID;
      conversation.push_back(std::move(answer));
    }
  }

  debugBlock("[ORCHESTRATOR] Reached iteration limit - forcing final answer\n");
  ChatRequest last = executorRequest(req.SystemPrompt + std::string(kFinalAnswerNote), conversation);
  auto final_reply = customExecutor->Chat(ctx, last);
  if (!final_reply) return Fail(final_reply.error());
  return textOnly(final_reply->Text);
}

Result<void> OrchestratorProvider::ChatStream(Context& ctx, const ChatRequest& req,
                                              const std::function<void(std::string_view)>& on_text) {
  auto reply = Chat(ctx, req);
  if (!reply) return Fail(reply.error());
  on_text(reply->Text);
  return Ok();
}

}  // namespace tarnvik::llm
