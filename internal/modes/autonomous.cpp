#include "internal/modes/autonomous.hpp"

#include <ostream>

#include "internal/base/format.hpp"
#include "internal/config/selector.hpp"
#include "internal/config/setup.hpp"
#include "internal/maestro/conductor.hpp"

namespace tarnvik::modes {

AutonomousExecutor NewAutonomousExecutorWithBackend(std::shared_ptr<llm::Provider> provider, std::string cwd,
                                                    std::string model, std::string language, std::string backend,
                                                    std::ostream& out, std::ostream& err) {
  auto loaded = config::LoadSetup();
  auto setup = std::make_shared<config::Setup>(std::move(loaded.setup));
  if (loaded.error) {
    out << Sprintf("[WARN] Failed to load setup: %v, using defaults\n", loaded.error) << std::flush;
    *setup = config::Setup{};
    setup->defaults.backend = "groq";
  }
  if (!backend.empty()) setup->defaults.backend = backend;

  std::shared_ptr<config::ModelSelector> selector;
  Error selector_error;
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

}  // namespace tarnvik::modes
