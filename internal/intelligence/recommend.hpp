// The backend and model that should serve an agent: a built-in table of
// known models scored by their history, speed and price, filtered by the
// setup's backends, mode and budget, behind a five-minute cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/config/setup.hpp"

namespace tarnvik::intelligence {

struct ModelInfo {
  std::string Backend;
  std::string Name;  // the model name on that backend
  bool SupportsFunctions = false;
  double CostPer1M = 0;
  int64_t SpeedTPS = 0;
  std::vector<std::string> Agents;
};

struct ModelCatalog {
  std::map<std::string, ModelInfo> Models;
};

// The ten built-in models.
ModelCatalog NewModelCatalog();
// The process-wide built-in table, made once.
const ModelCatalog& BuiltinCatalog();

struct RecommendationMetrics {
  double SuccessRate = 0;
  int64_t AvgLatencyMs = 0;
  double CostPer1M = 0;
  double Availability = 1.0;
  int64_t SpeedTPS = 0;
};

struct ModelRecommendation {
  std::string Backend;
  std::string Model;  // the name to send to the backend
  std::string Reason;
  double Confidence = 0;
  double Score = 0;
  RecommendationMetrics Metrics;
};

struct AgentModelChoice {
  std::string backend;
  std::string model;
  std::string reason;
};

// The best backend and model for an agent. Fails only when the default
// backend is not configured.
Result<AgentModelChoice> SelectBestModelForAgent(const config::Setup& setup, std::string_view agent);

// Alternatives after a failed attempt, best first; the failed pair is left
// out and its backend's other models are marked down.
Result<std::vector<ModelRecommendation>> RecommendModelForRetry(const config::Setup& setup, std::string_view agent,
                                                                std::string_view failed_backend,
                                                                std::string_view failed_model, std::string_view task);

struct CacheEntry {
  std::string Backend, Model, Reason;
  std::chrono::system_clock::time_point Expires;
};

struct RecommendationCache {
  mutable std::shared_mutex mu;
  std::map<std::string, CacheEntry> entries;
  std::chrono::seconds ttl{300};
};

std::optional<CacheEntry> GetCachedRecommendation(std::string_view agent, std::string_view key2, std::string_view mode);
void SetCachedRecommendation(std::string_view agent, std::string_view key2, std::string_view mode, std::string backend,
                             std::string model, std::string reason);

// Internals, visible for tests.
RecommendationCache& getCache();
std::string cacheKey(std::string_view a, std::string_view b, std::string_view c);
double calculateScore(int64_t latency_ms, int64_t speed_tps, bool on_failed_backend, double success_rate,
                      double cost_per_1m, double availability);

}  // namespace tarnvik::intelligence
