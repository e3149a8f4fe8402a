// Rebuilding the catalog file from the providers' model lists and the two
// public pages: the fetched records, the service addresses, tagging and
// ordering, and the writer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/ollama/ollama.hpp"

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

// The local server's list, read and decoded by the Ollama package.
using OllamaModelDetails = ollama::ModelDetails;
using OllamaModel = ollama::InstalledModel;
using OllamaResponse = ollama::InstalledModelsResponse;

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

// A source that did not answer, and why.
struct SourceError {
  std::string source;  // "ollama", "ollama library", "openrouter", "groq", "openai", "anthropic", "cohere"
  Error error;
};

// What a refresh did: the sources that failed, whose models in the lists
// they feed were kept from the previous file. Empty when every source asked
// answered.
struct Refresh {
  std::vector<SourceError> failed;
};

// Rebuilds the catalog at path. keys: source name ("groq", "openai",
// "anthropic", "cohere") to API key; a source without a key is not asked.
// When no source asked answers, the file is left as it was and the error
// lists every source's error. When some answer, a list fed by a source that
// failed keeps the previous file's models that the new list lacks; a
// previous file that cannot be read or decoded is then an error, never
// replaced as if it were empty. A failed write is "failed to save JSON: ...".
// The read of the previous file and the write hold the file's lock.
Result<Refresh> FetchAndSave(const std::string& path, const std::map<std::string, std::string>& keys);
Result<Refresh> FetchAndSave(const std::string& path, const std::map<std::string, std::string>& keys,
                             const Settings& settings);

// The file text: two-space indentation, a closing line feed.
std::string EncodeOutputJSON(const OutputJSON& lists);
// The same, with the models of the previous file's lists named in keep that
// the new lists lack (by id) added as they were stored, each list in its order.
std::string EncodeOutputJSON(const OutputJSON& lists, const base::ordered_json& previous,
                             const std::set<std::string>& keep);

}  // namespace tarnvik::catalog
