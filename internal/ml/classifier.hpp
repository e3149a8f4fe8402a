// The built-in text classifiers: the intent model (router, query, editor,
// research, review) and the complexity model (simple, complex, multistep),
// answered in-process from model documents built into the executable.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::ml {

struct Prediction {
  std::string label;                    // the winning class
  std::map<std::string, double> probs;  // every class of the model; sums to 1
};

// One loaded linear model over TF-IDF word 1- to 3-grams. Never changed after
// loading, so one Predictor may serve any number of predictions.
class Predictor {
 public:
  // Never fails: a text with no known term is scored by the intercepts alone.
  // Loaded as "complexity_detection", multi-step phrases and infrastructure
  // words also boost "multistep" and "complex".
  Prediction Predict(std::string_view text) const;

  const std::string& modelName() const { return modelName_; }
  const std::vector<std::string>& classes() const { return classes_; }

 private:
  friend Result<Predictor> LoadModel(std::string_view name, std::string_view document);

  std::vector<double> vectorize(std::string_view text) const;

  std::string modelName_;
  std::unordered_map<std::string, int> vocab_;
  std::vector<double> idf_;
  std::vector<std::vector<double>> coefs_;
  std::vector<double> intercepts_;
  std::vector<std::string> classes_;
};

// Decodes the built-in model of that name afresh: "intent", "complexity" or
// "complexity_detection" (the complexity model with keyword boosts).
// Names are case-sensitive.
Result<Predictor> LoadEmbedded(std::string_view name);

// Decodes a model document as LoadEmbedded does; the name decides the boosts.
Result<Predictor> LoadModel(std::string_view name, std::string_view document);

// (class, probability text) pairs, highest first; the text has at most four
// decimals with trailing zeros dropped ("0.25", "1", "0").
std::vector<std::pair<std::string, std::string>> SortedProbs(const std::map<std::string, double>& probs);

}  // namespace tarnvik::ml
