// The one way every runner of the package starts a tool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::validation {

enum class Capture {
  kSeparate,    // standard output, then standard error
  kMerged,      // one pipe for both: the order in which they were written
  kStdoutOnly,  // standard error is read and dropped
};

struct ToolRun {
  bool Success = false;  // started and exited with status 0
  // What is kept of the output (proc::kKeptToolOutput of each stream, its
  // start and its end), in the order of the capture.
  std::string Output;
  Error error;  // empty on status 0; "exit status N" or the start failure
};

// Each line of the output as the tool prints it, without its line feed, and
// the stream it came on (kStdout for all under Capture::kMerged; none of
// standard error under kStdoutOnly). The streams' lines interleave as they
// arrive: a reader that counts keeps the two apart.
using LineReader = std::function<void(std::string_view line, proc::Stream from)>;

// Runs args in workDir (empty: ours) with the null device as standard input,
// under the tool limit (proc::ToolTimeout): past it the tool and all it
// started are gone and the error names the command line and the limit. The
// whole output goes through onLine, however long.
ToolRun runTool(std::string_view workDir, std::vector<std::string> args, Capture capture = Capture::kSeparate,
                LineReader onLine = {});

}  // namespace tarnvik::validation
