// From fetched models to the five catalog lists: which list, which tags,
// which agent roles, in which order, and the file they are written to.

#include <algorithm>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/catalog/update.hpp"
#include "internal/catalog/update_internal.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::catalog {
namespace {

// cost_per_1m is the mean of the two prices: 0.05 and 0.08 give 0.065. All three capability flags
// share one value, true when the model supports tools or was given the editor role.
ModelOutput outputOf(const ModelAPI& m) {
  ModelOutput o;
  o.id = m.ID;
  o.name = m.Name;
  o.tags = inferTags(m);
  o.recommended_for = inferRecommendedFor(m);
  o.context_window = m.ContextWindow;
  o.pricing_prompt_per_m_tokens = m.Pricing.Prompt;
  o.pricing_completion_per_m_tokens = m.Pricing.Completion;
  o.installed = m.Installed;
  o.cost_per_1m = (m.Pricing.Prompt + m.Pricing.Completion) / 2;
  const bool capable = m.SupportsTools || std::ranges::find(o.recommended_for, "editor") != o.recommended_for.end();
  o.capabilities = {capable, capable, capable};
  return o;
}

// ordered_json keeps insertion order, so every model object is written with its keys in this
// sequence.
base::ordered_json modelJSON(const ModelOutput& m) {
  base::ordered_json j;
  j["id"] = m.id;
  j["name"] = m.name;
  j["tags"] = base::ordered_json::array();
  for (const auto& t : m.tags) j["tags"].push_back(t);
  j["recommended_for"] = base::ordered_json::array();
  for (const auto& r : m.recommended_for) j["recommended_for"].push_back(r);
  j["context_window"] = m.context_window;
  j["pricing_prompt_per_m_tokens"] = m.pricing_prompt_per_m_tokens;
  j["pricing_completion_per_m_tokens"] = m.pricing_completion_per_m_tokens;
  j["installed"] = m.installed;
  j["feedback_score"] = m.feedback_score;
  j["cost_per_1m"] = m.cost_per_1m;
  j["capabilities"] = {{"supports_tools", m.capabilities.supports_tools},
                       {"supports_file_operations", m.capabilities.supports_file_operations},
                       {"supports_code_execution", m.capabilities.supports_code_execution}};
  j["rate_limit_daily"] = m.rate_limit_daily;
  j["tokens_per_sec"] = m.tokens_per_sec;
  return j;
}

}  // namespace

// Price bands use the sum of prompt and completion prices: 0 gives free, under 1 gives cheap, over
// 10 gives premium, and 1 to 10 gives no price tag. A context above 100000 gives 128k-context and
// one above 30000 gives large-context; 8192 gives neither. Text matches are case-sensitive
// substrings of the name, id and description.
std::vector<std::string> inferTags(const ModelAPI& m) {
  std::vector<std::string> tags;
  const double total = m.Pricing.Prompt + m.Pricing.Completion;
  if (total == 0) tags.push_back("free");
  else if (total < 1) tags.push_back("cheap");
  if (total > 10) tags.push_back("premium");
  if (m.Name.contains("Haiku") || m.Name.contains("Mini") || m.ID.contains("8b")) tags.push_back("fast");
  if (m.ContextWindow > 100000) tags.push_back("128k-context");
  else if (m.ContextWindow > 30000) tags.push_back("large-context");
  if (m.Description.contains("web search") || m.Name.contains("Sonar") || m.SupportsTools) tags.push_back("web-search");
  if (m.Description.contains("coding") || m.Name.contains("Coder") || m.ID.contains("codellama"))
    tags.push_back("coding");
  if (m.ID.contains("llama-guard")) tags.push_back("moderation");
  // best-quality and versatile split on PerplexityRate. A rate below 2 gives best-quality. An
  // absent rate, or one of 2 or more, gives versatile unless the name contains Mini or Haiku.
  if (m.PerplexityRate && *m.PerplexityRate < 2) tags.push_back("best-quality");
  if ((!m.PerplexityRate || *m.PerplexityRate >= 2) && !m.Name.contains("Mini") && !m.Name.contains("Haiku"))
    tags.push_back("versatile");
  return tags;
}

// A model whose name or id marks it as small and quick becomes a router; every other model gets
// query and editor. The id "llama-3.1-8b-instant" contains "8b", so it becomes a router only.
std::vector<std::string> inferRecommendedFor(const ModelAPI& m) {
  std::vector<std::string> roles;
  if (m.Name.contains("Instant") || m.Name.contains("Mini") || m.Name.contains("Haiku") || m.ID.contains("8b")) {
    roles.push_back("router");
  } else {
    roles.push_back("query");
    roles.push_back("editor");
  }
  // A coding model outside the router group lists "editor" twice; the
  // search and the selector only ask whether it is there.
  if (m.Description.contains("coding") || m.Name.contains("Coder")) roles.push_back("editor");
  if (m.Description.contains("web search") || m.Name.contains("Sonar") || m.Name.contains("Grok"))
    roles.push_back("research");
  return roles;
}

// Models are placed by their source's provider, and providers not named here are dropped. Every
// list is sorted before the result is returned.
OutputJSON categorizeAndTagModels(const std::vector<ModelSource>& sources) {
  OutputJSON out;
  for (const ModelSource& source : sources) {
    for (const ModelAPI& m : source.Models) {
      ModelOutput o = outputOf(m);
      const std::string& p = source.Provider;
      if (p == "groq") {
        out.groq.models.push_back(std::move(o));
      } else if (p == "ollama") {
        out.ollama.models.push_back(std::move(o));
      } else if (p == "openai") {
        out.openai.models.push_back(std::move(o));
      } else if (p == "deepseek") {
        out.deepseek.models.push_back(std::move(o));
      } else if (p == "openrouter") {
        // An openrouter id with a vendor prefix, as in "OpenAI/gpt-4o", also lands in that
        // vendor's list. The prefix is lowered to "openai", a copy goes to the openai list, and
        // the original is moved into openrouter.
        const size_t slash = m.ID.find('/');
        const std::string vendor = slash == std::string::npos ? "" : base::ToLower(m.ID.substr(0, slash));
        if (vendor == "openai") out.openai.models.push_back(o);
        else if (vendor == "deepseek") out.deepseek.models.push_back(o);
        out.openrouter.models.push_back(std::move(o));
      } else if (p == "anthropic" || p == "cohere") {
        out.openrouter.models.push_back(std::move(o));
      }
    }
  }
  sortOutputModels(out);
  return out;
}

// Cheapest summed price first, then larger context window, then name. std::sort is not stable, so
// models equal in all three can come out in any order.
void sortOutputModels(OutputJSON& lists) {
  auto before = [](const ModelOutput& a, const ModelOutput& b) {
    const double pa = a.pricing_prompt_per_m_tokens + a.pricing_completion_per_m_tokens;
    const double pb = b.pricing_prompt_per_m_tokens + b.pricing_completion_per_m_tokens;
    if (pa != pb) return pa < pb;
    if (a.context_window != b.context_window) return a.context_window > b.context_window;
    return a.name < b.name;
  };
  for (ProviderOutput* p : {&lists.groq, &lists.openrouter, &lists.ollama, &lists.openai, &lists.deepseek})
    std::sort(p->models.begin(), p->models.end(), before);
}

// With no previous document and no kept sections, only the fresh models are written.
std::string EncodeOutputJSON(const OutputJSON& lists) { return EncodeOutputJSON(lists, base::ordered_json(), {}); }

std::string EncodeOutputJSON(const OutputJSON& lists, const base::ordered_json& previous,
                             const std::set<std::string>& keep) {
  // Kept models are copied as stored, so the keys the selector reads (costs,
  // abilities, limits) come through unchanged; ordered with the new ones by
  // the same rule as sortOutputModels.
  auto number = [](const base::ordered_json& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  auto name = [](const base::ordered_json& m) {
    auto it = m.find("name");
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto before = [&](const base::ordered_json& a, const base::ordered_json& b) {
    const double pa = number(a, "pricing_prompt_per_m_tokens") + number(a, "pricing_completion_per_m_tokens");
    const double pb = number(b, "pricing_prompt_per_m_tokens") + number(b, "pricing_completion_per_m_tokens");
    if (pa != pb) return pa < pb;
    const double ca = number(a, "context_window"), cb = number(b, "context_window");
    if (ca != cb) return ca > cb;
    return name(a) < name(b);
  };
  base::ordered_json j;
  const std::pair<const char*, const ProviderOutput*> sections[] = {{"groq", &lists.groq},
                                                                    {"openrouter", &lists.openrouter},
                                                                    {"ollama", &lists.ollama},
                                                                    {"openai", &lists.openai},
                                                                    {"deepseek", &lists.deepseek}};
  // Sections are written in this fixed order, each as an object holding a models array, even when
  // that array is empty.
  for (const auto& [key, section] : sections) {
    base::ordered_json models = base::ordered_json::array();
    for (const ModelOutput& m : section->models) models.push_back(modelJSON(m));
    if (keep.contains(key) && previous.is_object() && previous.contains(key) && previous[key].is_object()) {
      const base::ordered_json& old = previous[key];
      if (auto list = old.find("models"); list != old.end() && list->is_array()) {
        std::set<std::string> ids;
        for (const ModelOutput& m : section->models) ids.insert(m.id);
        for (const base::ordered_json& m : *list) {
          if (!m.is_object()) continue;
          auto id = m.find("id");
          // The insert into ids also checks for duplicates: it fails for an id already among the
          // new models or for one from an earlier kept entry, so each id appears once.
          if (id == m.end() || !id->is_string() || !ids.insert(id->get<std::string>()).second) continue;
          models.push_back(m);
        }
        // Missing or non-numeric price and context fields count as 0 here. stable_sort leaves full
        // ties in appended order, so new models stay ahead of kept ones that compare equal.
        std::stable_sort(models.begin(), models.end(), before);
      }
    }
    j[key] = {{"models", std::move(models)}};
  }
  // Written with two-space indentation and a trailing newline.
  return base::MarshalIndentJSON(j, 2) + "\n";
}

// Encodes only the fresh lists, so no earlier models are carried over.
Result<void> saveJSON(const OutputJSON& lists, const std::string& path) {
  return saveJSONText(EncodeOutputJSON(lists), path);
}

// An error whose text begins "open " is reported as a failure to create the file, and any other as
// a failure to write it; in both cases the underlying error is passed to Errorf through %w.
Error saveError(const Error& written) {
  if (written.message().starts_with("open ")) return Errorf("error creating json file: %w", written);
  return Errorf("error writing JSON content: %w", written);
}

Result<void> saveJSONText(const std::string& text, const std::string& path) {
  // Written whole beside the old file and renamed over it, so a failed
  // update never leaves a half-written catalog behind.
  auto written = files::WriteFileAtomic(path, text, files::kFileMode);
  if (written) return Ok();
  return Fail(saveError(written.error()));
}

}  // namespace tarnvik::catalog
