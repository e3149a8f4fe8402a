// The intent classifier: names what a user's text asks for with the built-in
// "intent" model, without any model service.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace tarnvik::agents {

// "edit", "query", "review" or "research".
using Intent = std::string;

inline constexpr std::string_view kIntentEdit = "edit";
inline constexpr std::string_view kIntentQuery = "query";
inline constexpr std::string_view kIntentReview = "review";
inline constexpr std::string_view kIntentResearch = "research";

// The intent, and beside it the error when classification failed; callers
// treat a set error as the outcome and do not use the intent then.
struct ClassifiedIntent {
  Intent intent;
  Error error;
};

struct Classifier {
  // The built-in model to load; only tests point it elsewhere.
  std::string modelName = "intent";

  // Loads the model afresh on every call. The context is not used.
  ClassifiedIntent ClassifyIntent(Context& ctx, std::string_view text) const;
};

// The intent of an intent-model label; empty for a label outside the table.
Intent mapMLLabelToIntent(std::string_view label);

}  // namespace tarnvik::agents
