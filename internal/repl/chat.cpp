/*
 * Builds and drives the chat REPL. NewChatREPL puts together a line editor, a context manager, the
 * model name from the setup and the default chat turn; the editor gets a history file only when a
 * home directory is known. RunWithInitialMessage can answer one message first and then hands over
 * to Run. Run reads lines until EOF, an exit command or a read error. Slash lines go to
 * handleCommand, and every other line goes to processMessage, which builds the prompt, prints the
 * answer and records both sides in the context manager.
 */
#include "internal/repl/chat.hpp"

#include <ctime>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/modes/chat.hpp"
#include "internal/proc/tty.hpp"

namespace tarnvik::repl {
namespace {

constexpr wchar_t kCtrlL = 12;
constexpr wchar_t kCtrlZ = 26;
// Passed to the editor as the number of history entries it keeps.
constexpr int kHistoryLimit = 500;

// "HH:MM" in local time; the zero time of a loaded message shows as 00:00.
std::string clock(const std::optional<base::TimePoint>& t) {
  if (!t) return "00:00";
  return base::FormatLocal(*t, "%H:%M");
}

}  // namespace

std::pair<wchar_t, bool> filterInput(wchar_t c) {
  // The first element is always the character unchanged; only the flag decides whether it is kept.
  if (c == kCtrlL || c == kCtrlZ) return {c, false};
  return {c, true};
}

std::string resolveChatModel() {
  auto loaded = config::LoadSetup();
  if (loaded.error) return "gpt-4";
  const config::Setup& setup = loaded.setup;
  config::BackendConfig backend;
  // If the default backend is missing, backend stays empty: no alias matches and default_model is
  // empty, so a non-empty model name is returned as it stands.
  if (auto it = setup.backend.find(setup.defaults.backend); it != setup.backend.end()) backend = it->second;
  const std::string& name = setup.defaults.model;
  // With models {fast: mapped-fast}, "fast" gives "mapped-fast"; "plain-name" is not an alias and
  // is returned below; "" falls through to default_model, such as "dm".
  if (auto it = backend.models.find(name); it != backend.models.end()) return it->second;
  if (!name.empty()) return name;
  return backend.default_model;
}

Result<ChatREPL> NewChatREPL(int maxTokens, int maxMessages) {
  const std::string home = files::HomeDir();
  LineEditorConfig cfg;
  cfg.prompt = "> ";
  std::unique_ptr<LineEditor> rl;
  // Without a home directory the editor gets only the prompt: no history file, limit, interrupt
  // prompt, search folding or input filter.
  if (!home.empty()) {
    cfg.historyFile = home + "/.tarnvik_history";
    cfg.historyLimit = kHistoryLimit;
    cfg.interruptPrompt = "^C";
    cfg.historySearchFold = true;
    cfg.filterInput = filterInput;
    auto editor = NewLineEditor(std::move(cfg));
    if (!editor) return Fail(Errorf("failed to create readline instance with history: %w", editor.error()));
    rl = std::move(*editor);
  } else {
    auto editor = NewLineEditor(std::move(cfg));
    if (!editor) return Fail(Errorf("failed to create readline instance: %w", editor.error()));
    rl = std::move(*editor);
  }
  // The chat turn and the terminal test are set here as fields, so tests can replace them on the
  // struct after construction.
  return ChatREPL{
      .rl = std::move(rl),
      .ctxMgr = NewContextManager(maxTokens, maxMessages),
      .builder = prompt::NewDefaultBuilder(),
      .model = resolveChatModel(),
      .chat = [](std::string_view p) { return modes::ChatWithResponse(p, {}); },
      .interactive = proc::isInteractiveTTY,
  };
}

Result<void> ChatREPL::RunWithInitialMessage(const std::string& message) {
  if (!message.empty()) {
    // On a fresh REPL nothing has loaded the file context yet, because only Run loads it. This
    // first prompt is therefore the bare message.
    auto r = processMessage(message);
    // Off a terminal the one answer is the command's outcome: a failed turn
    // is the command's error (and its exit status), not a line of output.
    if (!interactive()) {
      if (!r) return Fail(r.error());
      *out << "\n";
      out->flush();
      return Ok();
    }
    // At a terminal a failure does not end the session; it is printed and the loop of Run follows.
    if (!r) *out << Sprintf("Error: %v\n", r.error());
    *out << "\n";
    out->flush();
  }
  return Run();
}

Result<void> ChatREPL::Run() {
  // Off a terminal Run returns at once. RunWithInitialMessage with an empty message therefore
  // prints nothing and succeeds.
  if (!interactive()) return Ok();
  *out << "Tarnvik Chat REPL - Type /help for commands\n\n";
  // The file context is reloaded on every Run; a failure is only a warning, and the loop runs with
  // no files.
  if (auto r = ctxMgr.UpdateFileContext(); !r) *out << Sprintf("Warning: Failed to load file context: %v\n", r.error());
  for (;;) {
    out->flush();
    ReadResult read = rl->ReadLine();
    switch (read.status) {
      // Ctrl+C does not end the session; only EOF, /exit, /quit or a read error do.
      case ReadStatus::kInterrupt: *out << "\nUse /exit or Ctrl+D to quit\n"; continue;
      case ReadStatus::kEOF:
        *out << "\nGoodbye!\n";
        out->flush();
        return Ok();
      case ReadStatus::kError:
        *err << Sprintf("REPL error: %v\n", read.error);
        return Fail(Errorf("failed to read input: %w", read.error));
      case ReadStatus::kLine: break;
    }
    const std::string line(base::TrimSpace(read.line));
    if (line.empty()) continue;
    if (line.starts_with("/")) {
      // handleCommand returns handled as true on every path, so no slash line, known or unknown,
      // ever reaches the model.
      auto [handled, exit] = handleCommand(line);
      if (exit) {
        out->flush();
        return Ok();
      }
      if (handled) continue;
    }
    if (auto r = processMessage(line); !r) *out << Sprintf("Error: %v\n", r.error());
  }
}

std::pair<bool, bool> ChatREPL::handleCommand(const std::string& line) {
  const std::vector<std::string> words = base::Fields(line);
  // Only the first word after the command is used as its argument, so "/save one.json two.json"
  // writes only one.json.
  const std::string cmd = words.empty() ? line : words[0];
  const std::string arg = words.size() > 1 ? words[1] : std::string();
  std::ostream& o = *out;
  // Exit returns before the shared handled-but-stay result at the end.
  if (cmd == "/exit" || cmd == "/quit") {
    o << "Goodbye!\n";
    return {true, true};
  }
  if (cmd == "/help") {
    showHelp();
  } else if (cmd == "/clear") {
    ctxMgr.Clear();
    o << "Conversation history cleared.\n";
  } else if (cmd == "/save") {
    if (arg.empty()) {
      o << "Usage: /save <filename>\n";
    } else if (auto r = ctxMgr.SaveConversation(arg); !r) {
      o << Sprintf("Failed to save: %v\n", r.error());
    } else {
      o << Sprintf("Conversation saved to %s\n", arg);
    }
  } else if (cmd == "/load") {
    if (arg.empty()) {
      o << "Usage: /load <filename>\n";
    } else if (auto r = ctxMgr.LoadConversation(arg); !r) {
      o << Sprintf("Failed to load: %v\n", r.error());
    } else {
      o << Sprintf("Conversation loaded from %s\n", arg);
    }
  } else if (cmd == "/context") {
    o << ctxMgr.GetStatus() << "\n";
  } else if (cmd == "/files") {
    o << "Files in context:\n";
    const std::string files = ctxMgr.GetFileContext();
    o << (files.empty() ? std::string("  No files in context\n") : files + "\n");
  } else if (cmd == "/history") {
    showHistory();
  } else {
    o << Sprintf("Unknown command: %s (type /help for available commands)\n", cmd);
  }
  return {true, false};
}

Result<void> ChatREPL::processMessage(const std::string& message) {
  // Both texts are taken before the new message is added, so the "Previous conversation" part
  // never repeats the question it comes before.
  const std::string conversation = ctxMgr.GetContext();
  const std::string files = ctxMgr.GetFileContext();
  // The question is recorded before the model is asked, so it stays in the history even when the
  // turn fails.
  ctxMgr.AddMessage("user", message, estimateTokens(message));
  std::string p;
  // There are four shapes, depending on which parts are empty. The parts are separated by blank
  // lines, and "User: " and the message always come last.
  if (conversation.empty() && files.empty()) {
    p = message;
  } else if (conversation.empty()) {
    p = "Relevant files:\n" + files + "\n\nUser: " + message;
  } else if (files.empty()) {
    p = "Previous conversation:\n" + conversation + "\n\nUser: " + message;
  } else {
    p = "Previous conversation:\n" + conversation + "\n\nRelevant files:\n" + files + "\n\nUser: " + message;
  }
  out->flush();
  auto answer = chat(p);
  if (!answer) {
    // The chat turn already says "chat error: "; saying it twice says nothing more.
    if (answer.error().message().starts_with("chat error: ")) return Fail(answer.error());
    return Fail(Errorf("chat error: %w", answer.error()));
  }
  *out << base::Printable(*answer) << "\n\n";
  out->flush();
  // Adding the answer may trim older messages under the manager's token and message limits.
  ctxMgr.AddMessage("assistant", *answer, estimateTokens(*answer));
  return Ok();
}

void ChatREPL::showHelp() {
  *out << "REPL Commands:\n"
          "  /exit, /quit   - Exit the chat\n"
          "  /clear         - Clear conversation history\n"
          "  /save <file>   - Save conversation to file\n"
          "  /load <file>   - Load conversation from file\n"
          "  /context       - Show context statistics\n"
          "  /files         - List files in context\n"
          "  /history       - Show conversation history\n"
          "  /help          - Show this help\n"
          "\n"
          "All other input will be processed as a chat message.\n";
}

void ChatREPL::showHistory() {
  // This gives at most five messages, oldest first, and fewer when the history is shorter.
  const std::vector<Message> recent = ctxMgr.GetRecentMessages(5);
  *out << Sprintf("Last %d messages:\n", static_cast<int64_t>(recent.size()));
  for (const Message& m : recent)
    *out << Sprintf("[%s] %s: %s\n", clock(m.Timestamp), displayRole(m.Role), base::Printable(m.Content));
}

}  // namespace tarnvik::repl
