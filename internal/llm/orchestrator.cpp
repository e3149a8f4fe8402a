/*
 * Runs a bounded tool loop on top of an executor provider. Chat copies the caller's conversation,
 * adds the user prompt, and gives RunToolLoop a run callback. That callback sends server-side tool
 * names to the compound model and every other call to the project ToolExecutor. Writing and
 * command tools run only when the request offered them. If the loop ends on an answer or a
 * repeated call, that text is returned; otherwise one more request, with a note added to the
 * system prompt, asks for a final answer. ChatStream simply wraps Chat.
 */
#include "internal/llm/orchestrator.hpp"

#include <algorithm>
#include <set>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/llm/wire.hpp"

namespace tarnvik::llm {
namespace {

using json = nlohmann::json;

// Passed as max_turns. The tests show three tool rounds before the forced final answer.
constexpr int kToolIterations = 3;
// Printed in the trace as the loop's nominal limit.
constexpr int kShownIterationLimit = 10;
constexpr std::string_view kCompoundModel = "groq/compound";
constexpr std::string_view kFinalAnswerNote =
    "\n\nCRITICAL: You have already called tools. Now provide your FINAL ANSWER based on the tool results. "
    "DO NOT call any more tools. Just answer the question directly.";

// The server-side tools of the compound model.
const std::set<std::string, std::less<>>& compoundTools() {
  // std::less<> lets contains look names up without building a std::string.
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

ChatResponse textOnly(std::string text) {
  ChatResponse r;
  r.Text = std::move(text);
  return r;
}

// A server-side tool: the compound model answers the call's query.
ToolOutcome runCompoundTool(Context& ctx, ChatCompletionProvider& compound, const std::string& system_prompt,
                            const ChatToolCall& call) {
  debugBlock(Sprintf("[ORCHESTRATOR] Executing Compound tool: %s\n", call.Name));
  auto args = DecodeToolArguments(call.Arguments);
  // Arguments that don't decode end the call with an error and never reach the compound model. The
  // model then sees "Error: invalid arguments".
  if (!args) return {.error = "invalid arguments"};
  std::string query = call.Arguments;
  // The query is "query" if that is a string, else "q", else the raw argument text; {"topic":"t"}
  // is sent whole.
  if (auto q = args->find("query"); q != args->end() && q->is_string()) query = q->get<std::string>();
  else if (auto q2 = args->find("q"); q2 != args->end() && q2->is_string()) query = q2->get<std::string>();
  auto answer = Ask(ctx, compound, kCompoundModel, system_prompt, query);
  // A failed compound request becomes result text for the model and does not fail the loop.
  if (!answer) return {.result = Sprintf("Error: %v", answer.error()), .as_is = true};
  return {.result = std::move(answer->Text), .as_is = true};
}

// A project tool, run by the executor; failures come back as text for the model.
ToolOutcome runProjectTool(const ToolExecutor& tools, const std::vector<std::string>& offered,
                           const ChatToolCall& call) {
  debugBlock(Sprintf("[ORCHESTRATOR] Executing custom tool: %s\n", call.Name));
  auto args = DecodeToolArguments(call.Arguments);
  // Unlike the compound path, undecodable arguments come back as result text carrying the
  // decoder's message.
  if (!args) return {.result = Sprintf("Error parsing arguments: %v", args.error()), .as_is = true};
  // The offer check runs before the executor check, so an unoffered writing tool is refused even
  // when a ToolExecutor is set.
  if (needsOffer(call.Name) && std::find(offered.begin(), offered.end(), call.Name) == offered.end())
    return {.error = "Unknown tool"};
  if (!tools) return {.error = "Unknown tool"};
  return tools(call.Name, *args);
}

}  // namespace

OrchestratorProvider NewOrchestrator(std::string_view base_url, std::string_view backend,
                                     std::shared_ptr<Provider> executor, std::string custom_model, ToolExecutor tools) {
  OrchestratorProvider p;
  p.compound = NewChatCompletion(base_url, backend);
  p.customExecutor = std::move(executor);
  p.customModel = std::move(custom_model);
  p.tools = std::move(tools);
  return p;
}

Result<ChatResponse> OrchestratorProvider::Chat(Context& ctx, const ChatRequest& req) {
  if (!customExecutor) return Failf("orchestrator has no executor provider");
  // This is a copy the loop can extend, so the caller's messages stay unchanged.
  std::vector<ChatMessage> conversation = req.Messages;
  if (!req.UserPrompt.empty()) conversation.push_back(UserMessage(req.UserPrompt));
  const std::vector<std::string> offered = extractToolNames(req.Tools);

  // The request's model is ignored and every turn goes to customModel. Calls written in text are
  // also taken, a repeated call stops the loop, and an empty tool result is sent as "Success".
  ToolLoop loop{
      .system_prompt = req.SystemPrompt,
      .model = customModel,
      .tools = req.Tools,
      .max_turns = kToolIterations,
      .calls_from_text = true,
      .stop_on_repeat = true,
      .empty_text = "Success",
      .run =
          [&](const ChatToolCall& call, bool) {
            // Routing is by name alone: a compound tool name never reaches the project executor,
            // whether or not it was offered.
            return compoundTools().contains(call.Name) ? runCompoundTool(ctx, compound, req.SystemPrompt, call)
                                                       : runProjectTool(tools, offered, call);
          },
      .on_turn = [](int turn) { debugBlock(Sprintf("[ORCHESTRATOR] Iteration %d/%d\n", turn, kShownIterationLimit)); },
      .on_reply =
          [](const ChatResponse&, const std::vector<ChatToolCall>& calls, bool parsed) {
            if (parsed && !calls.empty())
              debugBlock(
                  Sprintf("[ORCHESTRATOR] Parsed %d tool calls from text\n", static_cast<int64_t>(calls.size())));
          },
  };
  debugBlock("\n[ORCHESTRATOR] Starting autonomous execution loop\n");
  auto run = RunToolLoop(ctx, *customExecutor, loop, std::move(conversation));
  if (!run) return Fail(run.error());
  switch (run->end) {
    case ToolLoopEnd::kAnswered: {
      debugBlock("[ORCHESTRATOR] No more tools to call, returning final response\n");
      // Only the text and finish reason are kept; tool calls in the last reply are dropped.
      ChatResponse out = textOnly(std::move(run->reply.Text));
      out.FinishReason = run->reply.FinishReason;
      return out;
    }
    case ToolLoopEnd::kRepeated:
      // A repeated call means the model is going round in circles: its
      // earlier answer is the best there is.
      debugBlock(
          Sprintf("[ORCHESTRATOR] Tool %s called %d times with same args - forcing stop\n", run->last_call.Name, 2));
      // The text RunToolLoop left in reply is returned without a finish reason, and no further
      // request is made.
      return textOnly(std::move(run->reply.Text));
    case ToolLoopEnd::kEndedByTool:
    // Both cases fall through to the forced final answer below.
    case ToolLoopEnd::kTurnsUsed: break;
  }

  debugBlock("[ORCHESTRATOR] Reached iteration limit - forcing final answer\n");
  // The accumulated conversation, tool results included, is sent once more with the note appended
  // to the system prompt.
  auto final_reply = AskOn(ctx, *customExecutor, customModel, req.SystemPrompt + std::string(kFinalAnswerNote),
                           std::move(run->conversation));
  if (!final_reply) return Fail(final_reply.error());
  ChatResponse out = textOnly(final_reply->Text);
  out.FinishReason = final_reply->FinishReason;
  return out;
}

Result<void> OrchestratorProvider::ChatStream(Context& ctx, const ChatRequest& req,
                                              const std::function<void(std::string_view)>& on_text) {
  // Nothing is streamed: the whole Chat result is produced first and handed to on_text in one
  // piece, even when it is empty.
  auto reply = Chat(ctx, req);
  if (!reply) return Fail(reply.error());
  on_text(reply->Text);
  return Ok();
}

}  // namespace tarnvik::llm
