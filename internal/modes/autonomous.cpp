/*
 * Runs a user task with automatic model choice and retries. TaskRun::Execute picks the starting
 * models from the default profile, or else from execution history, and then loops over attempts.
 * Each attempt builds a primary provider and an orchestrator provider for the target backend. It
 * either runs a supervised plan, user approval and implementation, or hands the task to an
 * autonomous Executor. Every attempt is recorded to history, and failures are classified by their
 * message text to decide between switching models, asking the user for a backend, or stopping.
 * Questions read single words from in, and messages go to err.
 */
#include "internal/modes/autonomous.hpp"

#include <chrono>
#include <ostream>
#include <sstream>

#include "internal/agents/toolloop.hpp"
#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/terminal.hpp"
#include "internal/config/selector.hpp"
#include "internal/config/setup.hpp"
#include "internal/files/files.hpp"
#include "internal/intelligence/history.hpp"
#include "internal/intelligence/recommend.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/llm/orchestrator.hpp"
#include "internal/llm/primary.hpp"
#include "internal/maestro/conductor.hpp"
#include "internal/modes/guided.hpp"

namespace tarnvik::modes {
namespace {

config::BackendConfig backendConfig(const config::Setup& setup, const std::string& name) {
  return setup.BackendNamed(name);
}

// Each line of text behind two blanks, the way the task itself is shown.
std::string indent(std::string_view text) {
  // Blank lines get no indent, and text without a final newline gains one. For example, "a\n\nb"
  // becomes "  a\n\n  b\n", and empty text gives an empty string.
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

// The editor model of a backend the user picked: its editor entry, else its
// default model.
std::string editorModelOf(const config::Setup& setup, const std::string& backend) {
  config::BackendConfig cfg = backendConfig(setup, backend);
  // The editor entry is looked up with no profile, and an empty entry falls back to the backend's
  // default_model.
  std::string model = cfg.GetModelForAgentWithProfile("editor", "");
  return model.empty() ? cfg.default_model : model;
}

// The models a run starts with, and why: the default profile's, else the
// best the execution history knows for each agent.
struct StartModels {
  std::string backend, editorModel, editorReason;
  std::string queryBackend, queryModel, queryReason;
};

StartModels chooseStartModels(const config::Setup& setup) {
  StartModels m;
  // With a default profile set, both agents use the default backend and that profile's models, and
  // history is not consulted.
  if (const std::string& profile = setup.defaults.profile; !profile.empty()) {
    m.backend = m.queryBackend = setup.defaults.backend;
    config::BackendConfig cfg = backendConfig(setup, m.backend);
    m.editorModel = cfg.GetModelForAgentWithProfile("editor", profile);
    m.queryModel = cfg.GetModelForAgentWithProfile("query", profile);
    m.editorReason = m.queryReason = Sprintf("Using profile: %s/%s", m.backend, profile);
    return m;
  }
  // History's best choice for the agent is taken first. Without one, the default backend and its
  // profile-less model for that agent are used.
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

void recordAttempt(const std::string& task, const std::string& backend, const std::string& model, const Result<void>& r,
                   std::chrono::steady_clock::time_point started) {
  intelligence::TaskExecution rec;
  rec.task = task;
  rec.backend = backend;
  rec.model = model;
  // Latency is recorded only for a success, while a failure records its message. Any error from
  // recording is discarded.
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
struct Failure {
  bool toolError = false, retryable = false;
};

// Matching is by substrings of the message, and one message can set both flags: "tool call
// timeout" is both a tool error and retryable. A message matching neither ends the task at once.
Failure classifyFailure(const Error& err) {
  const std::string& msg = err.message();
  return Failure{
      .toolError = base::ContainsAny(msg, {"tool", "function", "not available", "not supported"}),
      .retryable = base::ContainsAny(msg, {"API error", "Provider returned error", "rate limit", "timeout",
                                           "connection", "429", "empty movements array", "decomposition failed"}),
  };
}

}  // namespace

std::string ExecutorLanguage(const std::string& dir, const std::string& defaultLang) {
  std::string lang = langdetect::DetectLanguage(dir);
  // Detection yielding nothing or "unknown" falls back to defaultLang, or to "go" when that is
  // empty too.
  if (lang.empty() || lang == "unknown") lang = defaultLang.empty() ? "go" : defaultLang;
  return lang;
}

AutonomousExecutor NewAutonomousExecutorWithBackend(std::shared_ptr<llm::Provider> provider, std::string cwd,
                                                    std::string model, std::string language, std::string backend,
                                                    std::ostream& out, std::ostream& err) {
  auto loaded = config::LoadSetup();
  auto setup = std::make_shared<config::Setup>(std::move(loaded.setup));
  // On a load error the whole setup is replaced with defaults plus backend "groq". A non-empty
  // backend argument still overrides this below.
  if (loaded.error) {
    out << Sprintf("[WARN] Failed to load setup: %v, using defaults\n", loaded.error) << std::flush;
    *setup = config::Setup{};
    setup->defaults.backend = "groq";
  }
  if (!backend.empty()) setup->defaults.backend = backend;

  std::shared_ptr<config::ModelSelector> selector;
  Error selector_error;
  // A selector failure is not fatal: the conductor is built with a null selector.
  if (auto s = config::NewModelSelector(*setup, {}, err); s) {
    selector = std::make_shared<config::ModelSelector>(std::move(*s));
  } else {
    out << Sprintf("[WARN] Failed to create model selector: %v\n", s.error()) << std::flush;
    // A missing catalog is the one cause a user can mend with a command; the
    // task's planner error then names it instead of the bare absence.
    if (s.error().Is(ErrorCode::kNotFound)) selector_error = s.error().cause();
  }

  auto conductor = std::make_shared<maestro::Conductor>(maestro::NewConductor(selector, setup, cwd, language, out));
  conductor->selector_error = std::move(selector_error);
  auto analyzer = autonomous::NewTaskAnalyzer(agents::Classifier{}, provider, cwd, model, out);
  AutonomousExecutor ae;
  ae.executor =
      std::make_shared<autonomous::Executor>(autonomous::NewExecutor(std::move(analyzer), conductor, cwd, out));
  ae.events = std::make_shared<events::Emitter>(events::NewEmitter(nullptr));
  ae.provider = std::move(provider);
  ae.cwd = std::move(cwd);
  ae.model = std::move(model);
  return ae;
}

Result<std::string> AnalyzeTask(Context& ctx, llm::Provider& provider, const std::string& model,
                                std::string_view task) {
  auto resp = llm::Ask(ctx, provider, model, "You analyze tasks to determine requirements and complexity.",
                       "Analyze this task and determine:\n"
                       "1. The primary intent (create, read, update, refactor, unify, ...)\n"
                       "2. Which existing files must be read\n"
                       "3. Which files will be created or modified\n"
                       "4. The key steps\n"
                       "5. An estimated complexity from 1 to 10\n\n"
                       "Task: " +
                           std::string(task) + "\n\nProvide a brief analysis.");
  if (!resp) return Failf("analysis failed: %w", resp.error());
  return std::move(resp->Text);
}

// The messages of a run show plans, reasons and errors from the services.
void TaskRun::say(std::string_view text) { *err << base::Printable(text) << std::flush; }

std::string TaskRun::readWord() {
  std::string line;
  // End of input yields an empty word. Only the first whitespace-separated word counts, so "y
  // please" reads as "y".
  if (!std::getline(*in, line)) return {};
  std::istringstream words(line);
  std::string word;
  words >> word;
  return word;
}

// Lists the backends and asks for one. Nothing returned: the user stopped
// ("quit" or "q", and an empty answer when emptyStops).
Result<std::optional<std::string>> TaskRun::askForBackend(std::string_view question, bool emptyStops) {
  // The header is printed before the empty check, so with no backends the user sees it and then
  // the failure.
  say("\nAvailable backends:\n");
  for (const auto& [name, cfg] : setup.backend) say(Sprintf("  - %s\n", name));
  if (setup.backend.empty()) return Failf("no backends configured");
  say(question);
  std::string answer = readWord();
  // The stop words are checked before the lookup. When emptyStops is false, an empty answer fails
  // as "backend '' not found".
  if (answer == "quit" || answer == "q" || (emptyStops && answer.empty())) return std::nullopt;
  if (!setup.backend.contains(answer)) return Failf("backend '%s' not found", answer);
  return answer;
}

Result<void> TaskRun::supervisedAttempt(Context& ctx, const std::string& task, const Target& target,
                                        const std::shared_ptr<llm::Provider>& primary,
                                        const std::shared_ptr<llm::Provider>& orchestrator,
                                        const std::string& queryModel) {
  const std::string cwd = files::CurrentDir();
  if (verbose) say("Creating plan...\n");
  // The planner uses the orchestrator for both planning and answers, with the query model in both
  // model slots. The implementer below uses the primary provider with the target's editor model.
  GuidedMode planner{
      .emitter = std::make_shared<events::Emitter>(events::NewEmitter(events::StderrWriter())),
      .planProvider = orchestrator,
      .provider = orchestrator,
      .cwd = cwd,
      .model = queryModel,
      .editorModel = queryModel,
  };
  auto plan = planner.ExecuteAndReturnPlan(ctx, task);
  if (!plan) return Failf("plan creation failed: %w", plan.error());

  // Planning only writes under ~/.tarnvik; nothing in the project changes
  // before the user has read the plan and said yes. The end of input counts
  // as no.
  say(Sprintf("About to implement with %s/%s:\n%s\nProceed with implementation? [y/N]: ", target.backend,
              target.editorModel, indent(*plan)));
  const std::string answer = readWord();
  // "y" and "yes" in any case approve. Anything else, including end of input, refuses.
  if (const std::string yes = base::ToLower(answer); yes != "y" && yes != "yes")
    return Failf("implementation failed: %w", Error("implementation not approved"));
  if (verbose) say("Plan created. Starting implementation...\n");

  GuidedMode implementer{
      .emitter = std::make_shared<events::Emitter>(events::NewEmitter(events::StderrWriter())),
      .planProvider = orchestrator,
      .provider = primary,
      .cwd = cwd,
      .model = queryModel,
      .editorModel = target.editorModel,
  };
  if (auto r = implementer.Implement(ctx, *plan); !r) return Failf("implementation failed: %w", r.error());
  return Ok();
}

Result<void> TaskRun::attempt(Context& ctx, const std::string& task, const Target& target) {
  config::BackendConfig cfg = backendConfig(setup, target.backend);
  auto primary = llm::NewPrimaryProvider(target.backend, cfg);
  // Each of the query and research models is the profile's entry if set, else the backend's
  // default_model.
  std::string queryModel = cfg.GetModelForAgentWithProfile("query", setup.defaults.profile);
  if (queryModel.empty()) queryModel = cfg.default_model;
  std::string researchModel = cfg.GetModelForAgentWithProfile("research", setup.defaults.profile);
  if (researchModel.empty()) researchModel = cfg.default_model;
  // The orchestrator wraps the primary provider with the research model and the project tool
  // executor.
  auto orchestrator = std::make_shared<llm::OrchestratorProvider>(
      llm::NewOrchestrator(cfg.base_url, target.backend, primary, researchModel, agents::ProjectToolExecutor()));
  if (verbose) {
    say(Sprintf("Query: %s/%s\n", target.backend, queryModel));
    say(Sprintf("Research: %s/%s\n\n", target.backend, researchModel));
  }
  if (supervised) return supervisedAttempt(ctx, task, target, primary, orchestrator, queryModel);

  if (verbose) say("Analyzing task complexity...\n");
  const std::string lang = setup.defaults.lang.empty() ? "go" : setup.defaults.lang;
  // A fresh executor is built for each attempt, and it loads setup again with target.backend
  // overriding its default. This path passes the query model; target.editorModel is not used here.
  AutonomousExecutor ae =
      NewAutonomousExecutorWithBackend(primary, files::CurrentDir(), queryModel, lang, target.backend);
  return ae.executor->Execute(ctx, task);
}

// Before the last attempt: the model the history recommends instead, else a
// backend the user names.
Result<void> TaskRun::switchModel(const std::string& task, int64_t number, const Error& failure, Target& target) {
  if (verbose) {
    say(Sprintf("\n[ERROR] Attempt %d failed: %v\n", number, failure));
    say("Asking intelligence system for alternative model...\n");
  }
  // The recommended model is always taken. Its backend is taken only when configured, otherwise
  // the current backend is kept with the new model.
  auto recs = intelligence::RecommendModelForRetry(setup, "editor", target.backend, target.editorModel, task);
  if (recs && !recs->empty()) {
    const auto& best = recs->front();
    if (verbose) {
      say(Sprintf("\n[RECOMMENDATION] Intelligence recommends: %s/%s\n", best.Backend, best.Model));
      say(Sprintf("   Overall Score: %.2f\n", best.Score));
      say(Sprintf("   Success Rate: %.0f%% | Speed: %d TPS | Cost: $%.3f/1M | Latency: %dms\n",
                  best.Metrics.SuccessRate * 100, best.Metrics.SpeedTPS, best.Metrics.CostPer1M,
                  best.Metrics.AvgLatencyMs));
      say(Sprintf("   Reason: %s\n", best.Reason));
      say("\nRetrying with recommended model...\n");
    }
    target.editorModel = best.Model;
    if (best.Backend != target.backend && setup.backend.contains(best.Backend)) target.backend = best.Backend;
    return Ok();
  }
  // With no recommendation the user is asked. Here an empty answer is not a stop, so it fails on
  // the backend lookup and ends the task.
  say("\n  No suitable models found automatically.\n");
  auto answer = askForBackend("\nWhich backend would you like to try? (or 'quit' to stop): ", false);
  if (!answer) return Fail(answer.error());
  if (!*answer) return Failf("user cancelled");
  target.backend = **answer;
  target.editorModel = editorModelOf(setup, target.backend);
  if (verbose) say(Sprintf("Switching to %s/%s...\n", target.backend, target.editorModel));
  return Ok();
}

// After the last attempt failed with a service error: a backend the user
// names gets a fresh round of attempts.
Result<void> TaskRun::offerOtherBackend(const Error& failure, Target& target) {
  say(Sprintf("\n  All %d attempts failed with API/rate limit errors.\n", maxAttempts));
  auto answer =
      askForBackend("\nWould you like to try a different backend?\nEnter backend name (or 'quit' to stop): ", true);
  if (!answer) return Fail(answer.error());
  // Quitting ends the task with the last failure wrapped.
  if (!*answer) return Failf("task failed after %d attempts: %w", maxAttempts, failure);
  target.backend = **answer;
  target.editorModel = editorModelOf(setup, target.backend);
  if (verbose) say(Sprintf("\nSwitching to %s/%s...\n", target.backend, target.editorModel));
  return Ok();
}

Result<void> TaskRun::Execute(Context& ctx, const std::string& task) {
  const StartModels models = chooseStartModels(setup);
  if (verbose) {
    say("Auto-selected models:\n");
    say(Sprintf("   Editor: %s/%s - %s\n", models.backend, models.editorModel, models.editorReason));
    say(Sprintf("   Query: %s/%s - %s\n", models.queryBackend, models.queryModel, models.queryReason));
    say("\n");
  }

  Target target{models.backend, models.editorModel};
  // i numbers the attempts from 1 to maxAttempts. With maxAttempts 3, retryable failures on
  // attempts 1 and 2 each switch the model. A retryable failure on attempt 3 asks for another
  // backend, and a named one restarts at i = 1.
  for (int64_t i = 1;;) {
    // A maxAttempts of zero or less fails here before any attempt is made.
    if (i > maxAttempts) return Failf("task failed after %d attempts", maxAttempts);
    if (verbose && i > 1) say(Sprintf("\n=== Attempt %d/%d ===\n", i, maxAttempts));
    const auto started = std::chrono::steady_clock::now();
    auto r = attempt(ctx, task, target);
    // The attempt is recorded under the target it used, before switchModel can change it.
    recordAttempt(task, target.backend, target.editorModel, r, started);
    if (r) {
      if (verbose) say("\n[OK] Task completed successfully\n");
      return Ok();
    }
    const Error failed = r.error();
    const Failure failure = classifyFailure(failed);
    // A failure that is neither a tool error nor retryable ends the task at once, on any attempt.
    if (!failure.toolError && !failure.retryable) return Failf("task failed: %w", failed);

    if (i < maxAttempts) {
      if (auto s = switchModel(task, i, failed, target); !s) return s;
      ++i;
      continue;
    }
    // A tool error on the last attempt ends the task; only a failing model
    // service offers another backend and a fresh round.
    if (!failure.retryable) return Failf("task failed after %d attempts: %w", maxAttempts, failed);
    if (auto s = offerOtherBackend(failed, target); !s) return s;
    i = 1;
  }
}

}  // namespace tarnvik::modes
