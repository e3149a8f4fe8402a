// The model catalog file ~/.tarnvik/models_catalog.json: the providers'
// models with prices, context windows, tags and suitable agent roles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/files/files.hpp"

namespace tarnvik::catalog {

// What the model selector reads of a model's abilities.
struct ModelCapabilities {
  bool supports_tools = false;
  bool supports_file_operations = false;
  bool supports_code_execution = false;
};

struct ModelOutput {
  std::string id;
  std::string name;
  std::vector<std::string> tags;
  std::vector<std::string> recommended_for;  // "router", "query", "editor", "research"
  int64_t context_window = 0;
  double pricing_prompt_per_m_tokens = 0;
  double pricing_completion_per_m_tokens = 0;
  bool installed = false;
  double feedback_score = 0;
  // Written after the keys above for the model selector, which reads the same
  // file; not read back by Load.
  double cost_per_1m = 0;  // mean of the two prices
  ModelCapabilities capabilities;
  int64_t rate_limit_daily = 0;  // 0: unknown
  int64_t tokens_per_sec = 0;    // 0: unknown
};

struct ProviderOutput {
  std::vector<ModelOutput> models;
};

struct OutputJSON {
  ProviderOutput groq, openrouter, ollama, openai, deepseek;
};

// ~/.tarnvik/models_catalog.json; ".tarnvik/models_catalog.json" when no
// home directory is known.
std::string GetCatalogPath();

// The largest catalog file: every reader refuses a larger one ("file is
// larger than 64 MiB"), so a refresh never writes one.
inline constexpr size_t kCatalogFileLimit = files::kStateFileLimit;

// Reads and decodes the catalog file.
Result<OutputJSON> Load();

// The stored list of one of "groq", "openrouter", "ollama", "openai",
// "deepseek" (any letter case); other names: "unknown backend: <name>".
Result<std::vector<ModelOutput>> GetModelsForBackend(std::string_view name);

// The models of one list (empty backend: all five) that match every term
// (name or identifier containing it, or a tag equal to it, in any case),
// with fresh install flags for Ollama models and scores from user feedback,
// best first. With no terms, agent keeps the models recommended for it
// unless none is.
Result<std::vector<ModelOutput>> SearchModelsMulti(std::string_view backend, std::vector<std::string> terms,
                                                   std::string_view agent);

// Decodes catalog text: unknown keys are ignored, missing ones stay empty.
Result<OutputJSON> DecodeOutputJSON(std::string_view text);

}  // namespace tarnvik::catalog
