// The one way every runner of the package starts a tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::validation {

enum class Capture {
  kSeparate,    // standard output, then standard error
  kMerged,      // one pipe for both: the order in which they were written
  kStdoutOnly,  // standard error is read and dropped
};

struct ToolRun {
  bool Success = false;  // started and exited with status 0
  std::string Output;
  Error error;  // empty on status 0; "exit status N" or the start failure
};

// Runs args in workDir (empty: ours) with the null device as standard input
// and no time limit.
ToolRun runTool(std::string_view workDir, std::vector<std::string> args, Capture capture = Capture::kSeparate);

// Non-overlapping occurrences of marker in text.
int64_t countOccurrences(std::string_view text, std::string_view marker);

}  // namespace tarnvik::validation
