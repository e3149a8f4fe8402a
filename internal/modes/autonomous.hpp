// The wiring of the autonomous engine for a command: one conductor, task
// analyser and executor built for a provider, a model and a backend; and the
// run of `do` around it, with its retries on other models.
#pragma once

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/autonomous/autonomous.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/setup.hpp"
#include "internal/events/events.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::modes {

struct AutonomousExecutor {
  std::shared_ptr<events::Emitter> events;
  std::shared_ptr<llm::Provider> provider;
  std::string cwd;
  std::string model;
  std::shared_ptr<autonomous::Executor> executor;
};

// Never fails: a setup or model-selector failure is printed as a warning and
// the run goes on (without a selector every task then fails at its first
// model choice).
// Progress lines go to out, warnings to err.
AutonomousExecutor NewAutonomousExecutorWithBackend(std::shared_ptr<llm::Provider> provider, std::string cwd,
                                                    std::string model, std::string language, std::string backend,
                                                    std::ostream& out = std::cout, std::ostream& err = std::cerr);

// The language an executor works in for a project: the project's, else
// defaultLang (the setup's defaults.lang), else Go.
std::string ExecutorLanguage(const std::string& dir, const std::string& defaultLang);

// The dry run of a task: one question to the model, with no tools, about
// what the task needs. The answer comes back as the model wrote it.
Result<std::string> AnalyzeTask(Context& ctx, llm::Provider& provider, const std::string& model, std::string_view task);

// One task run to the end: each attempt on the autonomous engine (or, when
// supervised, a plan the user approves and then implements), every attempt
// recorded in the execution history, and a failure another model may get
// past retried on the model the history recommends, else on a backend the
// user names. Messages and questions go to err, answers come from in.
struct TaskRun {
  config::Setup setup;
  bool verbose = false;
  int64_t maxAttempts = 3;
  bool supervised = false;
  // Accepted from the command line; the questions are asked either way.
  bool interactive = false;
  std::istream* in = &std::cin;
  std::ostream* err = &std::cerr;

  Result<void> Execute(Context& ctx, const std::string& task);

 private:
  // The backend and editor model the next attempt runs with.
  struct Target {
    std::string backend, editorModel;
  };
  Result<void> attempt(Context& ctx, const std::string& task, const Target& target);
  Result<void> supervisedAttempt(Context& ctx, const std::string& task, const Target& target,
                                 const std::shared_ptr<llm::Provider>& primary,
                                 const std::shared_ptr<llm::Provider>& orchestrator, const std::string& queryModel);
  Result<void> switchModel(const std::string& task, int64_t number, const Error& failure, Target& target);
  Result<void> offerOtherBackend(const Error& failure, Target& target);
  Result<std::optional<std::string>> askForBackend(std::string_view question, bool emptyStops);
  std::string readWord();
  void say(std::string_view text);
};

}  // namespace tarnvik::modes
