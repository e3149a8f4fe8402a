// Runs one task end to end without a human in the loop: the task is analysed
// (intent, leading verb, named files, complexity); a simple task or a plain
// question goes whole to the task conductor, a complex one is split by the
// model into two to five movements run one after another, with the progress
// of the run (a symphony) kept in ~/.tarnvik/symphonies/<id>.json.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/classifier.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/llm/provider.hpp"
#include "internal/maestro/conductor.hpp"
#include "internal/ml/classifier.hpp"

namespace tarnvik::autonomous {

// One phase of a complex task. Lists the model left out stay absent and are
// written as null.
struct Movement {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Goal;  // the task text handed to the conductor
  std::optional<std::vector<std::string>> Dependencies;
  std::optional<std::vector<std::string>> RequiredFiles;
  std::optional<std::vector<std::string>> OutputFiles;
  std::optional<std::vector<std::string>> SuccessCriteria;
  std::string Status;  // "pending", "executing", "completed", "failed"
};

struct TaskAnalysis {
  std::string Intent;
  std::string Verb;
  int Complexity = 0;  // 3, 5, 7 or 8
  std::vector<std::string> RequiredFiles;
  std::vector<std::string> OutputFiles;
  std::vector<Movement> Movements;  // only for a complexity of 6 or more, then never empty
};

struct Symphony {
  std::string ID;
  std::string Task;
  std::vector<Movement> Movements;
  int CurrentMovement = 0;
  std::string Status;  // "executing", "completed", "failed"
  base::TimePoint StartTime{};
  std::optional<base::TimePoint> CompletedAt;
};

base::ordered_json MovementToJSON(const Movement& m);
base::ordered_json SymphonyToJSON(const Symphony& s);

struct TaskAnalyzer {
  agents::Classifier classifier;
  std::shared_ptr<llm::Provider> llm;
  std::string cwd;
  std::string model;
  std::shared_ptr<const ml::Predictor> complexityPredictor;  // null when the model could not be loaded
  std::ostream* out = &std::cout;                            // the progress lines a user follows

  Result<TaskAnalysis> Analyze(Context& ctx, std::string_view task) const;
  Result<int> estimateComplexity(Context& ctx, std::string_view task) const;
  Result<std::vector<Movement>> decomposeIntoMovements(Context& ctx, std::string_view task,
                                                       const TaskAnalysis& analysis) const;
};

TaskAnalyzer NewTaskAnalyzer(agents::Classifier classifier, std::shared_ptr<llm::Provider> provider, std::string cwd,
                             std::string model, std::ostream& out = std::cout);

struct Executor {
  TaskAnalyzer analyzer;
  std::shared_ptr<maestro::Conductor> maestro;
  std::string cwd;
  std::ostream* out = &std::cout;  // the progress lines a user follows

  Result<void> Execute(Context& ctx, std::string_view task);
  Result<void> executeDirect(Context& ctx, std::string_view task, const TaskAnalysis& analysis);
  Result<void> executeMovement(Context& ctx, Movement& movement);
  Result<void> saveCheckpoint(const Symphony& symphony) const;
};

Executor NewExecutor(TaskAnalyzer analyzer, std::shared_ptr<maestro::Conductor> conductor, std::string cwd,
                     std::ostream& out = std::cout);

inline constexpr std::string_view kDecompositionSystemPrompt =
    "You are a task decomposition assistant. Return only valid JSON.";

}  // namespace tarnvik::autonomous
