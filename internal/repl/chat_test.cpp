/*
 * Tests the chat REPL off a terminal with a scripted model, and also the input filter, model
 * resolution from a temporary HOME, and the line editor's history file helpers. The Chat fixture
 * points the REPL's chat turn, terminal test and output streams at its own state, so each test can
 * read back the prompts sent and the text printed. Tests that touch the file system work in
 * temporary directories named with the process id and remove them when done.
 */
#include "internal/repl/chat.hpp"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/files/files.hpp"

namespace tarnvik::repl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A chat REPL off the terminal whose model answers A1, A2, ... and records
// every prompt; failing makes the next answer an error.
struct Chat {
  Chat() {
    // An answer is numbered by the count of prompts so far, so a failed turn still uses up a
    // number.
    repl.chat = [this](std::string_view p) -> Result<std::string> {
      prompts.emplace_back(p);
      if (failing) return Fail("model is down");
      return "A" + std::to_string(prompts.size());
    };
    // Always off a terminal: Run returns at once, and RunWithInitialMessage stops after the one
    // answer.
    repl.interactive = [] { return false; };
    repl.out = &out;
    repl.err = &err;
  }
  // These limits are the figures that /context reports below: 50 messages and 8000 tokens.
  ChatREPL repl{.ctxMgr = NewContextManager(8000, 50)};
  std::vector<std::string> prompts;
  bool failing = false;
  std::ostringstream out, err;
};

TEST(ChatREPL, FourPromptShapes) {
  Chat c;
  ASSERT_TRUE(c.repl.processMessage("M1").has_value());
  ASSERT_TRUE(c.repl.processMessage("M2").has_value());
  EXPECT_EQ(c.prompts[0], "M1");
  // The history lines are joined with single newlines and carry display roles; a blank line
  // separates them from the new question.
  EXPECT_EQ(c.prompts[1], "Previous conversation:\nUser: M1\nAssistant: A1\n\nUser: M2");
  // Each answer is printed followed by a blank line.
  EXPECT_EQ(c.out.str(), "A1\n\nA2\n\n");

  const fs::path dir = fs::temp_directory_path() / ("repl-chat-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.go") << "package a\n";
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  // UpdateFileContext reads the current directory, so the directory is switched only for this call
  // and restored before anything can fail.
  const auto loaded = c.repl.ctxMgr.UpdateFileContext();
  fs::current_path(old);
  fs::remove_all(dir);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(c.repl.processMessage("M3").has_value());
  // The section is "### a.go\n", then the file text "package a\n", then the section's own "\n";
  // the prompt then adds "\n\nUser: ", giving four newlines in a row.
  EXPECT_EQ(c.prompts[2],
            "Previous conversation:\nUser: M1\nAssistant: A1\nUser: M2\nAssistant: A2\n\nRelevant files:\n"
            "### a.go\npackage a\n\n\n\nUser: M3");
  // Clear drops the messages but keeps the file context, so the fourth prompt takes the files-only
  // shape.
  c.repl.ctxMgr.Clear();
  ASSERT_TRUE(c.repl.processMessage("M4").has_value());
  EXPECT_EQ(c.prompts[3], "Relevant files:\n### a.go\npackage a\n\n\n\nUser: M4");
}

TEST(ChatREPL, FailedTurnKeepsTheQuestion) {
  Chat c;
  c.failing = true;
  // Off a terminal the failed answer is the outcome, so the command exits 1.
  auto failed = c.repl.RunWithInitialMessage("hello");
  ASSERT_FALSE(failed.has_value());
  // The "chat error: " prefix appears exactly once.
  EXPECT_EQ(failed.error().message(), "chat error: model is down");
  // A failed turn off a terminal prints nothing; the error is the only outcome.
  EXPECT_EQ(c.out.str(), "");
  // Only the question is kept; no assistant message follows it.
  ASSERT_EQ(c.repl.ctxMgr.messages().size(), 1u);
  EXPECT_EQ(c.repl.ctxMgr.messages()[0].Content, "hello");

  Chat ok;
  ASSERT_TRUE(ok.repl.RunWithInitialMessage("hello").has_value());
  // processMessage prints "A1\n\n", and RunWithInitialMessage adds one more newline.
  EXPECT_EQ(ok.out.str(), "A1\n\n\n");
  Chat quiet;
  // An empty message skips the model entirely, and Run returns off a terminal.
  ASSERT_TRUE(quiet.repl.RunWithInitialMessage("").has_value());
  EXPECT_EQ(quiet.out.str(), "");
  EXPECT_TRUE(quiet.prompts.empty());
}

TEST(ChatREPL, SlashCommands) {
  Chat c;
  ChatREPL& r = c.repl;
  const fs::path dir = fs::temp_directory_path() / ("repl-slash-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // object.json is valid JSON but not an array, so loading it fails at decoding; sys.json holds a
  // single system message.
  std::ofstream(dir / "object.json") << R"({"a":1})";
  std::ofstream(dir / "sys.json") << R"([{"role":"system","content":"be brief","timestamp":"2026-01-02T03:04:05Z"}])";
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  // One exchange, so /context counts 2 messages. estimateTokens gives 2/4 = 0 for both "hi" and
  // "A1", so the token count is 0.
  ASSERT_TRUE(r.processMessage("hi").has_value());

  struct Case {
    std::string line, want;
  };
  for (const Case& k : {
           Case{"/save", "Usage: /save <filename>\n"},
           Case{"/save one.json two.json", "Conversation saved to one.json\n"},
           Case{"/load", "Usage: /load <filename>\n"},
           Case{"/load object.json", "Failed to load: failed to unmarshal messages: "},
           Case{"/context", "Messages: 2/50, Tokens: 0/8000, Files in context: 0\n"},
           Case{"/files", "Files in context:\n  No files in context\n"},
           Case{"/nosuch arg", "Unknown command: /nosuch (type /help for available commands)\n"},
           Case{"/", "Unknown command: / (type /help for available commands)\n"},
           Case{"/help", "REPL Commands:\n  /exit, /quit   - Exit the chat\n"},
           Case{"/clear", "Conversation history cleared.\n"},
           Case{"/load sys.json", "Conversation loaded from sys.json\n"},
           Case{"/exit", "Goodbye!\n"},
       }) {
    // The output is reset for each case. StartsWith is used because /help and a failed load print
    // more than the expected text.
    c.out.str("");
    auto [handled, exit] = r.handleCommand(k.line);
    EXPECT_TRUE(handled);
    EXPECT_EQ(exit, k.line == "/exit");
    EXPECT_THAT(c.out.str(), StartsWith(k.want)) << k.line;
    if (k.line == "/load object.json") {
      EXPECT_EQ(r.ctxMgr.messages().size(), 2u);
    }
  }
  // Only the first argument was used as the file name.
  EXPECT_TRUE(fs::exists("one.json"));
  EXPECT_FALSE(fs::exists("two.json"));
  c.out.str("");
  r.showHistory();
  const std::string shown = c.out.str();
  fs::current_path(old);
  fs::remove_all(dir);
  EXPECT_THAT(shown, StartsWith("Last 1 messages:\n["));
  // displayRole turns "system" into "System"; the clock comes between the brackets.
  EXPECT_THAT(shown, HasSubstr("] System: be brief\n"));
  ASSERT_TRUE(r.processMessage("next").has_value());
  EXPECT_EQ(c.prompts.back(), "Previous conversation:\nSystem: be brief\n\nUser: next");
  // Only "hi" and "next" reached the model; none of the slash lines did.
  EXPECT_EQ(c.prompts.size(), 2u);
}

TEST(ChatREPL, FilterDropsOnlyClearAndSuspend) {
  // These are the two characters named kCtrlL and kCtrlZ in the filter. Every other character
  // tested, control or not, must pass unchanged.
  for (wchar_t ch : {wchar_t{12}, wchar_t{26}}) EXPECT_FALSE(filterInput(ch).second);
  for (wchar_t ch : {wchar_t{'a'}, wchar_t{9}, wchar_t{3}, wchar_t{4}, wchar_t{18}, wchar_t{0x00e9}}) {
    EXPECT_EQ(filterInput(ch), std::make_pair(ch, true));
  }
}

TEST(ChatREPL, ModelFromTheSetup) {
  const fs::path home = fs::temp_directory_path() / ("repl-home-" + std::to_string(::getpid()));
  fs::create_directories(home / ".tarnvik");
  const char* oldHome = ::getenv("HOME");
  const std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string model, want;
  };
  // With no setup file yet, resolution falls back to the fixed model name.
  EXPECT_EQ(resolveChatModel(), "gpt-4");
  // The three cases are an alias of the backend, a name that is not an alias, and an empty name
  // that falls back to default_model.
  for (const Case& k : {Case{"fast", "mapped-fast"}, Case{"plain-name", "plain-name"}, Case{"", "dm"}}) {
    std::ofstream(home / ".tarnvik/setup.yaml")
        << "defaults:\n    backend: b\n    model: \"" + k.model +
               "\"\nbackend:\n    b:\n        type: openai\n"
               "        default_model: dm\n        models:\n            fast: mapped-fast\n";
    EXPECT_EQ(resolveChatModel(), k.want) << k.model;
  }
  ::setenv("HOME", saved.c_str(), 1);
  fs::remove_all(home);
}

TEST(LineEditor, HistoryFileKeepsTheLastEntries) {
  const fs::path dir = fs::temp_directory_path() / ("repl-hist-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "h").string();
  // A missing history file loads as empty rather than as an error.
  auto none = loadHistoryFile(path, 500);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The blank and all-space lines are dropped. That leaves three entries, and a limit of 2 keeps
  // the last two; the tab inside a line is kept.
  std::ofstream(path) << "one\n\n  \ntwo\tTAB\nthree";
  EXPECT_EQ(loadHistoryFile(path, 2).value(), (std::vector<std::string>{"two\tTAB", "three"}));
  // A directory in place of the file is a read error, not an empty history.
  EXPECT_FALSE(loadHistoryFile(dir.string(), 500).has_value());
  // A history that exists but cannot be read stops the editor, so it is
  // never overwritten as if it were empty.
  EXPECT_FALSE(NewLineEditor(LineEditorConfig{.historyFile = dir.string()}).has_value());
  fs::remove_all(dir);
}

// Each line joins what the file holds at that moment, so runs sharing the
// file keep each other's lines; the limit trims the oldest.
TEST(LineEditor, HistoryLinesJoinTheFileAsItIsNow) {
  const fs::path dir = fs::temp_directory_path() / ("repl-hist-add-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "h").string();
  ASSERT_TRUE(appendHistoryFile(path, "first", 3).has_value());
  // This simulates another run appending its own line to the shared file.
  std::ofstream(path, std::ios::app) << "\nother run\n";
  ASSERT_TRUE(appendHistoryFile(path, "second", 3).has_value());
  EXPECT_EQ(files::ReadFile(path).value(), "first\nother run\nsecond\n");
  // With a limit of 3, adding a fourth entry trims the oldest one, "first".
  ASSERT_TRUE(appendHistoryFile(path, "third", 3).has_value());
  EXPECT_EQ(files::ReadFile(path).value(), "other run\nsecond\nthird\n");
  // A history that cannot be read is not replaced.
  EXPECT_FALSE(appendHistoryFile(dir.string(), "x", 3).has_value());
  EXPECT_TRUE(fs::is_directory(dir));

  // Runs adding lines at the same time lose none.
  const std::string shared = (dir / "shared").string();
  // 4 runs of 25 lines give 100 entries, under the 500 limit, so no trimming can hide a lost line.
  constexpr int kRuns = 4, kLines = 25;
  std::vector<pid_t> children;
  for (int r = 0; r < kRuns; ++r) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kLines; ++i)
        ok = appendHistoryFile(shared, "run" + std::to_string(r) + "-" + std::to_string(i), 500).has_value() && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto entries = loadHistoryFile(shared, 500);
  ASSERT_TRUE(entries.has_value());
  // The count must equal every line written by every child.
  EXPECT_EQ(entries->size(), static_cast<size_t>(kRuns * kLines));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnvik::repl
