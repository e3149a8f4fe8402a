// Rebuilding the catalog file from the providers' model lists and the two
// public pages: the fetched records, the service addresses, tagging and
// ordering, and the writer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/catalog/catalog.hpp"

namespace tarnvik::catalog {

// Dollars per million tokens.
struct Pricing {
  double Prompt = 0;
  double Completion = 0;

  // Per-token prices, as texts or numbers, scaled to a million tokens.
  Result<void> UnmarshalJSON(std::string_view text);
};

struct TopProviderInfo {
  int64_t ContextLength = 0;
  int64_t MaxCompletionTokens = 0;
  bool IsModerated = false;
};

struct ModelAPI {
  std::string ID;
  std::string Name;
  int64_t ContextWindow = 0;
  ::tarnvik::catalog::Pricing Pricing;
  TopProviderInfo TopProvider;
  std::string Description;
  std::string Architecture;  // raw JSON, kept undecoded
  std::optional<double> PerplexityRate;
  bool SupportsTools = false;
  bool Installed = false;  // never read from or written to JSON
};

struct APIResponse {
  std::vector<ModelAPI> Data;
};

struct OllamaModelDetails {
  std::string Family, ParameterSize, Format;
};
struct OllamaModel {
  std::string Name, Model;
  int64_t Size = 0;
  std::string Digest;
  OllamaModelDetails Details;
};
struct OllamaResponse {
  std::vector<OllamaModel> Models;
};

struct ModelSource {
  std::vector<ModelAPI> Models;
  std::string Provider;  // "ollama", "openrouter", "groq", "openai", "anthropic", "cohere"
};

// Opens a page in a headless browser, waits, evaluates a script in it and
// returns the script's JSON value.
using PageRunner = std::function<Result<base::json>(Context& ctx, const std::string& url,
                                                    std::chrono::milliseconds wait, const std::string& script)>;

// Where the catalog's sources live. Each address can be moved with an
// environment variable (for a mirror, or a test's loopback server).
struct Settings {
  std::string ollama;          // TARNVIK_OLLAMA_URL, the local server
  std::string openrouter;      // TARNVIK_OPENROUTER_URL
  std::string groq;            // TARNVIK_GROQ_URL
  std::string openai;          // TARNVIK_OPENAI_URL
  std::string anthropic;       // TARNVIK_ANTHROPIC_URL
  std::string cohere;          // TARNVIK_COHERE_URL
  std::string ollama_library;  // TARNVIK_OLLAMA_LIBRARY_URL, its "/search" page
  std::string groq_pricing;    // TARNVIK_GROQ_PRICING_URL, its "/pricing/" page
  // The waits for the pages' scripts to render.
  std::chrono::milliseconds ollama_page_wait{3000};
  std::chrono::milliseconds groq_page_wait{5000};
  PageRunner run_page;
};

Settings DefaultSettings();

// A model list that never answers must not hold the update.
inline constexpr std::chrono::seconds kListTimeout{30};

// Rebuilds the catalog at path. keys: source name ("groq", "openai",
// "anthropic", "cohere") to API key. Failing sources are left out; only a
// failed write is an error ("failed to save JSON: ...").
Result<void> FetchAndSave(const std::string& path, const std::map<std::string, std::string>& keys);
Result<void> FetchAndSave(const std::string& path, const std::map<std::string, std::string>& keys,
                          const Settings& settings);

// The file text: two-space indentation, a closing line feed.
std::string EncodeOutputJSON(const OutputJSON& lists);

}  // namespace tarnvik::catalog
