// The chat REPL: lines typed at the terminal go, with the earlier
// conversation and the small project files, to the chat turn; slash commands
// manage the conversation.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.hpp"
#include "internal/prompt/builder.hpp"
#include "internal/repl/context.hpp"
#include "internal/repl/lineedit.hpp"

namespace tarnvik::repl {

// One answer of the model for a whole prompt.
using ChatFunc = std::function<Result<std::string>(std::string_view prompt)>;

struct ChatREPL {
  std::unique_ptr<LineEditor> rl{};
  ContextManager ctxMgr;
  prompt::Builder builder{};
  std::string model{};

  // Where the REPL talks; the chat turn and the terminal test unless a test
  // hands in others.
  ChatFunc chat{};
  std::function<bool()> interactive{};
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;

  // Answers the message when there is one; off a terminal that is all, and
  // a failed answer is the error returned. At a terminal a failure is shown
  // and the loop of Run follows.
  Result<void> RunWithInitialMessage(const std::string& message);
  Result<void> Run();

  // Handled is always true for a slash line; exit asks the loop to end.
  std::pair<bool, bool> handleCommand(const std::string& line);
  Result<void> processMessage(const std::string& message);
  void showHelp();
  void showHistory();
};

Result<ChatREPL> NewChatREPL(int maxTokens, int maxMessages);

// Ctrl+L (form feed) and Ctrl+Z are dropped so they neither clear the screen
// nor suspend the chat; every other character is kept.
std::pair<wchar_t, bool> filterInput(wchar_t c);

// The chat model of the setup: defaults.model as an alias of the default
// backend, else as a name, else the backend's default_model; "gpt-4" when
// the setup cannot be loaded.
std::string resolveChatModel();

}  // namespace tarnvik::repl
