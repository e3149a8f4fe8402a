// The `do` command: a task run autonomously from plan to validation, retried
// with other models when a model service or its tool calling lets it down
// (modes::TaskRun). Also the helpers every command file shares.

#include <iostream>
#include <memory>
#include <sstream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/setup.hpp"
#include "internal/llm/primary.hpp"
#include "internal/modes/autonomous.hpp"

namespace tarnvik::cmd {

// Looks up the named backend's settings in the loaded setup.
config::BackendConfig backendConfig(const config::Setup& setup, const std::string& name) {
  return setup.BackendNamed(name);
}

// Builds the primary provider for the named backend from that backend's settings; callers share
// ownership of it.
std::shared_ptr<llm::Provider> backendProvider(const config::Setup& setup, const std::string& name) {
  return llm::NewPrimaryProvider(name, backendConfig(setup, name));
}

// Reads one line from standard input and returns its first whitespace-separated word, so " yes
// please" gives "yes"; end of input or a blank line gives an empty string.
std::string readWord() {
  std::string line;
  if (!std::getline(std::cin, line)) return {};
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word;
}

namespace {

// The dry-run path uses the default backend and its model for the "query" agent with an empty
// profile, and the analysis has no deadline; after it, only fixed plan text is printed and nothing
// is executed.
Result<void> runDoAnalysis(const cli::Command& cmd, const std::string& task) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const config::Setup& setup = loaded.setup;
  const std::string backend = setup.defaults.backend;
  auto provider = backendProvider(setup, backend);
  const std::string model = backendConfig(setup, backend).GetModelForAgentWithProfile("query", "");

  cmd.Out() << "=== Task Analysis ===\n" << Sprintf("Task: %s\n\n", task);
  auto analysis = modes::AnalyzeTask(Context::Background(), *provider, model, task);
  if (!analysis) return Fail(analysis.error());
  cmd.Out() << base::Printable(*analysis) << "\n"
            << "\n=== Execution Plan ===\n"
            << "This would create a detailed plan and execute using guided mode.\n"
            << "\nTo execute: run without --dry-run flag\n";
  return Ok();
}

// The loaded setup is moved into the TaskRun, which owns the retries across models up to
// maxAttempts.
Result<void> runDoExecutionWithRetry(const std::string& task, bool verbose, int64_t maxAttempts, bool supervised,
                                     bool interactive) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  modes::TaskRun run{
      .setup = std::move(loaded.setup),
      .verbose = verbose,
      .maxAttempts = maxAttempts,
      .supervised = supervised,
      .interactive = interactive,
  };
  return run.Execute(Context::Background(), task);
}

Result<void> runDo(cli::Command& cmd, const cli::Args& args) {
  std::string task;
  // Joins every argument with single spaces, so the arguments "fix" and "the bug" become the task
  // "fix the bug".
  for (size_t i = 0; i < args.size(); ++i) task += (i ? " " : "") + args[i];
  const bool dryRun = cmd.GetBool("dry-run");
  const bool verbose = cmd.GetBool("verbose");
  const int64_t maxAttempts = cmd.GetInt("max-attempts");
  const bool supervised = cmd.GetBool("supervised");
  const bool interactive = cmd.GetBool("interactive");
  if (verbose) {
    // Verbose diagnostics go to the error stream, which keeps standard output for the run itself.
    cmd.Err() << Sprintf("Task: %s\n", task) << Sprintf("Dry-run: %v\n", dryRun)
              << Sprintf("Max attempts: %d\n\n", maxAttempts);
  }
  // Dry-run takes precedence, so the supervised, interactive and max-attempts flags have no effect
  // on it.
  if (dryRun) return runDoAnalysis(cmd, task);
  return runDoExecutionWithRetry(task, verbose, maxAttempts, supervised, interactive);
}

cli::Command doCmd({
    .use = "do [task]",
    .short_text = "Execute a task autonomously",
    .long_text = "Execute a task autonomously using the agent system.\n\n"
                 "Examples:\n"
                 "  tarnvik do \"add error handling to internal/server/handler.go\"\n"
                 "  tarnvik do \"read docs/architecture.md and write a getting-started guide from it\"\n"
                 "  tarnvik do \"unify all feature files in features/\"",
    .args = cli::MinimumNArgs(1),
    .run = runDo,
});

}  // namespace

void wireDo(cli::Command& root) {
  root.AddCommand(doCmd);
  doCmd.Flags().Bool("dry-run", false, "Show analysis and plan without executing");
  doCmd.Flags().BoolP("verbose", 'v', false, "Show detailed progress");
  // The default of 3 is the attempt limit handed to TaskRun when the flag is not set.
  doCmd.Flags().Int("max-attempts", 3, "Maximum retry attempts with different models");
  doCmd.Flags().Bool("supervised", false, "Require manual approval before implementation");
  doCmd.Flags().BoolP("interactive", 'i', false, "Prompt for model selection when multiple options are similar");
}

}  // namespace tarnvik::cmd
