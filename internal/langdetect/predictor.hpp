// The project context predictor: labels a project's character
// ("pure_code", "polyglot_scripted", "infrastructure", ...) from its language
// shares with the random forest built into the executable.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::langdetect {

// One decision tree as parallel arrays indexed by node number; node 0 is the
// root, a leaf has ChildrenLeft -1.
struct TreeNode {
  std::vector<int> Feature{};
  std::vector<double> Threshold{};
  std::vector<std::vector<std::vector<double>>> Value{};  // per node: one row of class fractions
  std::vector<int> ChildrenLeft{};
  std::vector<int> ChildrenRight{};
};

struct RandomForestModel {
  std::string Type{};
  int NEstimators = 0;
  std::vector<std::string> Classes{};
  std::vector<std::string> FeatureNames{};
  std::vector<TreeNode> Trees{};
};

// Decodes a forest document; the trees are trusted, not checked.
Result<RandomForestModel> ParseForest(std::string_view json);

class ContextPredictor {
 public:
  explicit ContextPredictor(std::shared_ptr<const RandomForestModel> model) : model(std::move(model)) {}

  // The class with most tree votes for the shares (language name -> 0..1).
  std::string Predict(const std::map<std::string, double>& shares) const;

 private:
  std::shared_ptr<const RandomForestModel> model;
};

// The eight features in the forest's order: language_count, primary_ratio,
// secondary_ratio, has_docs, has_tests, has_scripts, has_infrastructure, has_data.
std::vector<double> extractFeatures(const std::map<std::string, double>& shares);

// A predictor over the built-in forest, decoded once on first use and shared.
// Fails with "failed to load context model: ..." when it cannot be decoded.
Result<ContextPredictor> NewContextPredictor();

}  // namespace tarnvik::langdetect
