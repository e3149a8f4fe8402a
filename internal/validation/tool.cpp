#include "internal/validation/tool.hpp"

#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/proc/bounded.hpp"
#include "internal/proc/capture.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::validation {

ToolRun runTool(std::string_view workDir, std::vector<std::string> args, Capture capture, LineReader onLine) {
  proc::Command cmd;
  cmd.args = std::move(args);
  cmd.dir = std::string(workDir);
  cmd.merge_stderr = capture == Capture::kMerged;
  // A tool may print without end: what is counted is read as it comes, and
  // only the start and the end of each stream stay for the messages.
  cmd.keep_bytes = proc::kKeptToolOutput;
  if (onLine) {
    cmd.output = proc::OutputMode::kLines;
    cmd.on_line = [&onLine, capture](std::string_view line, proc::Stream from) {
      if (capture != Capture::kStdoutOnly || from == proc::Stream::kStdout) onLine(line, from);
    };
  }
  ToolRun run;
  // A tool that hangs (a test waiting on a network, a linter on a lock)
  // ends at the tool limit, it and all it started.
  auto limit = proc::ToolTimeout();
  if (!limit) {
    run.error = std::move(limit.error());
    return run;
  }
  proc::Outcome out = proc::RunWithin(cmd, *limit, base::OneLine(base::Join(cmd.args, " ")));
  run.Success = out.ok();
  run.error = std::move(out.error);
  switch (capture) {
    case Capture::kMerged: run.Output = std::move(out.combined); break;
    case Capture::kStdoutOnly: run.Output = std::move(out.stdout_text); break;
    case Capture::kSeparate:
      // combined interleaves the streams in the order the reads came back;
      // callers are promised all of standard output first.
      run.Output = std::move(out.stdout_text);
      run.Output.append(out.stderr_text);
      break;
  }
  return run;
}

bool commandExists(std::string_view name) { return proc::LookPath(name).has_value(); }

}  // namespace tarnvik::validation
