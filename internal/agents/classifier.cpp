/*
 * Names the intent of a text by loading the built-in model on each call and mapping its predicted
 * label through a fixed table. A load failure or a label outside the table yields the edit intent
 * together with an error.
 */
#include "internal/agents/classifier.hpp"

#include "internal/base/format.hpp"
#include "internal/ml/classifier.hpp"

namespace tarnvik::agents {

Intent mapMLLabelToIntent(std::string_view label) {
  // Two model labels, "query" and "router", both become the query intent.
  if (label == "query" || label == "router") return Intent(kIntentQuery);
  if (label == "editor") return Intent(kIntentEdit);
  if (label == "review") return Intent(kIntentReview);
  if (label == "research") return Intent(kIntentResearch);
  return {};
}

ClassifiedIntent Classifier::ClassifyIntent(Context&, std::string_view text) const {
  auto model = ml::LoadEmbedded(modelName);
  if (!model) return {Intent(kIntentEdit), Errorf("failed to load intent model: %w", model.error())};
  const std::string label = model->Predict(text).label;
  Intent intent = mapMLLabelToIntent(label);
  if (intent.empty()) return {Intent(kIntentEdit), Errorf("unknown ML label: %s", label)};
  return {std::move(intent), Error()};
}

}  // namespace tarnvik::agents
