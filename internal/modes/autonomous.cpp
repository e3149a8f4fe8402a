#include "internal/modes/autonomous.hpp"

#include <cstdio>

#include "internal/base/format.hpp"
#include "internal/config/selector.hpp"
#include "internal/config/setup.hpp"
#include "internal/maestro/conductor.hpp"

namespace tarnvik::modes {

AutonomousExecutor NewAutonomousExecutorWithBackend(std::shared_ptr<llm::Provider> provider, std::string cwd,
                                                    std::string model, std::string language,
                                                    std::string backend) {
  auto loaded = config::LoadSetup();
  auto setup = std::make_shared<config::Setup>(std::move(loaded.setup));
  if (loaded.error) {
    std::fputs(Sprintf("[WARN] Failed to load setup: %v, using defaults\n", loaded.error).c_str(), stdout);
    *setup = config::Setup{};
    setup->defaults.backend = "groq";
  }
  if (!backend.empty()) setup->defaults.backend = backend;

  std::shared_ptr<config::ModelSelector> selector;
  if (auto s = config::NewModelSelector(*setup); s) {
    selector = std::make_shared<config::ModelSelector>(std::move(*s));
  } else {
    std::fputs(Sprintf("[WARN] Failed to create model selector: %v\n", s.error()).c_str(), stdout);
  }

  auto conductor = std::make_shared<maestro::Conductor>(maestro::NewConductor(selector, setup, cwd, language));
  auto analyzer = autonomous::NewTaskAnalyzer(agents::Classifier{}, provider, cwd, model);
  AutonomousExecutor out;
  out.executor = std::make_shared<autonomous::Executor>(autonomous::NewExecutor(std::move(analyzer), conductor, cwd));
  out.events = std::make_shared<events::Emitter>(events::NewEmitter(nullptr));
  out.provider = std::move(provider);
  out.cwd = std::move(cwd);
  out.model = std::move(model);
  return out;
}

}  // namespace tarnvik::modes
