/*
 * Asks a language model how to repair failed tests, linter findings or a given error, then reruns
 * the tests or linters in the working directory to see whether they now pass. FixTestFailures and
 * FixLintIssues loop up to maxAttempts times. Each attempt builds a prompt from the failures or
 * linter output, sends it with a fixed system prompt through ask(), stores the answer in
 * FixApplied and reruns the runner. The answer is only stored; nothing here writes files.
 * FixGenericError asks once and does not rerun anything. Each method returns its FixResult
 * together with any error in a FixRun.
 */
#include "internal/recovery/recovery.hpp"

#include <re2/re2.h>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"

namespace tarnvik::recovery {

const std::string_view kTestFixSystemPrompt =
    "You are a code fixing expert. Analyze test failures and provide exact fixes.\n"
    "Your response must be in this format:\n\n## Analysis\n[Brief description of the issue]\n\n"
    "## Fix\n[Exact code changes needed]\n\n## Files to modify\n- path/to/file.go: [specific change]";
const std::string_view kLintFixSystemPrompt =
    "You are a code quality expert. Fix linting issues automatically.\n"
    "Your response must include exact code changes.";
const std::string_view kAnalysisSystemPrompt =
    "You are an expert at diagnosing and fixing code errors.\n"
    "Analyze the error, identify the root cause, and provide specific fixes.\n\n"
    "Format your response as:\n## Analysis\n[What went wrong]\n\n## Solution\n[How to fix it]\n\n"
    "## Changes\n[Specific file and code changes]";

namespace {

// The inverse of the clean rule: a failed run or any issue needs a fix.
bool needsFix(const validation::LintResult& r) { return !r.Success || r.Issues > 0; }

Result<std::string> ask(const std::shared_ptr<llm::Provider>& provider, Context& ctx, std::string_view system,
                        std::string prompt, const std::string& model) {
  auto resp = llm::Ask(ctx, *provider, model, std::string(system), std::move(prompt));
  // The provider's error stays wrapped under "LLM request failed".
  if (!resp) return Failf("LLM request failed: %w", resp.error());
  return std::move(resp->Text);
}

}  // namespace

ErrorFixer NewErrorFixer(std::shared_ptr<llm::Provider> provider, std::string_view model, std::string_view workDir) {
  return ErrorFixer(std::move(provider), std::string(model), std::string(workDir));
}

std::vector<std::string> extractTestFailures(std::string_view output) {
  std::vector<std::string> out;
  // Two passes over the same output. A Go line such as "--- FAIL: TestAdd (0.00s)" yields both its
  // trimmed self and, from the second pass, "Test failed: TestAdd".
  for (std::string_view line : base::SplitLines(output))
    if (base::ContainsAny(line, {"FAIL:", "Error:"})) out.emplace_back(base::TrimSpace(line));
  static const RE2 failLine("--- FAIL: (\\S+)");
  re2::StringPiece input(output.data(), output.size());
  std::string name;
  while (RE2::FindAndConsume(&input, failLine, &name)) out.push_back("Test failed: " + name);
  return out;
}

std::string buildTestFixPrompt(const std::vector<std::string>& failures, std::string_view output) {
  std::string p = "Fix these test failures:\n\n";
  // At most five failures are listed. With 8 failures, the list shows 1 to 5, then "...and 3 more
  // failures".
  for (size_t i = 0; i < failures.size() && i < 5; ++i) {
    p += std::to_string(i + 1) + ". " + failures[i] + "\n";
    if (i == 4 && failures.size() > 5) p += "\n...and " + std::to_string(failures.size() - 5) + " more failures";
  }
  p += "\nFull test output:\n```\n";
  const auto lines = base::SplitLines(output);
  // An output of 50 lines or fewer goes in whole. An output of 120 lines gives its first 50, then
  // "... (70 more lines)".
  if (lines.size() <= 50) {
    p += output;
  } else {
    for (size_t i = 0; i < 50; ++i) {
      if (i) p += '\n';
      p += lines[i];
    }
    p += "\n... (" + std::to_string(lines.size() - 50) + " more lines)";
  }
  p += "\n```\n\nProvide exact code changes to fix these test failures.";
  return p;
}

std::string buildLintFixPrompt(const std::vector<validation::LintResult>& results) {
  std::string p = "Fix these linting issues:\n\n";
  for (const auto& r : results) {
    // Only linters that need a fix appear, each with at most 20 non-blank lines of its output.
    if (!needsFix(r)) continue;
    p += "## " + r.Tool + " (" + std::to_string(r.Issues) + " issues)\n";
    int shown = 0;
    for (std::string_view line : base::SplitLines(r.Output)) {
      if (base::TrimSpace(line).empty()) continue;
      p += line;
      p += '\n';
      if (++shown == 20) {
        p += "...(truncated)\n";
        break;
      }
    }
    p += '\n';
  }
  p += "Provide exact code changes to fix these issues.";
  return p;
}

FixRun ErrorFixer::FixTestFailures(Context& ctx, const validation::TestResult& result, int maxAttempts) const {
  FixRun run;
  FixResult& r = run.result;
  r.ErrorType = "test_failure";
  r.OriginalError = result.Output;
  if (result.Success) {
    r.Success = true;
    r.FinalStatus = "No fixes needed - tests passing";
    return run;
  }
  std::vector<std::string> failures = extractTestFailures(result.Output);
  // Without a recognizable failure line, no request is sent and the run fails at once.
  if (failures.empty()) {
    run.error = Error("could not extract test failures from output");
    return run;
  }
  for (int k = 1; k <= maxAttempts; ++k) {
    // FixAttempts records how far the loop got, including the attempt whose request failed.
    r.FixAttempts = k;
    auto answer = ask(provider, ctx, kTestFixSystemPrompt, buildTestFixPrompt(failures, result.Output), model);
    if (!answer) {
      run.error = answer.error();
      return run;
    }
    r.FixApplied = std::move(*answer);
    auto again = validation::NewTestExecutor(workDir).RunTests();
    // A rerun that cannot run uses up the attempt and keeps the previous failures for the next
    // prompt.
    if (!again) continue;
    if (again->Success) {
      r.Success = true;
      r.FinalStatus = "Fixed after " + std::to_string(k) + " attempts";
      return run;
    }
    // The next prompt lists the failures the rerun reported.
    failures = extractTestFailures(again->Output);
  }
  r.FinalStatus = "Failed after " + std::to_string(maxAttempts) + " attempts";
  // All attempts ran and the tests never passed.
  run.error = Error("could not fix test failures after " + std::to_string(maxAttempts) + " attempts");
  return run;
}

FixRun ErrorFixer::FixLintIssues(Context& ctx, const std::vector<validation::LintResult>& results,
                                 int maxAttempts) const {
  FixRun run;
  FixResult& r = run.result;
  r.ErrorType = "lint_issues";
  std::string entries;
  for (const auto& l : results) {
    if (!needsFix(l)) continue;
    if (!entries.empty()) entries += "; ";
    entries += l.Tool + ": " + std::to_string(l.Issues) + " issues";
  }
  if (entries.empty()) {
    r.Success = true;
    r.FinalStatus = "No fixes needed - all linters passing";
    return run;
  }
  r.OriginalError = entries;
  // The prompt is built once, so every attempt sends the same text, based on the original linter
  // output.
  const std::string prompt = buildLintFixPrompt(results);
  for (int k = 1; k <= maxAttempts; ++k) {
    r.FixAttempts = k;
    auto answer = ask(provider, ctx, kLintFixSystemPrompt, prompt, model);
    if (!answer) {
      run.error = answer.error();
      return run;
    }
    r.FixApplied = std::move(*answer);
    auto again = validation::NewLinterExecutor(workDir).RunLinters();
    if (!again) continue;
    bool clean = true;
    // The same rule as needsFix, inverted. A rerun that returns no linters counts as clean.
    for (const auto& l : *again) clean = clean && l.Success && l.Issues == 0;
    if (clean) {
      r.Success = true;
      r.FinalStatus = "Fixed after " + std::to_string(k) + " attempts";
      return run;
    }
  }
  r.FinalStatus = "Failed after " + std::to_string(maxAttempts) + " attempts";
  run.error = Error("could not fix lint issues after " + std::to_string(maxAttempts) + " attempts");
  return run;
}

// A single request. Success here means an answer came back, not that the error is gone.
FixRun ErrorFixer::FixGenericError(Context& ctx, std::string_view prompt, std::string_view errorText) const {
  FixRun run;
  FixResult& r = run.result;
  r.ErrorType = "generic_error";
  r.OriginalError = std::string(errorText);
  r.FixAttempts = 1;
  auto answer = ask(provider, ctx, kAnalysisSystemPrompt, std::string(prompt), model);
  if (!answer) {
    run.error = answer.error();
    return run;
  }
  r.FixApplied = std::move(*answer);
  r.Success = true;
  r.FinalStatus = "Fix analysis provided";
  return run;
}

}  // namespace tarnvik::recovery
