// The learned success model (ml/recommender/model.json of a project): a
// logistic regression over eight features of a model and a task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::config {

struct RecommenderModel {
  std::vector<std::string> features;  // names only; the feature order is fixed
  std::vector<std::vector<double>> coefficients;
  std::vector<double> intercept;
  std::map<std::string, std::map<std::string, int64_t>> encoders;  // "action", "language", "complexity"

  // The chance (0 to 1) that the model succeeds. A model without a usable
  // first row of eight coefficients predicts 0.5; a missing intercept is 0.
  double PredictSuccess(std::string_view model_id, std::string_view action, std::string_view language,
                        std::string_view complexity, int64_t context_window, double cost_per_1m) const;

  struct IDFeatures {
    bool coder = false;
    bool fast = false;
    double size_b = 0;  // billions of parameters named in the id
  };
  IDFeatures extractModelFeatures(std::string_view model_id) const;
};

// Reads <dir>/ml/recommender/model.json.
Result<RecommenderModel> LoadRecommender(const std::string& dir);

// Decodes the model file's JSON text.
Result<RecommenderModel> DecodeRecommender(std::string_view text);

}  // namespace tarnvik::config
