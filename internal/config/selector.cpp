/*
 * Chooses a backend and model for an action, language and complexity, and records request usage.
 * NewModelSelector loads a per-backend model catalog (required), feedback events and the daily
 * usage file (both only warned about), and an optional recommender. SelectModel scores every
 * catalog model allowed by the setup's mode, boosts the default backend, and takes the best. One
 * time in ten it explores among the top five instead. RecordUsageWithTokens counts into usage_,
 * keyed by date and then "backend/model". Under the file's update it first reloads the file, so
 * counts from other runs add up.
 */
#include "internal/config/selector.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>

#include <fmt/core.h>

#include "internal/base/format.hpp"
#include "internal/base/json.hpp"
#include "internal/base/jsonrecord.hpp"
#include "internal/base/strings.hpp"
#include "internal/base/timefmt.hpp"
#include "internal/config/setup_internal.hpp"
#include "internal/diag/diag.hpp"
#include "internal/files/files.hpp"
#include "internal/files/walk.hpp"

namespace tarnvik::config {
namespace {

using base::json;
using base::ordered_json;

// Debug-log tag for every selector message.
constexpr std::string_view kTag = "MODEL_SELECTOR";

// Different lengths fail before any lowercasing.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLower(a) == base::ToLower(b);
}

// Usage days are keyed by this local date string.
std::string today() { return base::LocalDate(std::chrono::system_clock::now()); }

// Absent or non-string values read as empty.
std::string textOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-number reads as 0, and a float is truncated toward zero (2.9 gives 2). NaN and values
// outside about ±9.2e18 give 0, because the comparison fails for them.
int64_t intOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(d);
}

// True only for a JSON boolean true.
bool boolOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Missing or mistyped fields keep their defaults, and non-string recommended_for items are
// dropped. The backend comes from the catalog section key, not from the model's JSON.
ModelInfo modelFrom(const std::string& backend, const json& m) {
  ModelInfo info;
  info.id = textOf(m, "id");
  info.name = textOf(m, "name");
  if (auto it = m.find("cost_per_1m"); it != m.end() && it->is_number()) info.cost_per_1m = it->get<double>();
  info.rate_limit_daily = intOf(m, "rate_limit_daily");
  info.context_window = intOf(m, "context_window");
  info.tokens_per_sec = intOf(m, "tokens_per_sec");
  if (auto it = m.find("capabilities"); it != m.end() && it->is_object()) {
    info.capabilities.supports_tools = boolOf(*it, "supports_tools");
    info.capabilities.supports_file_operations = boolOf(*it, "supports_file_operations");
    info.capabilities.supports_code_execution = boolOf(*it, "supports_code_execution");
    info.capabilities.notes = textOf(*it, "notes");
  }
  if (auto it = m.find("recommended_for"); it != m.end() && it->is_array())
    for (const auto& r : *it)
      if (r.is_string()) info.recommended_for.push_back(r.get<std::string>());
  info.backend = backend;
  return info;
}

// The action is lowercased and mapped to accepted labels, compared without case. For example, a
// model recommended_for "Query" counts for both "plan" and "research". An unlisted action never
// matches.
bool recommendedFor(const ModelInfo& m, std::string_view action) {
  static const std::map<std::string, std::vector<std::string>> kWanted = {
      {"edit", {"editor", "edit"}},
      {"review", {"review", "reviewer"}},
      {"plan", {"plan", "planner", "query"}},
      {"research", {"research", "query"}},
      {"route", {"router"}},
  };
  auto wanted = kWanted.find(base::ToLower(action));
  if (wanted == kWanted.end()) return false;
  for (const auto& r : m.recommended_for) {
    const std::string lr = base::ToLower(r);
    for (const auto& w : wanted->second)
      if (lr == w) return true;
  }
  return false;
}

// Null counts as 0, and a float is rejected with the dotted field path.
Result<int64_t> usageInt(const json& v, std::string_view field) {
  if (v.is_null()) return 0;
  if (!v.is_number_integer()) return Fail(base::FieldTypeError(field, "integer", v));
  return v.get<int64_t>();
}

// Serialises draws from the one engine that every source from NewRandomSource shares.
std::mutex& processRandomLock() {
  static std::mutex mu;
  return mu;
}

// Seeded once per process from random_device on first use.
std::mt19937_64& processRandom() {
  static std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

}  // namespace

// Each call yields a value in [0, 1).
RandomSource NewRandomSource() {
  return [] {
    std::lock_guard lock(processRandomLock());
    return std::uniform_real_distribution<double>(0.0, 1.0)(processRandom());
  };
}

// The engine is held by shared_ptr, so copies of the returned function draw from one sequence, and
// one seed always repeats it.
RandomSource NewSeededRandomSource(uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

// Writes days and entries in the map's order with two-space indentation. last_error is left out
// when empty.
std::string EncodeUsage(const UsageMap& usage) {
  ordered_json root = ordered_json::object();
  for (const auto& [date, entries] : usage) {
    ordered_json day = ordered_json::object();
    for (const auto& [key, u] : entries) {
      ordered_json e = ordered_json::object();
      e["requests"] = u.requests;
      e["input_tokens"] = u.input_tokens;
      e["output_tokens"] = u.output_tokens;
      e["cached_tokens"] = u.cached_tokens;
      if (!u.last_error.empty()) e["last_error"] = u.last_error;
      day[key] = std::move(e);
    }
    root[date] = std::move(day);
  }
  return base::MarshalIndentJSON(root, 2);
}

// Null gives an empty map. A null day or entry still creates an empty slot. Unknown fields are
// ignored, and the first wrongly typed value fails with its path.
Result<UsageMap> DecodeUsage(std::string_view text) {
  auto parsed = base::DecodeJSON(text);
  if (!parsed) return Fail(parsed.error());
  UsageMap usage;
  if (parsed->is_null()) return usage;
  if (!parsed->is_object()) return Fail(base::TypeError("an object of days", *parsed));
  for (const auto& [date, day] : parsed->items()) {
    auto& entries = usage[date];
    if (day.is_null()) continue;
    if (!day.is_object()) return Fail(base::FieldTypeError(date, "object", day));
    for (const auto& [key, e] : day.items()) {
      ModelUsage& u = entries[key];
      if (e.is_null()) continue;
      if (!e.is_object()) return Fail(base::FieldTypeError(date + "." + key, "object", e));
      for (const auto& [field, v] : e.items()) {
        int64_t* target = nullptr;
        if (field == "requests") target = &u.requests;
        else if (field == "input_tokens") target = &u.input_tokens;
        else if (field == "output_tokens") target = &u.output_tokens;
        else if (field == "cached_tokens") target = &u.cached_tokens;
        if (target) {
          auto n = usageInt(v, date + "." + key + "." + field);
          if (!n) return Fail(n.error());
          *target = *n;
        } else if (field == "last_error") {
          // continue moves on to the entry's next field, leaving last_error empty.
          if (v.is_null()) continue;
          if (!v.is_string()) return Fail(base::FieldTypeError(date + "." + key + ".last_error", "string", v));
          u.last_error = v.get<std::string>();
        }
      }
    }
  }
  return usage;
}

// Maps the agent to an action. Other agents leave Action empty, and loadFeedback drops those
// events. Only sentiment "good" counts as success. With no task text, Language is "unknown" and
// Complexity keeps its default. Otherwise the first extension found wins ("fix a.go and b.py"
// gives go), and a task naming refactor, reorganize or complex is "complex".
ModelFeedback convertFeedbackEvent(const json& event) {
  ModelFeedback f;
  if (!event.is_object()) return f;
  f.ModelID = textOf(event, "model");
  const std::string agent = base::ToLower(textOf(event, "agent"));
  if (agent == "editor") f.Action = "edit";
  else if (agent == "planner") f.Action = "plan";
  else if (agent == "research") f.Action = "research";
  else if (agent == "reviewer" || agent == "validator") f.Action = "review";
  auto sentiment = event.find("sentiment");
  f.Success = sentiment != event.end() && sentiment->is_string() && sentiment->get<std::string>() == "good";
  auto task = event.find("task");
  if (task == event.end() || !task->is_string()) {
    f.Language = "unknown";
    return f;
  }
  const std::string t = base::ToLower(task->get<std::string>());
  if (t.contains(".go")) f.Language = "go";
  else if (t.contains(".py")) f.Language = "python";
  else if (t.contains(".ts") || t.contains(".js")) f.Language = "typescript";
  else if (t.contains(".ex") || t.contains(".exs")) f.Language = "elixir";
  else f.Language = "unknown";
  f.Complexity = t.contains("refactor") || t.contains("reorganize") || t.contains("complex") ? "complex" : "simple";
  return f;
}

// Sections that are not objects, or have no models array, are skipped. A backend whose models list
// holds only non-objects still gets an empty list.
Result<void> ModelSelector::loadCatalog() {
  const std::string path = files::Join(configDir(), "models_catalog.json");
  auto data = files::ReadRegularFile(path, files::kStateFileLimit);
  // A first run has no catalog yet: say which command makes one.
  if (!data && data.error().Is(ErrorCode::kNotFound))
    return Fail(Error(Sprintf("no model catalog at %s: run 'tarnvik model update --all'", path), data.error()));
  if (!data) return Fail(data.error());
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(base::TypeError("object", *parsed));
  for (const auto& [backend, section] : parsed->items()) {
    if (!section.is_object()) continue;
    auto models = section.find("models");
    if (models == section.end() || !models->is_array()) continue;
    auto& list = catalog_[backend];
    for (const auto& m : *models)
      if (m.is_object()) list.push_back(modelFrom(backend, m));
  }
  return Ok();
}

// Reads the *.json files directly in the user feedback directory. Unreadable, unparsable or
// non-array files are skipped without a word, as is any file with an entry that is neither an
// object nor null. Walk's own result is discarded, so this fails only when the path cannot be
// resolved.
Result<void> ModelSelector::loadFeedback() {
  auto feedbackDir = files::RequireUserPath("feedback");
  if (!feedbackDir) return Fail(feedbackDir.error());
  files::WalkVisitor visit;
  visit.file = [&](const files::WalkEntry& entry) {
    if (!entry.name.ends_with(".json") || entry.name == ".json") return true;
    auto data = files::ReadRegularFile(entry.path, files::kStateFileLimit);
    if (!data) return true;
    auto parsed = base::ParseJSON(*data);
    if (!parsed || !parsed->is_array()) return true;
    if (!std::all_of(parsed->begin(), parsed->end(), [](const json& e) { return e.is_object() || e.is_null(); }))
      return true;
    for (const auto& e : *parsed) {
      ModelFeedback f = convertFeedbackEvent(e);
      if (f.ModelID.empty() || f.Action.empty()) continue;
      // feedback_by_model_ holds indices into feedback_, taken before the push, so the index is
      // the new event's position.
      feedback_by_model_[f.ModelID].push_back(feedback_.size());
      feedback_.push_back(std::move(f));
    }
    return true;
  };
  (void)files::Walk(*feedbackDir, visit, {.links = files::Links::kFiles, .maxDepth = 1});
  return Ok();
}

Result<void> ModelSelector::loadUsage() {
  auto path = files::RequireUserPath("usage.json");
  if (!path) return Fail(path.error());
  return takeUsage(*path, files::ReadRegularFile(*path, files::kStateFileLimit));
}

// A missing file is not an error and leaves usage_ as it was. A decoded file replaces usage_
// whole, and a decode error is prefixed with the path.
Result<void> ModelSelector::takeUsage(const std::string& path, const Result<std::string>& data) {
  if (!data) {
    if (data.error().Is(ErrorCode::kNotFound)) return Ok();
    return Fail(data.error());
  }
  auto usage = DecodeUsage(*data);
  if (!usage) return Fail(Errorf("%s: %w", path, usage.error()));
  usage_ = std::move(*usage);
  return Ok();
}

// Zero usage when today or the "backend/model" key is absent.
ModelUsage ModelSelector::getTodayUsage(std::string_view backend, std::string_view model) const {
  auto day = usage_.find(today());
  if (day == usage_.end()) return {};
  auto it = day->second.find(std::string(backend) + "/" + std::string(model));
  return it == day->second.end() ? ModelUsage{} : it->second;
}

double ModelSelector::scoreModel(std::string_view action, std::string_view language, std::string_view complexity,
                                 const ModelInfo& model) const {
  return scoreModelOn(today(), action, language, complexity, model);
}

// Edit and review need tool calling and file operations, else 0. Otherwise: base 100 (200 if
// recommended), +50 per 100k context tokens, +75 for compound/auto/router ids, +5 per 100
// tokens/s. Usage takes -50·(requests/limit), and another -50 at 90% or more. A recorded error
// takes -30 and cost -2 per unit. Feedback adds a clamped sum, and the recommender adds up to 50.
// Example: recommended, 128000 context, 300 tok/s, 950 of 1000 requests, cost 0.5 gives
// 200+64+15-47.5-50-1 = 180.5.
double ModelSelector::scoreModelOn(const std::string& day, std::string_view action, std::string_view language,
                                   std::string_view complexity, const ModelInfo& m) const {
  if (action == "edit" || action == "review") {
    if (!m.capabilities.supports_tools) {
      diag::Debugf(kTag, "Model %s/%s rejected: no tool calling support", m.backend, m.id);
      return 0;
    }
    if (!m.capabilities.supports_file_operations) {
      diag::Debugf(kTag, "Model %s/%s rejected: no file operations support", m.backend, m.id);
      return 0;
    }
  }
  double score = recommendedFor(m, action) ? 200 : 100;
  if (m.context_window > 0) score += 50.0 * static_cast<double>(m.context_window) / 100000;
  const std::string id = base::ToLower(m.id);
  if (id.contains("compound") || id.contains("auto") || id.contains("router")) score += 75;
  if (m.tokens_per_sec > 0) score += 5.0 * static_cast<double>(m.tokens_per_sec) / 100;

  const ModelUsage* used = nullptr;
  if (auto d = usage_.find(day); d != usage_.end()) {
    auto it = d->second.find(m.backend + "/" + m.id);
    if (it != d->second.end()) used = &it->second;
  }
  if (m.rate_limit_daily > 0) {
    double r = static_cast<double>(used ? used->requests : 0) / static_cast<double>(m.rate_limit_daily);
    score -= 50 * r;
    if (r >= 0.9) score -= 50;
  }
  if (used && !used->last_error.empty()) score -= 30;
  if (m.cost_per_1m > 0) score -= 20 * m.cost_per_1m / 10;

  // Feedback is looked up by model id alone, whatever the backend. Each matching event adds +5 on
  // success or -10 on failure. Action must match exactly and language without case, and the total
  // stays within ±100.
  if (auto fb = feedback_by_model_.find(m.id); fb != feedback_by_model_.end()) {
    double sum = 0;
    for (size_t i : fb->second) {
      const ModelFeedback& f = feedback_[i];
      if (f.Action != action || !equalFold(f.Language, language)) continue;
      sum += f.Success ? 5 : -10;
    }
    score += std::clamp(sum, -100.0, 100.0);
  }
  if (recommender_) {
    double p = recommender_->PredictSuccess(m.id, action, language, complexity, m.context_window, m.cost_per_1m);
    diag::Debugf(kTag, "ML prediction for %s: %.2f%%", m.id, p * 100);
    score += 50 * p;
  }
  return score;
}

// Mode "local" keeps only ollama and "cloud" drops it. Scores not above 0 are dropped, NaN
// included. Scored points into catalog_, which is not changed during the call. The stable sort
// keeps catalog order among equal scores.
Result<SelectedModel> ModelSelector::SelectModel(std::string_view action, std::string_view language,
                                                 std::string_view complexity) {
  diag::Debugf(kTag, "SelectModel called: action=%s lang=%s complexity=%s", action, language, complexity);
  const std::string& mode = setup_.defaults.mode;
  const std::string& default_backend = setup_.defaults.backend;
  diag::Debugf(kTag, "SelectModel action=%s lang=%s mode=%s defaultBackend=%s", action, language, mode,
               default_backend);
  diag::Debugf(kTag, "Catalog has %d backends", catalog_.size());

  struct Scored {
    const std::string* backend;
    const std::string* model;
    double score;
  };
  std::vector<Scored> candidates;
  const std::string day = today();
  for (const auto& [backend, models] : catalog_) {
    if (mode == "local" && backend != "ollama") continue;
    if (mode == "cloud" && backend == "ollama") continue;
    diag::Debugf(kTag, "Checking backend=%s with %d models", backend, models.size());
    for (const auto& m : models) {
      double score = scoreModelOn(day, action, language, complexity, m);
      if (!(score > 0)) continue;
      // The +100 applies only after the model has passed the positive-score filter.
      if (backend == default_backend) score += 100;
      candidates.push_back({&backend, &m.id, score});
    }
  }
  if (candidates.empty()) {
    diag::Debugf(kTag, "No models scored > 0 for action=%s lang=%s", action, language);
    auto it = catalog_.find(default_backend);
    diag::Debugf(kTag, "Checked %d models in catalog", it == catalog_.end() ? size_t{0} : it->second.size());
    return Failf("no suitable model found for action=%s lang=%s", action, language);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  Scored chosen = candidates.front();
  if (candidates.size() > 1) {
    // Covers a selector whose random_ was never set, as NewModelSelector always sets one.
    if (!random_) random_ = NewRandomSource();
    // The first draw decides on exploring. The second picks uniformly among the top n = min(5,
    // size): with 3 candidates, a draw of 0.7 gives index 2. The pick may be the best one again.
    if (random_() < 0.1) {
      size_t n = std::min<size_t>(5, candidates.size());
      size_t pick = static_cast<size_t>(random_() * static_cast<double>(n));
      chosen = candidates[std::min(pick, n - 1)];
      diag::Debugf(kTag, "EXPLORATION: picked %s/%s instead of best", *chosen.backend, *chosen.model);
    }
  }
  diag::Debugf(kTag, "Action=%s Lang=%s -> %s/%s (score=%.2f)", action, language, *chosen.backend, *chosen.model,
               chosen.score);
  return SelectedModel{*chosen.backend, *chosen.model};
}

// count is applied exactly once. It runs inside the update when the callback is called, and
// otherwise at the end, so a failed path or failed update still counts in memory.
void ModelSelector::RecordUsageWithTokens(std::string_view backend, std::string_view model, bool success,
                                          std::string_view error_text, int64_t input, int64_t output, int64_t cached) {
  // Other runs count into the same file: under its lock, the count goes on
  // top of what the file holds now rather than on this run's earlier copy.
  // A file that cannot be read or decoded is left alone: this run keeps its
  // counts in memory.
  bool counted = false;
  auto count = [&] {
    counted = true;
    ModelUsage& u = usage_[today()][std::string(backend) + "/" + std::string(model)];
    u.requests += 1;
    u.input_tokens += input;
    u.output_tokens += output;
    u.cached_tokens += cached;
    if (!success) u.last_error = std::string(error_text);
  };
  auto path = files::RequireUserPath("usage.json");
  if (!path) {
    count();
    diag::Debugf("WARN", "Failed to save usage: %v", path.error());
    return;
  }
  auto saved = files::Update(
      *path,
      [&](Result<std::string> data) -> Result<std::optional<std::string>> {
        // Replaces usage_ with the file's current counts, so requests that other runs wrote are
        // kept. A missing file counts as readable, and a new file is written.
        const bool readable = takeUsage(*path, data).has_value();
        count();
        if (!readable) {
          diag::Debugf("WARN", "Failed to save usage: %s could not be loaded; leaving it unchanged", *path);
          // Returning nullopt asks Update to leave the file as it is.
          return std::nullopt;
        }
        return EncodeUsage(usage_);
      },
      files::kFileMode);
  if (!counted) count();
  if (!saved) diag::Debugf("WARN", "Failed to save usage: %v", saved.error());
}

// The catalog must load, or the selector fails. Feedback and usage failures only go to warnings.
// The recommender is read from the current directory, and its absence is only logged. An empty
// random source is replaced by the process-wide one.
Result<ModelSelector> NewModelSelector(const Setup& setup, RandomSource random, std::ostream& warnings) {
  ModelSelector s;
  s.setup_ = setup;
  s.random_ = random ? std::move(random) : NewRandomSource();
  if (auto r = s.loadCatalog(); !r) return Failf("failed to load catalog: %w", r.error());
  if (auto r = s.loadFeedback(); !r) warnings << "[WARN] Could not load feedback: " << r.error().message() << "\n";
  if (auto r = s.loadUsage(); !r) warnings << "[WARN] Could not load usage: " << r.error().message() << "\n";
  auto rec = LoadRecommender(files::CurrentDir());
  if (rec) {
    s.recommender_ = std::move(*rec);
    diag::Debugf(kTag, "Loaded ML recommender");
  } else {
    diag::Debugf(kTag, "No ML recommender: %v", rec.error());
  }
  return s;
}

}  // namespace tarnvik::config
