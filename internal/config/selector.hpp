// The model selector: scores the catalog's models for an action, a language
// and a complexity, now and then explores among the five best, and keeps the
// daily call counts in ~/.tarnvik/usage.json.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.hpp"
#include "internal/config/recommender.hpp"
#include "internal/config/setup.hpp"

namespace tarnvik::config {

using ActionType = std::string;  // "plan", "edit", "review", "research", "route"

struct ModelCapabilities {
  bool supports_tools = false;
  bool supports_file_operations = false;
  bool supports_code_execution = false;
  std::string notes;
};

// One catalog model as the selector reads it.
struct ModelInfo {
  std::string id;
  std::string name;
  double cost_per_1m = 0;
  int64_t rate_limit_daily = 0;  // 0: no known limit
  int64_t context_window = 0;
  int64_t tokens_per_sec = 0;
  ModelCapabilities capabilities;
  std::vector<std::string> recommended_for;
  std::string backend;  // the catalog key the model stands under
};

struct ModelFeedback {
  std::string ModelID;
  ActionType Action;
  std::string Language;
  bool Success = false;
  std::string Complexity;
};

struct ModelUsage {
  int64_t requests = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cached_tokens = 0;
  std::string last_error;
};

// date (YYYY-MM-DD) -> "backend/model" -> usage
using UsageMap = std::map<std::string, std::map<std::string, ModelUsage>>;

// Uniform numbers in [0, 1).
using RandomSource = std::function<double()>;
// A source seeded afresh for each process.
RandomSource NewRandomSource();
// A reproducible source.
RandomSource NewSeededRandomSource(uint64_t seed);

struct SelectedModel {
  std::string backend;
  std::string model;
};

class ModelSelector {
 public:
  Result<SelectedModel> SelectModel(std::string_view action, std::string_view language, std::string_view complexity);

  // Counts one call of backend/model for today and writes usage.json. Never
  // fails towards the caller; with TARNVIK_DEBUG=1 a failed save is shown.
  void RecordUsageWithTokens(std::string_view backend, std::string_view model, bool success,
                             std::string_view error_text, int64_t input, int64_t output, int64_t cached);
  void RecordUsage(std::string_view backend, std::string_view model, bool success, std::string_view error_text) {
    RecordUsageWithTokens(backend, model, success, error_text, 0, 0, 0);
  }

  // The source of the exploration draw (tests pass a fixed one).
  void SetRandomSource(RandomSource source) { random_ = std::move(source); }

  const std::map<std::string, std::vector<ModelInfo>>& catalog() const { return catalog_; }
  const std::vector<ModelFeedback>& feedback() const { return feedback_; }
  const UsageMap& usage() const { return usage_; }
  bool has_recommender() const { return recommender_.has_value(); }

  double scoreModel(std::string_view action, std::string_view language, std::string_view complexity,
                    const ModelInfo& model) const;
  ModelUsage getTodayUsage(std::string_view backend, std::string_view model) const;

 private:
  friend Result<ModelSelector> NewModelSelector(const Setup& setup, RandomSource random, std::ostream& warnings);

  Result<void> loadCatalog();
  Result<void> loadFeedback();
  Result<void> loadUsage();
  // Takes the counts of usage.json as read (a missing file is none); a
  // file that cannot be read or decoded leaves the counts as they were.
  Result<void> takeUsage(const std::string& path, const Result<std::string>& data);
  double scoreModelOn(const std::string& today, std::string_view action, std::string_view language,
                      std::string_view complexity, const ModelInfo& model) const;

  std::map<std::string, std::vector<ModelInfo>> catalog_;
  std::vector<ModelFeedback> feedback_;
  std::map<std::string, std::vector<size_t>> feedback_by_model_;
  UsageMap usage_;
  Setup setup_;
  std::optional<RecommenderModel> recommender_;
  RandomSource random_;
};

// Builds a selector from the catalog, feedback and usage files and the
// optional learned model in the working directory. Only a missing or
// undecodable catalog fails. Without a random source the process's own is used.
Result<ModelSelector> NewModelSelector(const Setup& setup, RandomSource random = {},
                                       std::ostream& warnings = std::cerr);

// A feedback day-file event as the selector learns from it; the action is
// empty for agents that do not map to one.
ModelFeedback convertFeedbackEvent(const nlohmann::json& event);

// The usage file layout.
std::string EncodeUsage(const UsageMap& usage);
Result<UsageMap> DecodeUsage(std::string_view text);

}  // namespace tarnvik::config
