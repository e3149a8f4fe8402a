/*
 * Runs the tool-calling conversation. Each turn sends the whole conversation with the tools and
 * takes the reply's native calls or, when allowed, calls parsed from its text. It records an
 * assistant message carrying those calls, then appends one tool message per call. Per-call checks
 * run in this order: cut-off reply, repeat, offered name, then the caller's run function, whose
 * outcome is worded into content.
 */
#include "internal/llm/toolloop.hpp"

#include <algorithm>
#include <map>

#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/llm/toolparse.hpp"
#include "internal/llm/wire.hpp"

namespace tarnvik::llm {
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

ChatMessage toolMessage(std::string content, const ChatToolCall& call) {
  ChatMessage m;
  m.Role = "tool";
  m.Content = std::move(content);
  m.Name = call.Name;
  m.ToolCallID = call.ID;
  return m;
}

// The last result the conversation holds for a tool: the answer to a call
// repeated with the same arguments.
std::string lastResultOf(const std::vector<ChatMessage>& conversation, const std::string& tool) {
  // The search runs from the end and matches by tool name only, so it finds the newest answer of
  // that tool, whatever its arguments.
  auto last = std::find_if(conversation.rbegin(), conversation.rend(),
                           [&](const ChatMessage& m) { return m.Role == "tool" && m.Name == tool; });
  return last != conversation.rend() ? last->Content : "Task completed.";
}

bool offers(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

ToolLoopResult ended(ToolLoopEnd end, std::string text, std::vector<ChatMessage> conversation,
                     const ChatToolCall& call) {
  ToolLoopResult r;
  r.end = end;
  r.reply.Text = std::move(text);
  r.conversation = std::move(conversation);
  r.last_call = call;
  return r;
}

}  // namespace

Result<nlohmann::json> DecodeToolArguments(std::string_view text) {
  auto args = base::ParseJSON(text);
  if (!args) return Fail(args.error());
  // The text "null" reads as no arguments, an empty object; "[1]" or "3" fail as not an object.
  if (args->is_null()) *args = nlohmann::json::object();
  if (!args->is_object()) return Fail(base::TypeError("an object", *args));
  return args;
}

std::string cutLongResult(const std::string& content) {
  if (content.size() <= kMaxResultBytes) return content;
  auto lines = base::SplitLines(content);
  if (lines.size() <= kMaxResultLines) return content.substr(0, kMaxResultBytes) + "\n\n... [truncated]";
  return joinLines(lines, 0, kKeptEdgeLines) + "\n\n... [" + std::to_string(lines.size() - 2 * kKeptEdgeLines) +
         " lines omitted] ...\n\n" + joinLines(lines, lines.size() - kKeptEdgeLines, lines.size());
}

Result<ToolLoopResult> RunToolLoop(Context& ctx, Provider& provider, const ToolLoop& loop,
                                   std::vector<ChatMessage> conversation) {
  // Names are extracted once per run; when offered_only is off the list stays empty and is never
  // consulted.
  const std::vector<std::string> offered =
      loop.offered_only ? extractToolNames(loop.tools) : std::vector<std::string>{};
  std::map<std::string, int> calls_seen;

  for (int turn = 1; turn <= loop.max_turns; ++turn) {
    if (loop.on_turn) loop.on_turn(turn);
    ChatRequest req;
    req.SystemPrompt = loop.system_prompt;
    req.Model = loop.model;
    req.Messages = conversation;
    req.Tools = loop.tools;
    auto reply = provider.Chat(ctx, req);
    if (!reply) return Fail(reply.error());

    std::vector<ChatToolCall> calls = reply->ToolCalls;
    const bool parsed = calls.empty() && loop.calls_from_text && !reply->Text.empty();
    if (parsed) calls = ParseToolCallsFromText(reply->Text);
    if (loop.on_reply) loop.on_reply(*reply, calls, parsed);
    // A reply without calls ends the run as kAnswered, the default end; the returned conversation
    // does not include that final reply.
    if (calls.empty()) {
      ToolLoopResult r;
      r.reply = std::move(*reply);
      r.conversation = std::move(conversation);
      return r;
    }

    ChatMessage assistant;
    assistant.Role = "assistant";
    // The assistant message goes in before the tool messages, which answer its calls by id.
    if (!parsed || loop.parsed_calls_keep_text) assistant.Content = reply->Text;
    assistant.ToolCalls = calls;
    conversation.push_back(std::move(assistant));

    for (const ChatToolCall& call : calls) {
      // A reply cut at the output limit may carry a cut call (a file's
      // content ending mid-line): the turn goes on as after a failed call.
      if (CutOff(*reply)) {
        // Answering here, before the repeat count, means cut calls are neither counted nor run.
        conversation.push_back(toolMessage(std::string(kCutOffToolText), call));
        continue;
      }
      // The key is the name plus the raw argument text, counted before running. The second
      // identical call ends the run without being run, leaving the assistant message without an
      // answer to it.
      if (loop.stop_on_repeat && ++calls_seen[call.Name + ":" + call.Arguments] > 1) {
        std::string last = lastResultOf(conversation, call.Name);
        return ended(ToolLoopEnd::kRepeated, std::move(last), std::move(conversation), call);
      }
      if (loop.on_call) loop.on_call(call);
      std::string content;
      // on_call has already fired for an unknown name, and its fixed content is neither worded nor
      // cut.
      if (loop.offered_only && !offers(offered, call.Name)) {
        content = std::string(kUnknownToolContent);
      } else {
        ToolOutcome outcome = loop.run(call, parsed);
        if (outcome.ends_run)
          return ended(ToolLoopEnd::kEndedByTool, std::move(outcome.result), std::move(conversation), call);
        // as_is wins over error. Only when both error and result are empty does the content become
        // empty_text.
        if (outcome.as_is) content = std::move(outcome.result);
        else if (!outcome.error.empty()) content = "Error: " + outcome.error;
        else if (outcome.result.empty()) content = loop.empty_text;
        else content = std::move(outcome.result);
        if (loop.cut_long) content = cutLongResult(content);
      }
      conversation.push_back(toolMessage(std::move(content), call));
    }
  }
  // With max_turns zero or below, no request is made and this is returned at once with an empty
  // last_call.
  return ended(ToolLoopEnd::kTurnsUsed, "", std::move(conversation), {});
}

}  // namespace tarnvik::llm
