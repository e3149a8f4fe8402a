// The chat REPL's line editor over libedit: a prompt, a plain-text history
// file with recall and a reverse search, an interrupt key that returns to the
// caller, and an input filter that can drop keys before the editor sees them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::repl {

// A filter answers the character to use and whether to keep it at all.
using InputFilter = std::function<std::pair<wchar_t, bool>(wchar_t)>;

struct LineEditorConfig {
  std::string prompt = "> ";
  // One line per entry; empty: the history lives only in memory.
  std::string historyFile;
  int historyLimit = 500;
  // Written where the interrupt key was pressed.
  std::string interruptPrompt = "^C";
  // Ctrl+R compares without letter case; otherwise exactly.
  bool historySearchFold = false;
  InputFilter filterInput{};
};

enum class ReadStatus { kLine, kInterrupt, kEOF, kError };

struct ReadResult {
  ReadStatus status = ReadStatus::kEOF;
  std::string line{};  // without its line end
  Error error{};       // for kError
};

class LineEditor {
 public:
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // One line from standard input. Every non-blank line is added to the
  // history and, when there is a history file, to what the file holds then,
  // keeping its last historyLimit entries: chats sharing the file keep each
  // other's lines.
  ReadResult ReadLine();

 private:
  friend Result<std::unique_ptr<LineEditor>> NewLineEditor(LineEditorConfig config);
  friend struct EditorCallbacks;
  explicit LineEditor(LineEditorConfig config);

  void remember(const std::string& line);
  unsigned char reverseSearch();

  LineEditorConfig config_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> history_;
  // A history file that exists but could not be read is never rewritten.
  bool saveHistory_ = false;
  bool interrupted_ = false;
};

// An editor on standard input and output. A history file that does not exist
// is an empty history; one that cannot be read is an error.
Result<std::unique_ptr<LineEditor>> NewLineEditor(LineEditorConfig config);

// The history file's entries, oldest first, the last limit of them.
Result<std::vector<std::string>> loadHistoryFile(const std::string& path, int limit);

// Adds the line to the history file's entries as they are now, keeping the
// last limit, under the file's hold. A file that cannot be read is left as
// it is.
Result<void> appendHistoryFile(const std::string& path, const std::string& line, int limit);

}  // namespace tarnvik::repl
