// The model-backed repair loops of the verification commands. A loop shows
// the failures of a test run or of the linters to the model, keeps its answer
// and runs the same check again, for at most a given number of attempts; the
// one-shot analysis asks once about any error text. The answers are kept in
// FixResult::FixApplied only: nothing here writes a project file, and the
// check runs again on the project as it stands.
//
// Every request carries only SystemPrompt, UserPrompt and Model: no earlier
// messages, no tools. A failed model call ends a loop at once with "LLM
// request failed: %w"; a runner error on a re-run counts as a failed attempt.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/validation/validation.hpp"

namespace tarnvik::recovery {

struct FixResult {
  bool Success = false;
  int FixAttempts = 0;          // the last attempt begun, from 1; 0 without a model call
  std::string ErrorType{};      // "test_failure", "lint_issues" or "generic_error"
  std::string OriginalError{};  // what was to be fixed
  std::string FixApplied{};     // the model's last answer
  std::string FinalStatus{};
};

// A loop's result, returned whole also beside its error.
struct FixRun {
  FixResult result;
  Error error;
};

extern const std::string_view kTestFixSystemPrompt;
extern const std::string_view kLintFixSystemPrompt;
extern const std::string_view kAnalysisSystemPrompt;

class ErrorFixer {
 public:
  ErrorFixer(std::shared_ptr<llm::Provider> provider, std::string model, std::string workDir)
      : provider(std::move(provider)), model(std::move(model)), workDir(std::move(workDir)) {}

  // Up to maxAttempts model calls, each followed by "go test" (or the
  // language's runner) in workDir. Ends with "could not extract test failures
  // from output" when the first output names no failure, and with "could not
  // fix test failures after %d attempts" when every re-run failed.
  FixRun FixTestFailures(Context& ctx, const validation::TestResult& result, int maxAttempts) const;
  // Likewise for the linters: "could not fix lint issues after %d attempts".
  FixRun FixLintIssues(Context& ctx, const std::vector<validation::LintResult>& results, int maxAttempts) const;
  // One analysis request for prompt; errorText is kept as OriginalError.
  FixRun FixGenericError(Context& ctx, std::string_view prompt, std::string_view errorText) const;

 private:
  std::shared_ptr<llm::Provider> provider;
  std::string model;
  std::string workDir;
};

ErrorFixer NewErrorFixer(std::shared_ptr<llm::Provider> provider, std::string_view model, std::string_view workDir);

// The lines holding "FAIL:" or "Error:" (trimmed), then "Test failed: NAME"
// for every "--- FAIL: NAME" in the output.
std::vector<std::string> extractTestFailures(std::string_view output);
// The first five failures numbered, then the output (its first 50 lines).
std::string buildTestFixPrompt(const std::vector<std::string>& failures, std::string_view output);
// A section per failing linter with at most 20 non-blank output lines.
std::string buildLintFixPrompt(const std::vector<validation::LintResult>& results);

}  // namespace tarnvik::recovery
