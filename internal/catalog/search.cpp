// Reading the catalog for the model commands: one provider's list, and the
// multi-term search ranked by the user's feedback.

#include <algorithm>
#include <map>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/feedback/feedback.hpp"
#include "internal/ollama/ollama.hpp"

namespace tarnvik::catalog {
namespace {

// Matches only lowercase provider names, so callers lower the name first; null means the name is
// not a provider.
const std::vector<ModelOutput>* section(const OutputJSON& c, std::string_view lowered) {
  if (lowered == "groq") return &c.groq.models;
  if (lowered == "openrouter") return &c.openrouter.models;
  if (lowered == "ollama") return &c.ollama.models;
  if (lowered == "openai") return &c.openai.models;
  if (lowered == "deepseek") return &c.deepseek.models;
  return nullptr;
}

// term must already be lowercase. Name and id match by substring, tags only exactly: "8b" matches
// id "llama-3.1-8b-instant", but "fre" does not match the tag "free".
bool passes(const ModelOutput& m, const std::string& term) {
  if (base::ToLower(m.name).find(term) != std::string::npos || base::ToLower(m.id).find(term) != std::string::npos)
    return true;
  return std::any_of(m.tags.begin(), m.tags.end(), [&](const std::string& t) { return base::ToLower(t) == term; });
}

// Good events over all events, for models with at least three of them; the
// scores cover every agent.
std::map<std::string, double> getFeedbackScores(std::string_view /*agent*/) {
  std::map<std::string, double> out;
  auto events = feedback::LoadAll();
  // A load failure counts as no feedback, so no model's stored feedback_score is overwritten and
  // the search still succeeds.
  if (!events || events->empty()) return out;
  for (const auto& [model, stats] : feedback::Analyze(*events).by_model)
    if (stats.total >= 3) out[model] = stats.ratio;
  return out;
}

}  // namespace

// Returns a copy of one provider's list from the loaded catalog, with the name matched
// case-insensitively.
Result<std::vector<ModelOutput>> GetModelsForBackend(std::string_view name) {
  auto c = Load();
  if (!c) return Fail(c.error());
  const auto* list = section(*c, base::ToLower(name));
  if (!list) return Failf("unknown backend: %s", name);
  return *list;
}

Result<std::vector<ModelOutput>> SearchModelsMulti(std::string_view backend, std::vector<std::string> terms,
                                                   std::string_view agent) {
  auto c = Load();
  if (!c) return Fail(c.error());
  std::string chosen = base::ToLower(backend);
  // Without an explicit backend, a first term that names a provider becomes the backend and stops
  // being a filter: terms {"Groq", "fast"} search the groq list for "fast".
  if (chosen.empty() && !terms.empty()) {
    const std::string first = base::ToLower(terms.front());
    if (section(*c, first)) {
      chosen = first;
      terms.erase(terms.begin());
    }
  }
  std::vector<ModelOutput> models;
  // With no backend, all five lists are joined in a fixed order, so a model stored under both
  // openrouter and openai appears twice.
  if (chosen.empty()) {
    for (const auto* list :
         {&c->groq.models, &c->openrouter.models, &c->ollama.models, &c->openai.models, &c->deepseek.models})
      models.insert(models.end(), list->begin(), list->end());
  } else if (const auto* list = section(*c, chosen)) {
    models = *list;
  } else {
    return Failf("unknown backend: %s", backend);
  }

  for (std::string& t : terms) t = base::ToLower(t);
  // A model stays only if every term passes; with no terms, nothing is removed.
  std::erase_if(models, [&](const ModelOutput& m) {
    return !std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return passes(m, t); });
  });

  // The agent narrows the list only in a search without terms, and only when at least one model
  // names that agent; otherwise the unfiltered list stands.
  if (terms.empty() && !agent.empty()) {
    std::vector<ModelOutput> fit;
    for (const ModelOutput& m : models)
      if (std::find(m.recommended_for.begin(), m.recommended_for.end(), agent) != m.recommended_for.end())
        fit.push_back(m);
    if (!fit.empty()) models = std::move(fit);
  }

  for (ModelOutput& m : models) {
    // Refreshes the installed flag for local entries; an id like "ollama/llama3.2" is checked as
    // "llama3.2", and a failed lookup keeps the stored flag.
    const bool local = chosen == "ollama" || base::ToLower(m.id).starts_with("ollama/");
    if (!local) continue;
    const std::string name = m.id.starts_with("ollama/") ? m.id.substr(7) : m.id;
    if (auto installed = ollama::IsInstalled(name)) m.installed = *installed;
  }

  const auto scores = getFeedbackScores(agent);
  for (ModelOutput& m : models)
    if (auto it = scores.find(m.id); it != scores.end()) m.feedback_score = it->second;

  // Highest feedback score first, then lowest summed prompt and completion price, then largest
  // context window, then name.
  std::sort(models.begin(), models.end(), [](const ModelOutput& a, const ModelOutput& b) {
    if (a.feedback_score != b.feedback_score) return a.feedback_score > b.feedback_score;
    const double pa = a.pricing_prompt_per_m_tokens + a.pricing_completion_per_m_tokens;
    const double pb = b.pricing_prompt_per_m_tokens + b.pricing_completion_per_m_tokens;
    if (pa != pb) return pa < pb;
    if (a.context_window != b.context_window) return a.context_window > b.context_window;
    return a.name < b.name;
  });
  return models;
}

}  // namespace tarnvik::catalog
