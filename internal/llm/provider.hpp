// The one road to a language model: the Provider interface and the records
// every caller fills and reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/tools/projectfile.hpp"

namespace tarnvik::llm {

struct ChatToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // JSON text of an object
  bool operator==(const ChatToolCall&) const = default;
};

struct ChatMessage {
  std::string Role;  // "system", "user", "assistant" or "tool"
  std::string Content;
  std::string Name;                     // on a "tool" message: the tool
  std::string ToolCallID;               // on a "tool" message: the call it answers
  std::vector<ChatToolCall> ToolCalls;  // on an "assistant" message
  bool operator==(const ChatMessage&) const = default;
};

// A "user" turn with the content.
inline ChatMessage UserMessage(std::string content) {
  ChatMessage m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

struct ChatRequest {
  std::string SystemPrompt;  // always sent first, even when empty
  std::string UserPrompt;    // appended after Messages when not empty
  std::string Model;
  std::vector<ChatMessage> Messages;
  std::vector<nlohmann::json> Tools;  // function-tool definitions, passed on as they are
};

struct ChatResponse {
  std::string Text;
  std::vector<ChatToolCall> ToolCalls;
  // Why the model stopped, in the service's word ("stop", "length",
  // "tool_calls"; Ollama's "done_reason"); empty when it does not say.
  std::string FinishReason = {};
};

// Whether the reply stopped at the model's output limit, not at its end: its
// text is a beginning only.
bool CutOff(const ChatResponse& reply);

// The tool message that answers each tool call of a cut reply: its
// arguments may be cut too (a file's content half written), so none is run.
inline constexpr std::string_view kCutOffToolText =
    "Error: your reply was cut off at the output limit, so this tool call was not run and nothing was done. "
    "Send it again in smaller pieces.";

class Provider {
 public:
  virtual ~Provider() = default;
  // One model request; blocks until the reply is complete.
  virtual Result<ChatResponse> Chat(Context& ctx, const ChatRequest& req) = 0;
};

// One request without a conversation or tools: the system prompt, then the
// user prompt, to the model. Errors are the provider's, unchanged.
Result<ChatResponse> Ask(Context& ctx, Provider& provider, std::string_view model, std::string_view system,
                         std::string_view user);

// The text of a reply that is to replace the whole file at path: a reply
// cut at the output limit is refused ("answer was cut off at the model's
// output limit: <path> left as it was"), since half a file would drop the
// rest of the one it replaces.
Result<std::string> WholeFileText(const ChatResponse& reply, std::string_view path);

// "A model writes a project file": what the door needs to know. Every
// generator, fixer and rewriter goes through FileFromReply or AskForFile,
// so the rules of a model's file live in one place: a cut reply writes
// nothing, the text parses as the file's kind (a Go answer is a Go source
// file in the package that is there), a rewrite keeps what the file
// declared, an append is checked as the whole file it makes, and the file
// lands beneath the project root only (tools::writeProjectFile).
struct FileRequest {
  std::string system{};  // the request: the system prompt
  std::string user{};    // and the user prompt
  // The file, relative to the project directory or absolute inside it.
  std::string path{};
  // The extraction rule that cuts the file's code out of the answer; the
  // answer as it came when empty.
  std::function<std::string(std::string_view answer)> extract = {};
  // What the text must parse as; the kind the path implies when unset.
  std::optional<tools::FileKind> kind = {};
  // The whole file made from the code, as an append puts it after the text
  // there; the code itself when empty. The whole file is checked.
  std::function<std::string(const std::string& code)> compose = {};
  // Backup, declarations kept (tools::WriteOptions).
  tools::WriteOptions write = {};
  // Without it the text is checked as the write would check it and
  // nothing is written: a preview, or a write a caller makes later.
  bool apply = true;
};

struct FileResult {
  std::string code;        // what the extraction rule cut from the answer
  std::string text;        // the whole file as checked (and written)
  tools::Written written;  // where it went; backedUp tells of a backup
  bool wrote = false;
};

// The door for a reply already in hand (an agent's, say).
Result<FileResult> FileFromReply(const ChatResponse& reply, const std::string& projectDir, const FileRequest& req);

// One request without a conversation or tools, then FileFromReply.
Result<FileResult> AskForFile(Context& ctx, Provider& provider, std::string_view model, const std::string& projectDir,
                              const FileRequest& req);

// A message as JSON: "role", "content", and "name", "tool_call_id",
// "tool_calls" only when not empty; each tool call as {"ID", "Name", "Arguments"}.
nlohmann::ordered_json ChatMessageToJSON(const ChatMessage& m);
Result<ChatMessage> ChatMessageFromJSON(const nlohmann::json& j);

}  // namespace tarnvik::llm
