// The wiring of the autonomous engine for a command: one conductor, task
// analyser and executor built for a provider, a model and a backend.
#pragma once

#include <iostream>
#include <memory>
#include <string>

#include "internal/autonomous/autonomous.hpp"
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

}  // namespace tarnvik::modes
