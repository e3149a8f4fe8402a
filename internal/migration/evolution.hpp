// Zero-downtime plans for one schema change: the model answers phases, each
// with forward SQL, rollback SQL and a safety check; the plan is saved as an
// up and a down file per phase and a deployment guide. No SQL is run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::migration {

struct EvolutionStep {
  int64_t Phase = 0;
  std::string Description;
  std::string SQL;
  std::string Rollback;
  std::string SafetyCheck;
};

struct Evolution {
  std::string Name;
  std::vector<EvolutionStep> Steps;
};

class SchemaEvolution {
 public:
  // One request under a deadline of its own (300 s).
  Result<Evolution> GenerateEvolution(Context& ctx, std::string_view description) const;
  // Writes every file under outputDir; the first failure stops it.
  Result<void> SaveEvolution(const Evolution& evolution) const;

  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string outputDir;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

SchemaEvolution NewSchemaEvolution(std::shared_ptr<llm::Provider> provider, std::string model, std::string outputDir);

// The plan in an answer: one fence around the JSON object is taken off.
// Unknown keys are ignored, missing ones stay empty, a value of the wrong
// kind is an error; a plan without steps is "no steps generated".
Result<Evolution> parseEvolution(std::string_view answer);

// The deployment guide of the plan (Markdown).
std::string generateReadme(const Evolution& evolution);

}  // namespace tarnvik::migration
