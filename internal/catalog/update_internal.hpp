// The catalog update's inner steps, for its own files and tests; other
// packages use update.hpp.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/json.hpp"
#include "internal/catalog/catalog.hpp"
#include "internal/catalog/update.hpp"

namespace tarnvik::catalog {

// The sources, one by one.
Result<std::vector<ModelAPI>> fetchOllamaInstalledModels(const Settings& s);
Result<std::vector<ModelAPI>> fetchOpenRouterModels(const Settings& s);
Result<std::vector<ModelAPI>> fetchGroqModels(const Settings& s, const std::string& key);
Result<std::vector<ModelAPI>> fetchOpenAIModels(const Settings& s, const std::string& key);
Result<std::vector<ModelAPI>> fetchAnthropicModels(const Settings& s, const std::string& key);
Result<std::vector<ModelAPI>> fetchCohereModels(const Settings& s, const std::string& key);
std::vector<ModelAPI> mergeOllamaModels(const std::vector<ModelAPI>& installed, const std::vector<ModelAPI>& library);
Result<APIResponse> decodeAPIResponse(std::string_view body);

// The two page readers and the conversion of their scripts' results.
Result<std::vector<ModelAPI>> scrapeOllamaAvailableModels(const Settings& s);
Result<std::map<std::string, Pricing>> scrapeGroqPricing(const Settings& s);
std::vector<ModelAPI> ollamaLibraryModels(const base::json& objects);
std::map<std::string, Pricing> groqPrices(const base::json& objects);
extern const char* const kOllamaLibraryScript;
extern const char* const kGroqPricingScript;

// Tagging, ordering and writing.
std::vector<std::string> inferTags(const ModelAPI& m);
std::vector<std::string> inferRecommendedFor(const ModelAPI& m);
OutputJSON categorizeAndTagModels(const std::vector<ModelSource>& sources);
void sortOutputModels(OutputJSON& lists);
Result<void> saveJSON(const OutputJSON& lists, const std::string& path);
Result<void> saveJSONText(const std::string& text, const std::string& path);
// The words of saveJSONText for a failed whole-file write.
Error saveError(const Error& written);

}  // namespace tarnvik::catalog
