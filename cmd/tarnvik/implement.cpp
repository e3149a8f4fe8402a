// The `implement` command: a Markdown plan executed step by step, each step
// confirmed by the developer, or the whole plan handed to the plan executor.

#include <iostream>
#include <memory>
#include <optional>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/llm/primary.hpp"
#include "internal/maestro/maestro.hpp"

namespace tarnvik::cmd {
namespace {

// Holds what both run modes need from one plan file: its text, the directory the executor works
// in, and the executor itself, moved out of prepare.
struct Prepared {
  std::string plan;
  std::string cwd;
  maestro::Maestro executor;
};

// Reads the plan and builds the plan executor for the default backend.
Result<Prepared> prepare(const std::string& planPath) {
  // A plan that cannot be read fails before the setup is loaded.
  auto plan = files::ReadFile(planPath);
  if (!plan) return Fail(Errorf("failed to read plan: %w", plan.error()));
  config::Loaded setup = config::LoadSetup();
  if (setup.error) return Fail(Errorf("failed to load setup: %w", setup.error));

  // The setup's default backend names both the provider and the configuration whose model is
  // picked for the editor agent with an empty profile.
  const std::string& name = setup.setup.defaults.backend;
  const config::BackendConfig backend = backendConfig(setup.setup, name);
  const std::string cwd = files::CurrentDir();
  maestro::Maestro m =
      maestro::NewMaestro(backendProvider(setup.setup, name), cwd, backend.GetModelForAgentWithProfile("editor", ""));
  m.PlanPath = planPath;
  return Prepared{std::move(*plan), cwd, std::move(m)};
}

Result<void> runAutonomousImplement(cli::Command& cmd, const std::string& planPath) {
  // These flags are registered on implementCmd, but only this path reads them; without --auto they
  // have no effect.
  const int64_t maxRetries = cmd.GetInt("max-retries");
  const bool lint = cmd.GetBool("lint");
  const bool resume = cmd.GetBool("resume");
  auto prep = prepare(planPath);
  if (!prep) return Fail(prep.error());
  maestro::Maestro& m = prep->executor;
  // Only a positive count overrides the executor's own setting; --max-retries 0 or a negative
  // value leaves it as NewMaestro set it.
  if (maxRetries > 0) m.MaxRetries = static_cast<int>(maxRetries);
  if (lint) m.Verifiers.push_back(maestro::NewLintVerifier(prep->cwd));

  std::ostream& err = cmd.Err();
  Context ctx = Context::Background();
  bool resumed = false;
  // A failed resume is not fatal: it is reported and the plan runs from the start, as if --resume
  // had not been given.
  if (resume) {
    err << "⚙  Attempting to resume from checkpoint...\n";
    if (auto r = m.ResumeExecution(ctx, prep->plan); r) {
      resumed = true;
    } else {
      err << Sprintf("⚠  Resume failed, starting fresh: %v\n", r.error());
    }
  }
  if (!resumed) {
    err << Sprintf(" Starting autonomous execution of %s...\n", planPath);
    if (auto r = m.ExecutePlan(ctx, prep->plan); !r) return Fail(Errorf("execution failed: %w", r.error()));
  }
  err << "✓ Execution completed successfully!\n";
  return Ok();
}

Result<void> runInteractiveImplement(cli::Command& cmd, const std::string& planPath) {
  auto prep = prepare(planPath);
  if (!prep) return Fail(prep.error());
  // Steps are parsed from the plan text here; the executor is used only to run single steps, not
  // the whole plan.
  const std::vector<maestro::PlanStep> steps = maestro::ParsePlan(prep->plan);
  std::ostream& err = cmd.Err();
  err << "Plan loaded: " << steps.size() << " steps\n\n";

  // The answer, lower case and trimmed; none at the end of input, which is
  // no consent to anything: a run nobody answers is to be made with --auto.
  auto ask = [&err](std::string_view question) -> std::optional<std::string> {
    err << question << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    return base::ToLower(base::TrimSpace(line));
  };
  const Error unanswered("no answer on standard input: use --auto to run unattended");
  Context ctx = Context::Background();
  for (size_t i = 0; i < steps.size(); ++i) {
    const maestro::PlanStep& step = steps[i];
    err << base::Raw{"\x1b[34m"} << "─── Step " << i + 1 << "/" << steps.size() << ": " << step.FullTitle() << " ───"
        << base::Raw{"\x1b[0m"} << "\n";
    err << "\n" << base::TrimSpace(step.FullContent()) << "\n\n";
    // An empty line trims to "" and matches neither the quit nor the skip words, so pressing Enter
    // runs the step; " Q " becomes "q" and cancels.
    const std::optional<std::string> answer = ask("Execute this step? [Y/n/q]: ");
    if (!answer || answer == "q" || answer == "quit") {
      err << "\n⚠  Implementation cancelled\n";
      // End of input cancels too, but as an error, so a script that pipes in no answers does not
      // appear to succeed.
      if (!answer) return Fail(unanswered);
      return Ok();
    }
    if (answer == "n" || answer == "no") {
      err << "⊘ Skipped\n";
      continue;
    }
    // Title, content and sub-steps go to the executor one step at a time; the outcome's Error
    // decides between the two branches below.
    maestro::StepOutcome out = prep->executor.ExecuteStep(ctx, step.FullTitle(), step.FullContent(), step.SubSteps);
    if (!out.Error) {
      err << base::Raw{"\x1b[32m"} << "✓ Step completed" << base::Raw{"\x1b[0m"} << "\n";
      continue;
    }
    err << "\n" << base::Raw{"\x1b[31m"} << Sprintf("✗ Step failed: %v", out.Error) << base::Raw{"\x1b[0m"} << "\n";
    // Here the default is the opposite: only "y" or "yes" goes on to the next step, and anything
    // else stops with the 1-based step number.
    const std::optional<std::string> cont = ask("Continue anyway? [y/N]: ");
    if (!cont) return Failf("implementation stopped at step %d: %w", i + 1, unanswered);
    if (cont != "y" && cont != "yes") return Fail(Error("implementation stopped at step " + std::to_string(i + 1)));
  }
  err << "\n Implementation completed!\n"
      << "\nNext steps:\n"
      << "  • Review changes: git diff\n"
      << "  • Run tests\n"
      << "  • Commit changes\n";
  return Ok();
}

Result<void> runImplement(cli::Command& cmd, const cli::Args& args) {
  // implementCmd declares ExactArgs(1), and args[0] is taken as the plan path.
  if (cmd.GetBool("auto")) return runAutonomousImplement(cmd, args[0]);
  return runInteractiveImplement(cmd, args[0]);
}

}  // namespace

cli::Command implementCmd({
    .use = "implement <plan_file>",
    .short_text = "Execute an implementation plan",
    .long_text = "Execute an implementation plan step by step.\n\n"
                 "By default each step is shown and a confirmation is asked before it runs.\n"
                 "With --auto the plan runs autonomously, with automatic verification and retry.\n\n"
                 "Examples:\n"
                 "  tarnvik implement plan.md\n"
                 "  tarnvik implement plan.md --auto\n"
                 "  tarnvik implement plan.md --auto --lint\n"
                 "  tarnvik implement plan.md --auto --max-retries 5",
    .args = cli::ExactArgs(1),
    .run = runImplement,
});

// The root parameter is unused; this only declares implementCmd's flags, with --max-retries
// defaulting to 3.
void wireImplement(cli::Command&) {
  implementCmd.Flags().Bool("auto", false, "Autonomous execution with verification and retry");
  implementCmd.Flags().Int("max-retries", 3, "Maximum retry attempts per step (only with --auto)");
  implementCmd.Flags().Bool("lint", false, "Enable lint verification (only with --auto)");
  implementCmd.Flags().Bool("resume", false, "Resume from last checkpoint (only with --auto)");
}

}  // namespace tarnvik::cmd
