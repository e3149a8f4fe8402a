/*
 * Runs an interactive shell-command loop and a one-off variant of it. Run reads lines from in:
 * lines starting with a slash are REPL commands handled in-process, and any other line goes to
 * executeCommand. executeCommand expands $last and $N references against CommandHistory and runs
 * the result through a shell in the history's directory, with the history's environment variables
 * added. Each command that exits or is killed by a signal is recorded in the history with its
 * combined output and exit code, and the output is echoed. The history's CurrentDir and
 * Environment are the state that /cd and /env change and that every later command sees.
 */
#include "internal/repl/run.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/files/files.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::repl {
namespace {

// expandReferences checks for this before digit references, and replaces it only when at least one
// command has been recorded.
constexpr std::string_view kLastRef = "$last";
// Only one command runs in a single-shot history, so this bound never evicts anything there.
constexpr int kSingleShotEntries = 10;

// The error text of a failed system call, worded like the standard tools:
// "chdir x: no such file or directory".
std::string errnoText(const std::string& op, int err) { return op + ": " + base::LowerFirst(std::strerror(err)); }

// One line of input with its line end, or none at end of input or on error
// (errno then says which: 0 for the end).
std::optional<std::string> readLine(std::FILE* in, int& err) {
  char* buf = nullptr;
  size_t cap = 0;
  errno = 0;
  // getline allocates buf and grows it as needed; the text is copied out and buf freed on every
  // path.
  const ssize_t n = ::getline(&buf, &cap, in);
  err = errno;
  std::optional<std::string> line;
  if (n >= 0) line.emplace(buf, static_cast<size_t>(n));
  std::free(buf);
  // A failed getline without ferror is end of input, reported as 0. A stream error whose errno is
  // 0 becomes EIO, so an error never reads as end of input.
  if (!line) err = std::ferror(in) ? (err != 0 ? err : EIO) : 0;
  return line;
}

}  // namespace

CommandHistory NewCommandHistory(int maxEntries) { return CommandHistory{.MaxEntries = maxEntries}; }

void CommandHistory::AddCommand(std::string command, std::string output, std::string failure, int exitCode) {
  // IDs come from nextID, which only ever grows, so an ID is never reused even after its entry is
  // evicted. The directory and environment are copied as they are at this moment.
  Commands.push_back(CommandEntry{.ID = std::to_string(nextID++),
                                  .Command = std::move(command),
                                  .Output = std::move(output),
                                  .Error = std::move(failure),
                                  .ExitCode = exitCode,
                                  .Dir = CurrentDir,
                                  .Env = Environment,
                                  .Time = std::chrono::system_clock::now()});
  // Each add pushes one entry, so removing one keeps the size at MaxEntries. With 20, the 21st
  // command evicts ID 1, after which $1 no longer resolves.
  if (static_cast<int64_t>(Commands.size()) > MaxEntries) Commands.erase(Commands.begin());
}

// A linear search comparing ID text exactly, so "01" does not find "1". The entry is returned as a
// copy.
Result<CommandEntry> CommandHistory::GetCommand(const std::string& id) const {
  for (const CommandEntry& e : Commands) {
    if (e.ID == id) return e;
  }
  return Fail(Errorf("command not found: %s", id));
}

// The pointer is valid only until Commands next changes.
const CommandEntry* CommandHistory::GetLastCommand() const { return Commands.empty() ? nullptr : &Commands.back(); }

std::vector<CommandEntry> CommandHistory::GetLastN(size_t n) const {
  // The result is oldest first; any n of at least the size returns every entry.
  if (n >= Commands.size()) return Commands;
  return std::vector<CommandEntry>(Commands.end() - static_cast<std::ptrdiff_t>(n), Commands.end());
}

std::vector<std::string> CommandHistory::GetCommandsList() const {
  std::vector<std::string> ids;
  for (const CommandEntry& e : Commands) ids.push_back(e.ID);
  return ids;
}

std::string CommandHistory::GetEnvironment(const std::string& key) const {
  auto it = Environment.find(key);
  // An unset key and a key set to the empty string both give an empty string.
  return it == Environment.end() ? std::string() : it->second;
}

std::string CommandHistory::String() const {
  if (Commands.empty()) return "No commands executed yet.";
  // For example "Command history (3/20):", followed by one line per entry that adds the exit code
  // only when it is nonzero.
  std::string out = Sprintf("Command history (%d/%d):\n", static_cast<int64_t>(Commands.size()), MaxEntries);
  for (const CommandEntry& e : Commands) {
    out += Sprintf("  [%s] %s", e.ID, e.Command);
    if (e.ExitCode != 0) out += Sprintf(" (exit: %d)", e.ExitCode);
    out += "\n";
  }
  return out;
}

RunREPL NewRunREPL() { return RunREPL{.history = NewCommandHistory(20), .plainPrompt = "> "}; }

std::string invocationName() {
  // The first NUL-terminated argument of the command line; program_invocation_name is used when
  // /proc cannot be read.
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (!cmdline || !std::getline(cmdline, first, '\0')) first = program_invocation_name;
  constexpr std::string_view suffix = "/tarnvik";
  // "/usr/local/bin/tarnvik" becomes "/usr/local/bin". A bare "tarnvik" has no slash before it and
  // is kept whole.
  if (first.ends_with(suffix)) first.resize(first.size() - suffix.size());
  return first;
}

std::string RunREPL::prompt() const {
  if (history.CurrentDir.empty()) return plainPrompt;
  // For example "/home/u/src:/usr/local/bin$ " once a directory is known.
  return Sprintf("%s:%s$ ", history.CurrentDir, invocationName());
}

Result<void> RunREPL::Run() {
  *out << "Tarnvik Run REPL - Type /help for commands\n\n";
  if (std::string cwd = files::CurrentDir(); !cwd.empty()) history.SetDirectory(std::move(cwd));
  // Counts consecutive read errors only; clearerr lets the next read try again, and any successful
  // read resets the count.
  int failures = 0;
  for (;;) {
    *out << prompt();
    out->flush();
    int errnum = 0;
    std::optional<std::string> read = readLine(in, errnum);
    if (!read) {
      // errnum is 0 at end of input, which says goodbye at once without counting as a failure.
      if (errnum != 0) {
        *err << Sprintf("Error reading input: %v\n", errnoText("read /dev/stdin", errnum));
        err->flush();
        std::clearerr(in);
        // An input that keeps failing (a directory, a closed terminal) would
        // otherwise print the same error without end.
        if (++failures < kMaxReadFailures) continue;
      }
      *out << "\nGoodbye!\n";
      out->flush();
      return Ok();
    }
    failures = 0;
    const std::string line(base::TrimSpace(*read));
    if (line.empty()) continue;
    if (line.starts_with("/")) {
      // Only the exit flag ends the loop, and Run returns Ok on every path.
      if (auto [handled, exit] = handleCommand(line); exit) {
        out->flush();
        return Ok();
      }
      continue;
    }
    executeCommand(line);
  }
}

std::pair<bool, bool> RunREPL::handleCommand(const std::string& line) {
  // Fields splits on whitespace; most commands use at most the second word and ignore the rest.
  const std::vector<std::string> words = base::Fields(line);
  const std::string cmd = words.empty() ? line : words[0];
  std::ostream& o = *out;
  if (cmd == "/exit" || cmd == "/quit") {
    o << "Goodbye!\n";
    return {true, true};
  }
  if (cmd == "/help") {
    showHelp();
  } else if (cmd == "/history") {
    o << history.String();
    if (history.Commands.empty()) o << "\n";
  } else if (cmd == "/output") {
    if (words.size() < 2) {
      o << "Usage: /output <command-id>\n";
      // The usage line is followed by up to five recent commands, so the user can see which IDs
      // exist.
      showRecentCommands();
    } else if (auto entry = history.GetCommand(words[1]); !entry) {
      o << Sprintf("Command not found: %s\n", words[1]);
    } else if (!entry->Error.empty()) {
      o << Sprintf("Command [%s] failed (exit %d):\n", entry->ID, entry->ExitCode)
        << Sprintf("Command: %s\n", entry->Command) << Sprintf("Error: %s\n", entry->Error);
    } else {
      o << Sprintf("Command [%s] succeeded:\n", entry->ID) << Sprintf("Command: %s\n", entry->Command);
      if (!entry->Output.empty()) o << Sprintf("Output:\n%s\n", entry->Output);
    }
  } else if (cmd == "/cd") {
    if (words.size() < 2) {
      o << "Usage: /cd <directory>\n";
      if (!history.CurrentDir.empty()) o << Sprintf("Current directory: %s\n", history.CurrentDir);
    } else if (::chdir(words[1].c_str()) != 0) {
      o << Sprintf("Failed to change directory: %v\n", errnoText("chdir " + words[1], errno));
    } else if (std::string cwd = files::CurrentDir(); !cwd.empty()) {
      history.SetDirectory(cwd);
      o << Sprintf("Changed to: %s\n", cwd);
    }
  } else if (cmd == "/env") {
    if (words.size() == 1) {
      o << "Environment variables:\n";
      for (const auto& [k, v] : history.Environment) o << Sprintf("  %s=%s\n", k, v);
    } else if (words.size() > 2) {
      o << "Usage: /env [key] or /env <key>=<value>\n";
    } else if (const size_t eq = words[1].find('='); eq != std::string::npos) {
      const std::string key = words[1].substr(0, eq);
      const std::string value = words[1].substr(eq + 1);
      history.SetEnvironment(key, value);
      o << Sprintf("Set %s=%s\n", key, value);
    } else if (const std::string value = history.GetEnvironment(words[1]); !value.empty()) {
      o << Sprintf("%s=%s\n", words[1], value);
    } else {
      o << Sprintf("%s is not set\n", words[1]);
    }
  } else {
    o << Sprintf("Unknown command: %s (type /help for available commands)\n", cmd);
  }
  return {true, false};
}

void RunREPL::executeCommand(const std::string& line) {
  const std::string command = expandReferences(line);
  // Standard error is merged into the output, so the recorded output holds both streams in the
  // order they were written.
  proc::Command child{.args = proc::ShellCommand(command), .dir = history.CurrentDir, .merge_stderr = true};
  for (const auto& [k, v] : history.Environment) child.env.push_back(k + "=" + v);
  const proc::Outcome outcome = proc::Run(child);
  const bool exited = !outcome.error || outcome.error.Is(ErrorCode::kExitStatus);
  const bool signalled = outcome.error && outcome.error.message().starts_with("signal: ");
  // Any other error, such as a failure to start, is printed but not recorded, so it uses no ID.
  if (!exited && !signalled) {
    *out << Sprintf("Error executing command: %v\n", outcome.error);
    out->flush();
    return;
  }
  // A signal is recorded as exit code -1. The expanded text is stored, so a later $last repeats
  // the expanded command.
  const int code = !outcome.error ? 0 : (signalled ? -1 : outcome.exit_code);
  history.AddCommand(command, outcome.combined, outcome.error ? outcome.error.message() : std::string(), code);
  *out << base::Raw{outcome.combined};  // the user's own command: its colours are meant
  if (code != 0) *out << Sprintf("(exit code: %d)\n", code);
  out->flush();
}

// One pass, left to right; text put in is not scanned again, so a command
// that itself holds "$1" is not expanded twice.
std::string RunREPL::expandReferences(const std::string& line) const {
  const CommandEntry* last = history.GetLastCommand();
  std::string out;
  for (size_t i = 0; i < line.size();) {
    if (line[i] != '$') {
      out += line[i++];
      continue;
    }
    // With history holding ID 1 "pwd" and a last command "ls", "echo $last $1 $9x" gives "echo ls
    // pwd $9x" when ID 9 is absent. With no history, "$last" falls through and is copied
    // literally.
    if (last && std::string_view(line).substr(i).starts_with(kLastRef)) {
      out += last->Command;
      i += kLastRef.size();
      continue;
    }
    size_t j = i + 1;
    while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i + 1) {
      if (auto entry = history.GetCommand(line.substr(i + 1, j - i - 1))) {
        out += entry->Command;
      } else {
        out.append(line, i, j - i);
      }
      i = j;
      continue;
    }
    // A '$' followed by neither a reference nor digits is copied as it stands.
    out += line[i++];
  }
  return out;
}

void RunREPL::showHelp() {
  *out << "REPL Commands:\n"
          "  /exit, /quit   - Exit the run session\n"
          "  /help          - Show this help\n"
          "  /history       - Show command history\n"
          "  /output <id>   - Show output of command ID\n"
          "  /cd <dir>      - Change directory\n"
          "  /env           - Show/set environment variables\n"
          "  /env <key>     - Show specific environment variable\n"
          "  /env <k>=<v>   - Set environment variable\n"
          "\n"
          "Commands can reference previous outputs:\n"
          "  $last          - Reference the last command\n"
          "  $1, $2, ...    - Reference command by ID\n"
          "\n"
          "All other input will be executed as a shell command.\n";
}

void RunREPL::showRecentCommands() {
  // At most five entries, oldest first; a nonzero exit is shown only as "(failed)".
  const std::vector<CommandEntry> recent = history.GetLastN(5);
  if (recent.empty()) {
    *out << "No commands executed yet.\n";
    return;
  }
  *out << "Recent commands:\n";
  for (const CommandEntry& e : recent) {
    *out << Sprintf("  [%s] %s", e.ID, e.Command);
    if (e.ExitCode != 0) *out << " (failed)";
    *out << "\n";
  }
}

Result<void> RunSingleShotCommand(const std::string& line) {
  // A fresh history, so $last and $N references stay literal. No directory is set, and the result
  // is Ok whatever the command does; its outcome shows only in what executeCommand writes.
  RunREPL r{.history = NewCommandHistory(kSingleShotEntries), .plainPrompt = "> "};
  r.executeCommand(line);
  return Ok();
}

}  // namespace tarnvik::repl
