// The task conductor: carries one coding task from plain words to a validated
// change. A planner writes the plan, the editor carries it out with its tools,
// the validator checks the result, and every failure becomes a fix prompt for
// the next of at most 10 attempts. Models are chosen per action by the model
// selector and every call is counted in the usage records.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/config/selector.hpp"
#include "internal/config/setup.hpp"
#include "internal/llm/provider.hpp"
#include "internal/maestro/recovery.hpp"
#include "internal/observability/tracer.hpp"

namespace tarnvik::maestro {

inline constexpr int kConductorMaxAttempts = 10;

struct Conductor {
  std::shared_ptr<config::ModelSelector> selector;  // may be null: every task fails at the planner choice
  Error selector_error;                             // why there is no selector, when the caller knows
  std::shared_ptr<const config::Setup> setup;
  std::string cwd;
  std::string language;
  std::shared_ptr<RecoveryStrategy> Recovery;
  std::shared_ptr<observability::Tracer> Tracer;  // may be null: nothing traced
  std::ostream* out = &std::cout;                 // the progress lines a user follows

  // No error means the task is complete: validated, or a plan that declares
  // no file changes and an editor that changed none.
  Result<void> ExecuteTask(Context& ctx, std::string_view task, std::string_view complexity);

  std::shared_ptr<llm::Provider> createProvider(std::string_view backend) const;
  void recordFeedback(std::string_view backend, std::string_view model, std::string_view agent, std::string_view task,
                      bool success) const;
};

Conductor NewConductor(std::shared_ptr<config::ModelSelector> selector, std::shared_ptr<const config::Setup> setup,
                       std::string cwd, std::string language, std::ostream& out = std::cout);

// True when the editor changed no file and the plan declares that it changes
// none: every "files to modify" / "files to create" heading it has says
// "none" (or it says "no files to modify"), and it has at least one such
// declaration. Words like "show" elsewhere in a plan do not make it read-only.
bool isQueryTask(std::string_view plan, const std::vector<std::string>& modified_files);

std::string formatValidationIssues(const std::vector<std::string>& issues);
std::string formatExecutionError(const Error& err);
std::string formatValidationError(const Error& err);

}  // namespace tarnvik::maestro
