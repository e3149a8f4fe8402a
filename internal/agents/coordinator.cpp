/*
 * Builds the four agents from one shared provider and routes each chat turn. The classifier picks
 * an intent from the user's words, progress lines report each step, and the matching agent
 * receives the whole conversation. A classifier error falls back to the query intent, and any
 * intent other than edit, review or research also reaches the query agent.
 */
#include "internal/agents/coordinator.hpp"

#include "internal/base/format.hpp"
#include "internal/diag/diag.hpp"

namespace tarnvik::agents {

Coordinator NewCoordinator(std::shared_ptr<llm::Provider> provider, llm::OrchestratorProvider orchestrator,
                           std::string cwd, std::string editor_model, std::string query_model) {
  Coordinator c;
  c.editorAgent = NewEditor(provider, cwd, std::move(editor_model));
  // provider, cwd and query_model are copied here because the review agent below takes them last,
  // by move.
  c.queryAgent = NewQuery(provider, cwd, query_model);
  c.researchAgent = NewResearch(std::move(orchestrator));
  c.reviewAgent = NewReview(std::move(provider), std::move(cwd), std::move(query_model));
  return c;
}

Result<std::string> Coordinator::Execute(Context& ctx, const std::vector<llm::ChatMessage>& messages,
                                         const ProgressCallback& progress, std::optional<std::string_view> request) {
  std::string text;
  if (request) {
    text = *request;
  } else {
    // Scans from the end so the most recent user message decides; with no user message the text
    // stays empty and is still classified.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->Role == "user") {
        text = it->Content;
        break;
      }
    }
  }
  if (progress) progress("Classifier: Analyzing intent...");
  ClassifiedIntent classified = classifier.ClassifyIntent(ctx, text);
  Intent intent = classified.intent;
  // The classifier's own fallback on error is edit, but the coordinator overrides it with query,
  // so a failed classification never reaches the editor.
  if (classified.error) {
    intent = Intent(kIntentQuery);
    diag::Debugf("COORDINATOR", "Classifier error: %v, defaulting to query", classified.error);
  }
  diag::Debugf("COORDINATOR", "Intent classified as: %s", intent);
  if (progress) progress(Sprintf("Coordinator: Routing to %s agent...", intent));

  if (intent == kIntentEdit) {
    auto edited = editorAgent.Execute(ctx, messages, progress);
    if (!edited) return Fail(edited.error());
    return std::move(edited->Text);
  }
  if (intent == kIntentReview) return reviewAgent.Execute(ctx, messages, progress);
  if (intent == kIntentResearch) return researchAgent.Execute(ctx, messages, progress);
  return queryAgent.Execute(ctx, messages, progress);
}

}  // namespace tarnvik::agents
