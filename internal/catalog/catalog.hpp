// The model catalog file ~/.tarnvik/models_catalog.json: the providers'
// models with prices, context windows, tags and suitable agent roles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace tarnvik::catalog {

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

// Reads and decodes the catalog file.
Result<OutputJSON> Load();

// Decodes catalog text: unknown keys are ignored, missing ones stay empty.
Result<OutputJSON> DecodeOutputJSON(std::string_view text);

}  // namespace tarnvik::catalog
