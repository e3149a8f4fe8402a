/*
 * Runs the relevant-file search for an issue on the configured backend, and maps a confidence
 * score to a label. FindIssueFiles loads the setup, builds a finder and searches once. Each
 * failure is recorded in the returned struct instead of stopping the caller.
 */
#include "internal/codebase/issuefiles.hpp"

#include "internal/base/context.hpp"
#include "internal/base/format.hpp"
#include "internal/config/setup.hpp"
#include "internal/llm/primary.hpp"

namespace tarnvik::codebase {

IssueFileSearch FindIssueFiles(const std::string& dir, std::string_view title, std::string_view body) {
  config::Loaded loaded = config::LoadSetup();
  std::string name = loaded.setup.defaults.backend;
  if (name.empty()) name = "anthropic";
  const config::BackendConfig backend = loaded.setup.BackendNamed(name);
  IssueFileSearch search;
  auto finder = NewFileFinder(llm::NewPrimaryProvider(name, backend), dir, backend.GetModelForAgent("query"));
  // If the finder cannot be built, the search is skipped, so searchError and files stay empty.
  if (!finder) {
    search.finderError = finder.error();
    return search;
  }
  auto found = finder->FindRelevantFiles(Context::Background(), Sprintf("%s\n\n%s", title, body));
  if (!found) search.searchError = found.error();
  else search.files = std::move(*found);
  return search;
}

std::string confidenceLabel(double confidence) {
  if (confidence >= 0.8) return "HIGH";
  if (confidence >= 0.5) return "MED";
  return "LOW";
}

}  // namespace tarnvik::codebase
