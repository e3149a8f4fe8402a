// The one loop of a model that calls tools: each turn sends the conversation,
// runs the calls of the reply and hands their outcomes back as "tool"
// messages, until a reply asks for nothing or the turns run out. The agents,
// the orchestrator and run mode all turn through it; what differs between
// them (limits, prompts, wording of outcomes, what a call may run) is passed
// in.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::llm {

// What running one tool call gave.
struct ToolOutcome {
  std::string result = {};
  std::string error = {};  // not empty: the model reads "Error: " and this instead of the result
  // The run ends at once with result as its answer; no tool message is sent
  // and the rest of the reply's calls are not run.
  bool ends_run = false;
  // The result is the tool message as it stands: no "Error: " before it and
  // no empty text in its place.
  bool as_is = false;
};

struct ToolLoop {
  std::string system_prompt = {};
  std::string model = {};
  std::vector<nlohmann::json> tools = {};  // the definitions offered with every turn
  int max_turns = 1;

  // Calls a model wrote into the text of a reply without native calls count
  // as its calls; they join the conversation under the reply's text, or
  // under an empty one when parsed_calls_keep_text is false.
  bool calls_from_text = false;
  bool parsed_calls_keep_text = true;
  // Only offered tools run; any other name gets "Error: Unknown tool", so an
  // agent that only looks cannot be steered into writing by a name it was
  // never given.
  bool offered_only = false;
  // A call repeated with the same name and argument text means the model is
  // going round in circles: the run ends with that tool's last result
  // ("Task completed." when there is none), the call not run again.
  bool stop_on_repeat = false;
  // The content of a call that gave neither output nor error.
  std::string empty_text = {};
  // Whether contents pass through cutLongResult.
  bool cut_long = false;

  // Runs one call; parsed tells a call read from the reply's text.
  std::function<ToolOutcome(const ChatToolCall& call, bool parsed)> run = {};

  // Optional hooks for progress and trace lines: at the start of each turn
  // (numbered from 1), on each reply with the calls it makes, and before a
  // call runs.
  std::function<void(int turn)> on_turn = {};
  std::function<void(const ChatResponse& reply, const std::vector<ChatToolCall>& calls, bool parsed)> on_reply = {};
  std::function<void(const ChatToolCall& call)> on_call = {};
};

enum class ToolLoopEnd {
  kAnswered,     // a reply asked for no tool: reply is that reply
  kEndedByTool,  // a call's outcome ended the run: reply.Text is its result
  kRepeated,     // stop_on_repeat ended it: reply.Text is the earlier result
  kTurnsUsed,    // every turn asked for tools; the caller may close the run
};

struct ToolLoopResult {
  ToolLoopEnd end = ToolLoopEnd::kAnswered;
  ChatResponse reply;
  std::vector<ChatMessage> conversation;  // the working list as the loop left it
  ChatToolCall last_call;                 // the call that ended it (kEndedByTool, kRepeated)
};

// Runs the loop on conversation (the caller's list is the caller's: pass a
// copy). A failing model call ends it with that error unchanged; tool
// failures never do. The context goes to every model call, so a cancelled
// run ends at the next one. A reply cut at the output limit runs none of its
// calls: each is answered with kCutOffToolText.
Result<ToolLoopResult> RunToolLoop(Context& ctx, Provider& provider, const ToolLoop& loop,
                                   std::vector<ChatMessage> conversation);

// A call's arguments as the tool set reads them: a JSON object, with null
// standing for no arguments; anything else is an error.
Result<nlohmann::json> DecodeToolArguments(std::string_view text);

// Outputs over 10,000 bytes: up to 200 lines keep their first 10,000 bytes
// and a "[truncated]" marker; longer ones keep the first and last 100 lines
// around a count of the lines left out.
std::string cutLongResult(const std::string& content);

inline constexpr std::string_view kUnknownToolContent = "Error: Unknown tool";

}  // namespace tarnvik::llm
