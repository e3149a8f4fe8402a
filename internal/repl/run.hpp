// The task REPL: a small shell-like loop that runs each line through
// "sh -c" in a session directory with session variables, keeps a bounded
// history of what ran, and lets later lines refer to earlier commands.
#pragma once

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/timefmt.hpp"

namespace tarnvik::repl {

struct CommandEntry {
  std::string ID{};
  std::string Command{};  // after reference expansion
  std::string Output{};   // standard output and error in the order written
  std::string Error{};    // empty on success
  int ExitCode = 0;       // -1 when a signal ended the command
  std::string Dir{};
  std::map<std::string, std::string> Env{};
  base::TimePoint Time{};
};

struct CommandHistory {
  std::vector<CommandEntry> Commands{};
  int MaxEntries = 0;
  std::string CurrentDir{};
  std::map<std::string, std::string> Environment{};
  // The id of the next entry; ids are never reused, also after the oldest
  // entries were dropped.
  int64_t nextID = 1;

  void AddCommand(std::string command, std::string output, std::string failure, int exitCode);
  Result<CommandEntry> GetCommand(const std::string& id) const;
  const CommandEntry* GetLastCommand() const;
  std::vector<CommandEntry> GetLastN(size_t n) const;
  std::vector<std::string> GetCommandsList() const;
  void SetDirectory(std::string path) { CurrentDir = std::move(path); }
  void SetEnvironment(const std::string& key, std::string value) { Environment[key] = std::move(value); }
  std::string GetEnvironment(const std::string& key) const;
  std::string String() const;
};

CommandHistory NewCommandHistory(int maxEntries);

// Input that fails to read this many times in a row ends the loop.
inline constexpr int kMaxReadFailures = 3;

struct RunREPL {
  CommandHistory history{};
  std::string plainPrompt = "> ";

  std::FILE* in = stdin;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;

  // Always succeeds: the loop ends at end of input or on /exit.
  Result<void> Run();
  std::pair<bool, bool> handleCommand(const std::string& line);
  void executeCommand(const std::string& line);
  std::string expandReferences(const std::string& line) const;
  std::string prompt() const;
  void showHelp();
  void showRecentCommands();
};

RunREPL NewRunREPL();

// Runs one line as the REPL would, in the working directory with the
// inherited environment; the outcome is only printed.
Result<void> RunSingleShotCommand(const std::string& line);

// The first word of our own command line with a trailing "/tarnvik" cut off.
std::string invocationName();

}  // namespace tarnvik::repl
