// The `do` command: a task run autonomously from plan to validation, retried
// with other models when a model service or its tool calling lets it down.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "cmd/tarnvik/commands.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/setup.hpp"
#include "internal/events/events.hpp"
#include "internal/files/files.hpp"
#include "internal/intelligence/history.hpp"
#include "internal/intelligence/recommend.hpp"
#include "internal/llm/orchestrator.hpp"
#include "internal/llm/primary.hpp"
#include "internal/modes/autonomous.hpp"
#include "internal/modes/guided.hpp"

namespace tarnvik::cmd {

config::BackendConfig backendConfig(const config::Setup& setup, const std::string& name) {
  auto it = setup.backend.find(name);
  return it == setup.backend.end() ? config::BackendConfig{} : it->second;
}

std::shared_ptr<llm::Provider> backendProvider(const config::Setup& setup, const std::string& name) {
  return llm::NewPrimaryProvider(name, backendConfig(setup, name));
}

void print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string readWord() {
  std::string line;
  if (!std::getline(std::cin, line)) return {};
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word;
}

namespace {

// The messages of `do` show plans, reasons and errors from the services.
void errf(std::string_view text) {
  const std::string shown = base::Printable(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

template <typename... Args>
void eprintf(std::string_view format, Args&&... args) {
  errf(Sprintf(format, std::forward<Args>(args)...));
}

// Each line of text behind two blanks, the way the task itself is shown.
std::string indent(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > start) out += "  ";
    out += text.substr(start, nl - start);
    out += '\n';
    start = nl + 1;
  }
  return out;
}

void printBackends(const config::Setup& setup) {
  errf("\nAvailable backends:\n");
  for (const auto& [name, cfg] : setup.backend) eprintf("  - %s\n", name);
}

// Lists the backends and asks for one. Nothing returned: the user stopped
// ("quit" or "q", and an empty answer when emptyStops).
Result<std::optional<std::string>> askForBackend(const config::Setup& setup, std::string_view question,
                                                 bool emptyStops) {
  printBackends(setup);
  if (setup.backend.empty()) return Failf("no backends configured");
  errf(question);
  std::string answer = readWord();
  if (answer == "quit" || answer == "q" || (emptyStops && answer.empty())) return std::nullopt;
  if (!setup.backend.contains(answer)) return Failf("backend '%s' not found", answer);
  return answer;
}

// The editor model of a backend the user picked: its editor entry, else its
// default model.
std::string editorModelOf(const config::Setup& setup, const std::string& backend) {
  config::BackendConfig cfg = backendConfig(setup, backend);
  std::string model = cfg.GetModelForAgentWithProfile("editor", "");
  return model.empty() ? cfg.default_model : model;
}

Result<void> runDoAnalysis(const std::string& task) {
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const config::Setup& setup = loaded.setup;
  const std::string backend = setup.defaults.backend;
  auto provider = backendProvider(setup, backend);
  const std::string model = backendConfig(setup, backend).GetModelForAgentWithProfile("query", "");

  std::fputs("=== Task Analysis ===\n", stdout);
  std::fputs(Sprintf("Task: %s\n\n", task).c_str(), stdout);
  auto resp =
      llm::Ask(Context::Background(), *provider, model, "You analyze tasks to determine requirements and complexity.",
               "Analyze this task and determine:\n"
               "1. The primary intent (create, read, update, refactor, unify, ...)\n"
               "2. Which existing files must be read\n"
               "3. Which files will be created or modified\n"
               "4. The key steps\n"
               "5. An estimated complexity from 1 to 10\n\n"
               "Task: " +
                   task + "\n\nProvide a brief analysis.");
  if (!resp) return Failf("analysis failed: %w", resp.error());
  const std::string shown = base::Printable(resp->Text) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputs("\n=== Execution Plan ===\n", stdout);
  std::fputs("This would create a detailed plan and execute using guided mode.\n", stdout);
  std::fputs("\nTo execute: run without --dry-run flag\n", stdout);
  return Ok();
}

Result<void> runDoExecution(const std::string& task, bool verbose, bool supervised, const config::Setup& setup,
                            const std::string& backend, const std::string& editorModel) {
  config::BackendConfig cfg = backendConfig(setup, backend);
  const std::string cwd = files::CurrentDir();
  auto primary = backendProvider(setup, backend);
  std::string queryModel = cfg.GetModelForAgentWithProfile("query", setup.defaults.profile);
  if (queryModel.empty()) queryModel = cfg.default_model;
  std::string researchModel = cfg.GetModelForAgentWithProfile("research", setup.defaults.profile);
  if (researchModel.empty()) researchModel = cfg.default_model;
  auto orchestrator =
      std::make_shared<llm::OrchestratorProvider>(llm::NewOrchestrator(cfg.base_url, backend, primary, researchModel));
  if (verbose) {
    eprintf("Query: %s/%s\n", backend, queryModel);
    eprintf("Research: %s/%s\n\n", backend, researchModel);
  }

  if (supervised) {
    if (verbose) errf("Creating plan...\n");
    modes::GuidedMode planner{
        .emitter = std::make_shared<events::Emitter>(events::NewEmitter(events::StderrWriter())),
        .planProvider = orchestrator,
        .provider = orchestrator,
        .cwd = cwd,
        .model = queryModel,
        .editorModel = queryModel,
    };
    auto plan = planner.ExecuteAndReturnPlan(Context::Background(), task);
    if (!plan) return Failf("plan creation failed: %w", plan.error());

    // Planning only writes under ~/.tarnvik; nothing in the project changes
    // before the user has read the plan and said yes. The end of input
    // counts as no.
    eprintf("About to implement with %s/%s:\n%s\nProceed with implementation? [y/N]: ", backend, editorModel,
            indent(*plan));
    const std::string answer = readWord();
    if (const std::string yes = base::ToLower(answer); yes != "y" && yes != "yes")
      return Failf("implementation failed: %w", Error("implementation not approved"));
    if (verbose) errf("Plan created. Starting implementation...\n");

    modes::GuidedMode implementer{
        .emitter = std::make_shared<events::Emitter>(events::NewEmitter(events::StderrWriter())),
        .planProvider = orchestrator,
        .provider = primary,
        .cwd = cwd,
        .model = queryModel,
        .editorModel = editorModel,
    };
    if (auto r = implementer.Implement(Context::Background(), *plan); !r)
      return Failf("implementation failed: %w", r.error());
    return Ok();
  }

  if (verbose) errf("Analyzing task complexity...\n");
  const std::string lang = setup.defaults.lang.empty() ? "go" : setup.defaults.lang;
  modes::AutonomousExecutor ae = modes::NewAutonomousExecutorWithBackend(primary, cwd, queryModel, lang, backend);
  return ae.executor->Execute(Context::Background(), task);
}

// The models `do` starts with, and why: the default profile's, else the best
// the execution history knows for each agent.
struct DoModels {
  std::string backend, editorModel, editorReason;
  std::string queryBackend, queryModel, queryReason;
};

DoModels chooseDoModels(const config::Setup& setup) {
  DoModels m;
  if (const std::string& profile = setup.defaults.profile; !profile.empty()) {
    m.backend = m.queryBackend = setup.defaults.backend;
    config::BackendConfig cfg = backendConfig(setup, m.backend);
    m.editorModel = cfg.GetModelForAgentWithProfile("editor", profile);
    m.queryModel = cfg.GetModelForAgentWithProfile("query", profile);
    m.editorReason = m.queryReason = Sprintf("Using profile: %s/%s", m.backend, profile);
    return m;
  }
  auto choose = [&](std::string_view agent, std::string& b, std::string& model, std::string& reason) {
    if (auto c = intelligence::SelectBestModelForAgent(setup, agent); c) {
      b = c->backend;
      model = c->model;
      reason = c->reason;
    } else {
      b = setup.defaults.backend;
      model = backendConfig(setup, b).GetModelForAgentWithProfile(agent, "");
      reason = "Fallback to default";
    }
  };
  choose("editor", m.backend, m.editorModel, m.editorReason);
  choose("query", m.queryBackend, m.queryModel, m.queryReason);
  return m;
}

void printDoModels(const DoModels& m) {
  errf("Auto-selected models:\n");
  eprintf("   Editor: %s/%s - %s\n", m.backend, m.editorModel, m.editorReason);
  eprintf("   Query: %s/%s - %s\n", m.queryBackend, m.queryModel, m.queryReason);
  errf("\n");
}

// The backend and editor model the next attempt runs with.
struct DoTarget {
  std::string backend, editorModel;
};

void recordAttempt(const std::string& task, const DoTarget& target, const Result<void>& r,
                   std::chrono::steady_clock::time_point started) {
  intelligence::TaskExecution rec;
  rec.task = task;
  rec.backend = target.backend;
  rec.model = target.editorModel;
  if (r) {
    rec.success = true;
    rec.latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  } else {
    rec.error = r.error().message();
  }
  (void)intelligence::RecordExecution(rec);
}

// Failures another model may get past: its tool calling let the task down,
// or the model service did.
struct DoFailure {
  bool toolError = false, retryable = false;
};

DoFailure classifyFailure(const Error& err) {
  const std::string& msg = err.message();
  return DoFailure{
      .toolError = base::ContainsAny(msg, {"tool", "function", "not available", "not supported"}),
      .retryable = base::ContainsAny(msg, {"API error", "Provider returned error", "rate limit", "timeout",
                                           "connection", "429", "empty movements array", "decomposition failed"}),
  };
}

// Before the last attempt: the model the history recommends instead, else
// a backend the user names.
Result<void> switchModel(const config::Setup& setup, const std::string& task, bool verbose, int64_t attempt,
                         const Error& err, DoTarget& target) {
  if (verbose) {
    eprintf("\n[ERROR] Attempt %d failed: %v\n", attempt, err);
    errf("Asking intelligence system for alternative model...\n");
  }
  auto recs = intelligence::RecommendModelForRetry(setup, "editor", target.backend, target.editorModel, task);
  if (recs && !recs->empty()) {
    const auto& best = recs->front();
    if (verbose) {
      eprintf("\n[RECOMMENDATION] Intelligence recommends: %s/%s\n", best.Backend, best.Model);
      eprintf("   Overall Score: %.2f\n", best.Score);
      eprintf("   Success Rate: %.0f%% | Speed: %d TPS | Cost: $%.3f/1M | Latency: %dms\n",
              best.Metrics.SuccessRate * 100, best.Metrics.SpeedTPS, best.Metrics.CostPer1M, best.Metrics.AvgLatencyMs);
      eprintf("   Reason: %s\n", best.Reason);
      errf("\nRetrying with recommended model...\n");
    }
    target.editorModel = best.Model;
    if (best.Backend != target.backend && setup.backend.contains(best.Backend)) target.backend = best.Backend;
    return Ok();
  }
  errf("\n  No suitable models found automatically.\n");
  auto answer = askForBackend(setup, "\nWhich backend would you like to try? (or 'quit' to stop): ", false);
  if (!answer) return Fail(answer.error());
  if (!*answer) return Failf("user cancelled");
  target.backend = **answer;
  target.editorModel = editorModelOf(setup, target.backend);
  if (verbose) eprintf("Switching to %s/%s...\n", target.backend, target.editorModel);
  return Ok();
}

// After the last attempt failed with a service error: a backend the user
// names gets a fresh round of attempts.
Result<void> offerOtherBackend(const config::Setup& setup, bool verbose, int64_t maxAttempts, const Error& err,
                               DoTarget& target) {
  eprintf("\n  All %d attempts failed with API/rate limit errors.\n", maxAttempts);
  auto answer = askForBackend(
      setup, "\nWould you like to try a different backend?\nEnter backend name (or 'quit' to stop): ", true);
  if (!answer) return Fail(answer.error());
  if (!*answer) return Failf("task failed after %d attempts: %w", maxAttempts, err);
  target.backend = **answer;
  target.editorModel = editorModelOf(setup, target.backend);
  if (verbose) eprintf("\nSwitching to %s/%s...\n", target.backend, target.editorModel);
  return Ok();
}

Result<void> runDoExecutionWithRetry(const std::string& task, bool verbose, int64_t maxAttempts, bool supervised,
                                     bool interactive) {
  (void)interactive;  // accepted; the questions below are asked either way
  auto loaded = config::LoadSetup();
  if (loaded.error) return Failf("failed to load setup: %w", loaded.error);
  const config::Setup& setup = loaded.setup;
  const DoModels models = chooseDoModels(setup);
  if (verbose) printDoModels(models);

  DoTarget target{models.backend, models.editorModel};
  for (int64_t i = 1;;) {
    if (i > maxAttempts) return Failf("task failed after %d attempts", maxAttempts);
    if (verbose && i > 1) eprintf("\n=== Attempt %d/%d ===\n", i, maxAttempts);
    const auto started = std::chrono::steady_clock::now();
    auto r = runDoExecution(task, verbose, supervised, setup, target.backend, target.editorModel);
    recordAttempt(task, target, r, started);
    if (r) {
      if (verbose) errf("\n[OK] Task completed successfully\n");
      return Ok();
    }
    const Error err = r.error();
    const DoFailure failure = classifyFailure(err);
    if (!failure.toolError && !failure.retryable) return Failf("task failed: %w", err);

    if (i < maxAttempts) {
      if (auto s = switchModel(setup, task, verbose, i, err, target); !s) return s;
      ++i;
      continue;
    }
    // A tool error on the last attempt ends the task; only a failing model
    // service offers another backend and a fresh round.
    if (!failure.retryable) return Failf("task failed after %d attempts: %w", maxAttempts, err);
    if (auto s = offerOtherBackend(setup, verbose, maxAttempts, err, target); !s) return s;
    i = 1;
  }
}

Result<void> runDo(cli::Command& cmd, const cli::Args& args) {
  std::string task;
  for (size_t i = 0; i < args.size(); ++i) task += (i ? " " : "") + args[i];
  const bool dryRun = cmd.GetBool("dry-run");
  const bool verbose = cmd.GetBool("verbose");
  const int64_t maxAttempts = cmd.GetInt("max-attempts");
  const bool supervised = cmd.GetBool("supervised");
  const bool interactive = cmd.GetBool("interactive");
  if (verbose) {
    eprintf("Task: %s\n", task);
    eprintf("Dry-run: %v\n", dryRun);
    eprintf("Max attempts: %d\n\n", maxAttempts);
  }
  if (dryRun) return runDoAnalysis(task);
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
  doCmd.Flags().Int("max-attempts", 3, "Maximum retry attempts with different models");
  doCmd.Flags().Bool("supervised", false, "Require manual approval before implementation");
  doCmd.Flags().BoolP("interactive", 'i', false, "Prompt for model selection when multiple options are similar");
}

}  // namespace tarnvik::cmd
