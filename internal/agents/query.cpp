/*
 * Answers questions about a project through a tool loop that can run only the four read-only tools
 * it offers, for at most kQueryMaxIterations turns. If the loop ends for any reason other than
 * using up its turns, its last reply is the answer. Otherwise one closing call follows, with
 * kQueryFinalPrompt as system prompt and no tools, on the loop's conversation after assistant tool
 * calls and their texts have been emptied. ExecuteReply returns that whole response; Execute keeps
 * only its text. Errors from the loop or the closing call pass through unchanged.
 */
#include "internal/agents/query.hpp"

#include "internal/agents/toolloop_internal.hpp"
#include "internal/base/format.hpp"
#include "internal/diag/diag.hpp"

namespace tarnvik::agents {

// System prompt for the tool turns only; the closing call uses kQueryFinalPrompt instead.
const std::string_view kQuerySystemPrompt =
    "You are a code reader and explainer. Your job is to read and understand code.\n"
    "\n"
    "You can:\n"
    "- List files in directories\n"
    "- Read file contents\n"
    "- Search for patterns in the code\n"
    "- Explain the code structure\n"
    "\n"
    "You CANNOT modify files.\n"
    "\n"
    "Be concise and direct in your explanations.";

const std::string_view kQueryFinalPrompt =
    "Based on the tool results above, provide a clear and concise answer to the user's question. "
    "Answer directly and do not suggest any further actions or next steps.";

// read_file requires path and search_code requires pattern; list_files and project_map have no
// required parameters. Tests check this order.
std::vector<nlohmann::json> queryToolDefinitions() {
  return {
      toolDefinition("read_file", "Read file contents", {{"path", "string", "File path"}}, {"path"}),
      toolDefinition("list_files", "List files in directory",
                     {{"path", "string", "Directory path"}, {"pattern", "string", "Glob pattern (e.g., *.go)"}}, {}),
      toolDefinition("search_code", "Search for pattern in code",
                     {{"pattern", "string", "Search pattern"}, {"file_pattern", "string", "File pattern filter"}},
                     {"pattern"}),
      toolDefinition("project_map", "Get project structure", {{"max_depth", "integer", "Max depth"}}, {}),
  };
}

QueryAgent NewQuery(std::shared_ptr<llm::Provider> provider, std::string cwd, std::string model) {
  return QueryAgent{std::move(provider), std::move(cwd), std::move(model)};
}

Result<std::string> QueryAgent::Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                                        const ProgressCallback& progress) const {
  auto reply = ExecuteReply(ctx, messages, progress);
  if (!reply) return Fail(reply.error());
  return std::move(reply->Text);
}

Result<llm::ChatResponse> QueryAgent::ExecuteReply(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                                                   const ProgressCallback& progress) const {
  // With offered_only set, a call to a tool outside this list, such as write_file or run_command,
  // gets "Error: Unknown tool" and does not run. The tests show empty tool output reported as
  // "Success", for example list_files on an empty directory.
  llm::ToolLoop loop{.system_prompt = std::string(kQuerySystemPrompt),
                     .model = model,
                     .tools = queryToolDefinitions(),
                     .max_turns = kQueryMaxIterations,
                     // Only the offered read-only tools run: a question never writes.
                     .offered_only = true,
                     .empty_text = "Success",
                     .run = projectToolRunner(cwd),
                     .on_turn =
                         [&](int turn) {
                           // Turns are counted from 1, so the first turn reads "1/3".
                           const std::string counter = Sprintf("%d/%d", turn, kQueryMaxIterations);
                           if (progress) progress(Sprintf("Query: Thinking (Iteration %s)...", counter));
                           diag::Debugf("QUERY", "Iteration %s", counter);
                         },
                     .on_call = executingLine(progress, "Query")};
  auto run = llm::RunToolLoop(ctx, *provider, loop, messages);
  if (!run) return Fail(run.error());
  // A text reply ends the loop before its turns run out and is returned as is, even when its text
  // is empty.
  if (run->end != llm::ToolLoopEnd::kTurnsUsed) return std::move(run->reply);

  if (progress) progress("Query: Generating response...");
  // The closing call carries no tools, and some services reject tool calls
  // that no offered tool matches, so the calls (and their texts) go.
  std::vector<llm::ChatMessage> cleaned = std::move(run->conversation);
  // Only assistant messages with tool calls are emptied, and the tool results stay, so the closing
  // answer can still draw on them. The message count does not change: user plus three
  // assistant/tool pairs is still seven messages, with empty assistants at 1, 3 and 5.
  for (llm::ChatMessage& m : cleaned) {
    if (m.Role == "assistant" && !m.ToolCalls.empty()) {
      m.ToolCalls.clear();
      m.Content.clear();
    }
  }
  // The whole ChatResponse is kept rather than its text alone, for ExecuteReply's callers.
  auto reply = llm::AskOn(ctx, *provider, model, kQueryFinalPrompt, std::move(cleaned));
  if (!reply) return Fail(reply.error());
  return std::move(*reply);
}

}  // namespace tarnvik::agents
