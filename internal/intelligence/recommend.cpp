/*
 * Picks the backend and model to serve an agent by scoring the built-in catalog. gatherCandidates
 * keeps the catalog models that list the agent, belong to a configured backend and pass the mode
 * and budget filters, and attaches success rates and mean latencies from the newest 100 history
 * records. calculateScore weighs success 0.5, speed 0.2, cost 0.2 and availability 0.1;
 * budgetBonus then multiplies the scores of free and ollama models. SelectBestModelForAgent
 * returns a cached answer first, then a user-configured model, then the top score, which it caches
 * under a SHA-256 key for the cache's ttl. RecommendModelForRetry scores every candidate except
 * the failed pair and sorts them best first without caching.
 */
#include "internal/intelligence/recommend.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "internal/base/format.hpp"
#include "internal/intelligence/history.hpp"

namespace tarnvik::intelligence {
namespace {

struct Candidate {
  const ModelInfo* info;
  double success_rate;
  int64_t latency;
  bool in_history;
  int64_t tasks;
};

// Candidates and history summaries are matched on "backend/name". The catalog map is walked in key
// order, which settles ties later on.
std::vector<Candidate> gatherCandidates(const config::Setup& setup, std::string_view agent,
                                        std::string_view failed_backend, std::string_view failed_model,
                                        bool drop_failed) {
  std::map<std::string, ModelSuccess> summaries;
  std::map<std::string, int64_t> latencies;
  // If the history cannot be read, scoring goes on as if no model had any history.
  if (auto perf = GetRecentModelPerformance(100); perf) {
    for (const auto& s : *perf) {
      const std::string key = s.Backend + "/" + s.Model;
      summaries[key] = s;
      if (s.AvgLatency > 0) latencies[key] = s.AvgLatency;
    }
  }
  const auto& d = setup.defaults;
  std::vector<Candidate> out;
  for (const auto& [key, info] : BuiltinCatalog().Models) {
    if (std::find(info.Agents.begin(), info.Agents.end(), agent) == info.Agents.end()) continue;
    if (drop_failed && info.Backend == failed_backend && info.Name == failed_model) continue;
    if (!setup.backend.contains(info.Backend)) continue;
    // Mode "local" keeps only ollama and "cloud" drops it; any other mode filters nothing.
    if (d.mode == "local" && info.Backend != "ollama") continue;
    if (d.mode == "cloud" && info.Backend == "ollama") continue;
    // The cost cap applies only in budget mode and only when it is above zero.
    if (d.budget_mode && d.max_cost_per_task > 0 && info.CostPer1M > d.max_cost_per_task) continue;
    const std::string history_key = info.Backend + "/" + info.Name;
    Candidate c{&info, 0.5, 0, false, 0};
    if (auto s = summaries.find(history_key); s != summaries.end()) {
      c.in_history = true;
      c.tasks = s->second.TotalTasks;
      // With one or two records the neutral 0.5 is kept, so a single failure cannot sink a model.
      if (s->second.TotalTasks >= 3) c.success_rate = s->second.SuccessRate;
    }
    if (auto l = latencies.find(history_key); l != latencies.end()) c.latency = l->second;
    out.push_back(c);
  }
  return out;
}

// The bonuses stack: a free ollama model gets 1.2 * 1.1 = 1.32 times its score.
double budgetBonus(const config::Setup& setup, const ModelInfo& info, double score) {
  if (!setup.defaults.budget_mode) return score;
  if (info.CostPer1M == 0) score *= 1.2;
  if (info.Backend == "ollama") score *= 1.1;
  return score;
}

std::string buildReason(const Candidate& c) {
  // The threshold matches the three-record rule in gatherCandidates, so the history wording
  // appears only when its rate was used; for example, 2 of 3 prints "Success: 67% (3 tasks)".
  if (c.in_history && c.tasks > 2)
    return Sprintf("Success: %.0f%% (%d tasks), Speed: %d TPS, Cost: $%.2f/1M", c.success_rate * 100, c.tasks,
                   c.info->SpeedTPS, c.info->CostPer1M);
  return Sprintf("Known capable, Speed: %d TPS, Cost: $%.2f/1M", c.info->SpeedTPS, c.info->CostPer1M);
}

// A backend's models map can rename a catalog model; for example, "moonshotai/kimi-k2:free" can go
// out as "kimi-alias".
std::string modelNameOn(const config::Setup& setup, const ModelInfo& info) {
  auto b = setup.backend.find(info.Backend);
  if (b != setup.backend.end())
    if (auto m = b->second.models.find(info.Name); m != b->second.models.end()) return m->second;
  return info.Name;
}

void cleanExpiredEntries(RecommendationCache& cache, std::chrono::system_clock::time_point now) {
  // Only entries whose expiry is already past now are removed.
  std::erase_if(cache.entries, [&](const auto& kv) { return kv.second.Expires < now; });
}

}  // namespace

ModelCatalog NewModelCatalog() {
  ModelCatalog c;
  auto add = [&](std::string backend, std::string name, double cost, int64_t speed, std::vector<std::string> agents) {
    // Names that already carry the backend's prefix are not prefixed twice.
    std::string key = name.starts_with(backend + "/") ? name : backend + "/" + name;
    // Every built-in model is marked as supporting functions.
    c.Models[key] = ModelInfo{backend, name, true, cost, speed, std::move(agents)};
  };
  add("openrouter", "moonshotai/kimi-k2:free", 0, 300, {"editor"});
  add("openrouter", "google/gemini-2.0-flash-exp:free", 0, 300, {"editor"});
  add("openrouter", "anthropic/claude-3.5-sonnet", 3.0, 300, {"editor"});
  add("groq", "llama-3.3-70b-versatile", 0.59, 800, {"editor", "query"});
  add("groq", "llama-3.1-8b-instant", 0.05, 1000, {"editor", "query"});
  add("groq", "groq/compound", 1.0, 600, {"editor", "query"});
  add("groq", "moonshotai/kimi-k2-instruct-0905", 2.0, 500, {"editor"});
  add("openai", "gpt-4-turbo", 10.0, 400, {"editor"});
  add("openai", "gpt-4", 30.0, 400, {"editor"});
  add("ollama", "qwen3-coder", 0, 200, {"editor"});
  return c;
}

const ModelCatalog& BuiltinCatalog() {
  // The catalog is built once, on first call; C++ makes that initialisation thread-safe.
  static const ModelCatalog catalog = NewModelCatalog();
  return catalog;
}

double calculateScore(int64_t latency_ms, int64_t speed_tps, bool on_failed_backend, double success_rate,
                      double cost_per_1m, double availability) {
  // Speed is tokens per second over 1000, capped at 1, and 0.5 when unknown; for example, 600 TPS
  // gives 0.6.
  double speed = speed_tps <= 0 ? 0.5 : std::min(static_cast<double>(speed_tps) / 1000, 1.0);
  // Latency costs at most 0.5: 2000 ms gives 1 - 0.2 = 0.8, and anything from 5000 ms up gives
  // 0.5; that is then averaged with the speed term.
  if (latency_ms > 0) speed = (speed + (1 - std::min(static_cast<double>(latency_ms) / 10000, 0.5))) / 2;
  // Free models score 1; each dollar per million tokens costs 0.5, down to a floor of 0.2 reached
  // at 1.6 and above.
  double cost = cost_per_1m <= 0 ? 1.0 : 1 - std::min(0.5 * cost_per_1m, 0.8);
  double score = 0.5 * success_rate + 0.2 * speed + 0.2 * cost + 0.1 * availability;
  if (on_failed_backend) score *= 0.95;
  return score;
}

RecommendationCache& getCache() {
  static RecommendationCache* cache = new RecommendationCache();  // lives until the process ends
  return *cache;
}

std::string cacheKey(std::string_view a, std::string_view b, std::string_view c) {
  // The key is the SHA-256 of a, b and c fed in one after another with no separator, written as
  // lower-case hex.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestUpdate(ctx, c.data(), c.size());
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::optional<CacheEntry> GetCachedRecommendation(std::string_view agent, std::string_view key2,
                                                  std::string_view mode) {
  RecommendationCache& cache = getCache();
  // A shared lock lets several readers look up entries at once.
  std::shared_lock lock(cache.mu);
  auto it = cache.entries.find(cacheKey(agent, key2, mode));
  // An expired entry counts as a miss but stays in the map until the next write purges it.
  if (it == cache.entries.end() || std::chrono::system_clock::now() > it->second.Expires) return std::nullopt;
  return it->second;
}

void SetCachedRecommendation(std::string_view agent, std::string_view key2, std::string_view mode, std::string backend,
                             std::string model, std::string reason) {
  RecommendationCache& cache = getCache();
  std::unique_lock lock(cache.mu);
  const auto now = std::chrono::system_clock::now();
  cache.entries[cacheKey(agent, key2, mode)] =
      CacheEntry{std::move(backend), std::move(model), std::move(reason), now + cache.ttl};
  // Every write also sweeps out all expired entries, so the map does not keep stale keys.
  cleanExpiredEntries(cache, now);
}

Result<AgentModelChoice> SelectBestModelForAgent(const config::Setup& setup, std::string_view agent) {
  const auto& d = setup.defaults;
  // The cache is checked before the default backend is looked up, and its key holds only the agent
  // and mode, so within the ttl a cached answer is returned even for a different setup.
  if (auto hit = GetCachedRecommendation(agent, "", d.mode))
    return AgentModelChoice{hit->Backend, hit->Model, hit->Reason + " (cached)"};
  auto backend = setup.backend.find(d.backend);
  if (backend == setup.backend.end()) return Failf("backend %s not configured", d.backend);
  const std::string configured = backend->second.GetModelForAgentWithProfile(agent, "");
  // A configured model counts as the user's choice only when it is set and differs from the
  // backend's default model.
  if (!configured.empty() && configured != backend->second.default_model)
    return AgentModelChoice{d.backend, configured, "User configured"};

  const Candidate* best = nullptr;
  double best_score = 0;
  auto candidates = gatherCandidates(setup, agent, "", "", false);
  for (const auto& c : candidates) {
    double score = budgetBonus(
        setup, *c.info, calculateScore(c.latency, c.info->SpeedTPS, false, c.success_rate, c.info->CostPer1M, 1.0));
    // With a strict comparison, the first candidate in catalog key order wins a tie.
    if (!best || score > best_score) {
      best = &c;
      best_score = score;
    }
  }
  if (!best)
    return AgentModelChoice{d.backend, backend->second.default_model, "Fallback to default (no suitable models)"};
  AgentModelChoice choice{best->info->Backend, modelNameOn(setup, *best->info), buildReason(*best)};
  // Only scored answers are cached; the user-configured and fallback returns above skip this.
  SetCachedRecommendation(agent, "", d.mode, choice.backend, choice.model, choice.reason);
  return choice;
}

Result<std::vector<ModelRecommendation>> RecommendModelForRetry(const config::Setup& setup, std::string_view agent,
                                                                std::string_view failed_backend,
                                                                std::string_view failed_model, std::string_view) {
  std::vector<ModelRecommendation> out;
  for (const auto& c : gatherCandidates(setup, agent, failed_backend, failed_model, true)) {
    const ModelInfo& info = *c.info;
    double score = budgetBonus(
        setup, info,
        calculateScore(c.latency, info.SpeedTPS, info.Backend == failed_backend, c.success_rate, info.CostPer1M, 1.0));
    ModelRecommendation r;
    r.Backend = info.Backend;
    r.Model = modelNameOn(setup, info);
    r.Reason = buildReason(c);
    // Confidence is the success rate scoring used: the 0.5 default until a model has three
    // records.
    r.Confidence = c.success_rate;
    r.Score = score;
    r.Metrics = {c.success_rate, c.latency, info.CostPer1M, 1.0, info.SpeedTPS};
    out.push_back(std::move(r));
  }
  // A stable sort keeps catalog key order among equal scores, such as the two free openrouter
  // models at 0.61.
  std::stable_sort(out.begin(), out.end(),
                   [](const ModelRecommendation& a, const ModelRecommendation& b) { return a.Score > b.Score; });
  return out;
}

}  // namespace tarnvik::intelligence
