/*
 * Carries out run mode. It takes the task from the arguments or from one line of input. It then
 * drives llm::RunToolLoop with the builder's "run" system prompt followed by kExecutionModePrompt
 * and every available tool. Each tool call runs in the working directory captured at the start,
 * and its result or error goes back to the model. Each non-empty reply text is printed as soon as
 * it arrives.
 */
#include "internal/modes/run.hpp"

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/base/unicode.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/toolloop.hpp"
#include "internal/tools/tools.hpp"

namespace tarnvik::modes {

// The two leading newlines set this text apart from the built system prompt it is appended to.
const std::string_view kExecutionModePrompt = R"(

## EXECUTION MODE - Autonomous Problem Solver

You are in execution mode. Solve the user's problem completely and autonomously: use the available tools to do the work yourself instead of telling the user what to do.

### Troubleshooting and diagnosis
- Run diagnostic commands automatically, without sudo.
- NEVER use sudo: it waits for a password and blocks. Present commands that need sudo for the user to run manually.
- Analyse the results and drill down further without asking for permission.
- End with a diagnosis backed by the evidence you gathered and ready-to-run commands for the fix.

### Example: "my disk is almost full" on macOS
1. Run the diagnostic commands:
   - `df -h /` (free space)
   - `du -sh ~/Library/* 2>/dev/null | sort -rh | head -20` (the largest directories under the user's library)
   - `tmutil listlocalsnapshots /` (local snapshots)
   - `du -sh ~/Library/Developer/Xcode/DerivedData ~/Library/Caches 2>/dev/null` (Xcode and cache sizes)
   - `docker system df` (Docker's disk use)
2. Findings: "~/Library/Developer uses 45GB, Docker images use 20GB, caches use 8GB."
3. Clean-up commands:
   - Safe, run directly: `rm -rf ~/Library/Developer/Xcode/DerivedData/*`, `docker system prune -a`
   - Needs sudo, run manually: `sudo tmutil deletelocalsnapshots <date>`

### Simple execution (HTTP requests, deployments, file operations)
- Execute immediately, without sudo, and show the results.

**CRITICAL**:
- NEVER execute sudo commands: present them as suggestions, with an explanation of what they do.
- Be autonomous: use the available tools to solve the problem.)";

Result<void> RunExecute(Context& ctx, const prompt::Builder& builder, llm::Provider& provider, const std::string& model,
                        const std::vector<std::string>& args, const ModeIO& io) {
  // Arguments are joined with single spaces, so {"clean", "the", "cache"} becomes "clean the
  // cache".
  std::string task = base::Join(args, " ");
  if (task.empty()) {
    writeText(io.err, "Run mode - Execute any task\n\nWhat task do you want to execute?\n> ");
    // The prompt goes to io.err, so io.out carries only the model's answers.
    task = std::string(base::TrimUnicodeSpace(readOneLine(io.in)));
  }
  // End of input, a read error, an overlong line or a whitespace-only line all end up here, before
  // any request.
  if (task.empty()) return Failf("no task provided");

  // Taken once, so every tool call in the loop resolves paths against the same directory.
  const std::string cwd = files::CurrentDir();
  llm::ToolLoop loop{
      .system_prompt = builder.BuildSystemPrompt("general", "run", task, "") + std::string(kExecutionModePrompt),
      .model = model,
      .max_turns = kRunMaxTurns,
      .run =
          [&](const llm::ChatToolCall& call, bool) {
            // Arguments that do not decode run the tool with none.
            auto decoded = llm::DecodeToolArguments(call.Arguments);
            // Tool failures, such as an unknown name, come back in r.error. They are handed to the
            // model as the outcome rather than ending the run.
            const tools::ToolResult r =
                tools::ExecuteTool(call.Name, decoded ? *decoded : nlohmann::json::object(), cwd);
            return llm::ToolOutcome{r.result, r.error};
          },
      .on_reply =
          [&](const llm::ChatResponse& reply, const std::vector<llm::ChatToolCall>&, bool) {
            // Replies that carry only tool calls have empty text and print nothing.
            if (const auto text = base::TrimUnicodeSpace(reply.Text); !text.empty()) {
              writeText(io.out, base::Printable(text) + "\n");
            }
          },
  };
  // The full tool set from tools::GetAvailableTools is offered on every request.
  for (const auto& def : tools::GetAvailableTools()) loop.tools.emplace_back(def);
  // Running out of turns is no failure: the work done so far stands.
  auto run = llm::RunToolLoop(ctx, provider, loop, {llm::UserMessage(task)});
  // Only a failure reported by the loop itself becomes an error here.
  if (!run) return Failf("LLM error: %w", run.error());
  return Ok();
}

}  // namespace tarnvik::modes
