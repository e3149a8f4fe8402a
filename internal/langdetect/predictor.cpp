/*
 * Labels a project's context from its language shares with a random forest. extractFeatures turns
 * the share map into eight numbers, and Predict runs every tree from root to leaf on them, then
 * picks the class with the most votes. NewContextPredictor decodes the embedded
 * context_forest.json once into an immutable model that every predictor shares. ParseForest maps
 * the JSON fields onto that model and turns a missing or mistyped required field into a failure.
 */
#include "internal/langdetect/predictor.hpp"

#include <algorithm>
#include <functional>
#include <span>

#include "internal/base/embedded.hpp"
#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::langdetect {

std::span<const base::EmbeddedFile> embeddedForest();

namespace {

constexpr std::string_view kForestFile = "context_forest.json";

// Names are matched by lower-cased substring, so "Bash" matches "bash" and "JSON5" matches "json".
bool hasLanguageType(const std::map<std::string, double>& shares, std::initializer_list<std::string_view> fragments) {
  for (const auto& [name, share] : shares) {
    const std::string l = base::ToLower(name);
    for (std::string_view f : fragments)
      if (l.find(f) != std::string::npos) return true;
  }
  return false;
}

// At each inner node the walk goes left when the feature is at most the threshold. The arrays are
// indexed without bounds checks, so node numbers and feature indices must fit the tree and the
// feature vector.
std::string predictTree(const TreeNode& tree, const std::vector<std::string>& classes,
                        const std::vector<double>& features) {
  int node = 0;
  while (tree.ChildrenLeft[node] != -1) {
    node = features[tree.Feature[node]] <= tree.Threshold[node] ? tree.ChildrenLeft[node] : tree.ChildrenRight[node];
  }
  const std::vector<double>& row = tree.Value[node][0];
  size_t best = 0;
  // Argmax of the leaf row; on equal fractions the lower class index wins. An index beyond Classes
  // votes for the empty string.
  for (size_t i = 1; i < row.size(); ++i)
    if (row[i] > row[best]) best = i;
  return best < classes.size() ? classes[best] : std::string();
}

}  // namespace

// Example {Go 0.7, Shell 0.2, Markdown 0.1}: count 3, primary 0.7, secondary 0.2, has_docs 1,
// has_scripts 1, and the other three flags 0. A share must exceed 0.01 to count.
std::vector<double> extractFeatures(const std::map<std::string, double>& shares) {
  std::vector<double> ordered;
  int count = 0;
  for (const auto& [name, share] : shares) {
    ordered.push_back(share);
    if (share > 0.01) ++count;
  }
  std::sort(ordered.begin(), ordered.end(), std::greater<>());
  auto flag = [&](std::initializer_list<std::string_view> f) { return hasLanguageType(shares, f) ? 1.0 : 0.0; };
  return {
      static_cast<double>(count),
      ordered.empty() ? 0.0 : ordered[0],
      ordered.size() < 2 ? 0.0 : ordered[1],
      flag({"markdown", "rst", "asciidoc"}),
      flag({"test"}),
      flag({"shell", "bash", "makefile", "powershell"}),
      flag({"dockerfile", "terraform", "hcl"}),
      flag({"csv", "json", "yaml", "toml", "xml"}),
  };
}

// With no trees no class gets a vote and the result is empty; votes for the empty string are never
// chosen unless it is itself a listed class.
std::string ContextPredictor::Predict(const std::map<std::string, double>& shares) const {
  const std::vector<double> features = extractFeatures(shares);
  std::map<std::string, int> votes;
  for (const TreeNode& tree : model->Trees) ++votes[predictTree(tree, model->Classes, features)];
  // Ties go to the class listed first in the forest, so the answer is stable.
  std::string best;
  int bestVotes = 0;
  for (const std::string& c : model->Classes) {
    auto it = votes.find(c);
    if (it != votes.end() && it->second > bestVotes) {
      best = c;
      bestVotes = it->second;
    }
  }
  return best;
}

// "classes", "trees" and the five arrays of each tree are required through at(). "type",
// "n_estimators" and "feature_names" fall back to defaults. An exception from a missing key or a
// wrong type becomes a failure carrying its message.
Result<RandomForestModel> ParseForest(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return Fail(doc.error());
  try {
    const base::json& j = *doc;
    RandomForestModel m;
    m.Type = j.value("type", "");
    m.NEstimators = j.value("n_estimators", 0);
    m.Classes = j.at("classes").get<std::vector<std::string>>();
    m.FeatureNames = j.value("feature_names", std::vector<std::string>{});
    for (const base::json& t : j.at("trees")) {
      TreeNode n;
      n.Feature = t.at("feature").get<std::vector<int>>();
      n.Threshold = t.at("threshold").get<std::vector<double>>();
      n.Value = t.at("value").get<std::vector<std::vector<std::vector<double>>>>();
      n.ChildrenLeft = t.at("children_left").get<std::vector<int>>();
      n.ChildrenRight = t.at("children_right").get<std::vector<int>>();
      m.Trees.push_back(std::move(n));
    }
    return m;
  } catch (const std::exception& e) {
    return Failf("%s", e.what());
  }
}

Result<ContextPredictor> NewContextPredictor() {
  // A function-local static is initialised once, even with concurrent callers; a decoding failure
  // is cached as well, so every later call fails the same way without retrying.
  static const Result<std::shared_ptr<const RandomForestModel>> kModel =
      []() -> Result<std::shared_ptr<const RandomForestModel>> {
    const base::EmbeddedFile* f = base::FindEmbedded(embeddedForest(), kForestFile);
    if (f == nullptr) return Fail(Errorf("failed to load context model: %w", Error("no built-in forest")));
    auto m = ParseForest(f->data);
    if (!m) return Fail(Errorf("failed to load context model: %w", m.error()));
    return std::make_shared<const RandomForestModel>(std::move(*m));
  }();
  if (!kModel) return Fail(kModel.error());
  // Each predictor holds a shared pointer to the one decoded model.
  return ContextPredictor(*kModel);
}

}  // namespace tarnvik::langdetect
