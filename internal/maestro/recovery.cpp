/*
 * Turns a failed verification's output into the text sent back as the next request. ClassifyError
 * picks a kind from keyword groups. AdvancedRecovery gives a specific instruction for a few
 * recognised messages of that kind. GenerateFixPromptWithContext builds the general prompt from a
 * per-kind template plus notes on modified files, plan step and retry count. Matching is done on a
 * lowercased copy, but both builders embed the original Output unchanged.
 */
#include "internal/maestro/recovery.hpp"

#include <algorithm>
#include <array>

#include "internal/base/format.hpp"
#include "internal/base/strings.hpp"
#include "internal/diag/diag.hpp"

namespace tarnvik::maestro {
namespace {

// One pointed instruction. It applies when the failure's kind equals type and the lowercased
// output contains needle, so needles are written in lower case.
struct Pointed {
  std::string_view type;
  std::string_view needle;
  std::string_view cause;
  std::string_view instruction;
};

// Tried top to bottom within a type; the first match wins.
constexpr std::array<Pointed, 6> kPointed{{
    {"build", "cannot find package", "The build failed because a package cannot be found.",
     "Add the missing dependency to go.mod with 'go mod tidy', or add the import to the code."},
    {"build", "undefined: ", "The build failed because a symbol is undefined.",
     "Import the package that holds the symbol, or define the symbol in the current package."},
    {"build", "redeclared in this block", "The build failed because a symbol is redeclared.",
     "Remove or rename one of the redeclared symbols."},
    {"test", "expected", "The test failed because the actual output did not match expected output.",
     "Check the implementation against the test expectations and fix the return values or logic."},
    {"lint", "ineffassign", "The lint failed because of an ineffectual assignment.",
     "Remove the assignment that has no effect."},
    {"lint", "unused", "The lint failed because of unused variables or imports.",
     "Remove the unused variables or imports."},
}};

// The parts of a per-kind fix prompt, joined in field order around the failing output. label names
// the output block, and points holds the checklist lines separated by line feeds.
struct Template {
  std::string_view type;
  std::string_view opening;
  std::string_view label;
  std::string_view request;
  std::string_view points;
  std::string_view closing;
};

// Looked up by type. Kinds with no entry, such as "unknown", get the generic prompt instead.
constexpr std::array<Template, 5> kTemplates{{
    {"syntax", "The previous implementation has SYNTAX ERRORS.",
     "Error output:", "Please fix the syntax errors, focusing on:",
     "- Missing or extra parentheses, brackets, or braces\n"
     "- Incorrect variable names or typos\n"
     "- Missing imports or declarations\n"
     "- Type mismatches\n"
     "- Parse errors",
     "Provide corrected code that compiles without syntax errors."},
    {"build", "The code failed to BUILD/COMPILE.", "Error output:", "Please fix the build errors. Common issues:",
     "- Missing dependencies (check imports)\n"
     "- Type errors or incompatible types\n"
     "- Undefined functions or variables\n"
     "- Circular dependencies\n"
     "- Variable redeclarations\n"
     "- Import cycles",
     "Provide corrected code that builds successfully."},
    {"test", "The code builds but TESTS ARE FAILING.",
     "Test output:", "Please fix the implementation to make the tests pass. Common issues:",
     "- Logic errors in the implementation\n"
     "- Edge cases not handled\n"
     "- Incorrect return values\n"
     "- Missing null or error checks\n"
     "- Incorrect test expectations",
     "Analyze the failing tests and correct the implementation."},
    {"lint", "The code has LINT ERRORS.", "Error output:", "Please fix the lint issues. Common issues:",
     "- Code style violations\n"
     "- Unused variables or imports\n"
     "- Inefficient assignments\n"
     "- Code smells\n"
     "- Formatting issues",
     "Provide corrected code that passes all lint checks."},
    {"logic", "The code has LOGIC ERRORS.", "Error output:", "Please review and fix the logic, considering:",
     "- Algorithm correctness\n"
     "- Boundary conditions\n"
     "- State management\n"
     "- Data flow\n"
     "- Edge cases",
     "Provide a corrected implementation with proper logic."},
}};

}  // namespace

// Groups are tried in order, and the first group with any substring in the lowercased output
// decides. So "expected 3, got 4" is syntax through "expected", and "golangci-lint: 3 checks
// failed" is test because "fail" is tried before "lint". No branch returns logic.
ErrorType ClassifyError(std::string_view output) {
  const std::string text = base::ToLower(output);
  if (base::ContainsAny(text,
                        {"syntax error", "expected", "undefined", "unexpected", "missing ", "extra ", "parse error"})) {
    return ErrorType(kErrorSyntax);
  }
  if (base::ContainsAny(text, {"build failed", "cannot load", "compile", "redeclared", "import cycle"})) {
    return ErrorType(kErrorBuild);
  }
  if (base::ContainsAny(text, {"test failed", "fail", "assert"})) return ErrorType(kErrorTest);
  if (base::ContainsAny(text, {"lint", "gofmt", "ineffassign", "vet"})) return ErrorType(kErrorLint);
  return ErrorType(kErrorUnknown);
}

// Verbose is read from diag::Enabled() once, here. A later change to the environment does not
// reach an existing strategy.
RecoveryStrategy NewRecoveryStrategy(std::shared_ptr<CheckpointSystem> checkpoints) {
  return RecoveryStrategy{.MaxRetries = 3, .Checkpoints = std::move(checkpoints), .Verbose = diag::Enabled()};
}

std::optional<std::string> RecoveryStrategy::AdvancedRecovery(const RecoveryContext& ctx) const {
  const std::string text = base::ToLower(ctx.Output);
  for (const Pointed& p : kPointed) {
    // Example: build output containing both "cannot find package" and "undefined: " gets the
    // package instruction, because that entry comes first.
    if (p.type != ctx.Type || text.find(p.needle) == std::string::npos) continue;
    // A mismatch is only recognisable when the output shows both sides.
    if (p.type == kErrorTest && text.find("got") == std::string::npos) continue;
    return std::string(p.cause) + "\n\nError output:\n" + ctx.Output + "\n\n" + std::string(p.instruction);
  }
  return std::nullopt;
}

std::string RecoveryStrategy::GenerateFixPromptWithContext(const RecoveryContext& ctx) const {
  std::string prompt;
  auto t = std::find_if(kTemplates.begin(), kTemplates.end(), [&](const Template& t) { return t.type == ctx.Type; });
  if (t != kTemplates.end()) {
    prompt = std::string(t->opening) + "\n\n" + std::string(t->label) + "\n" + ctx.Output + "\n\n" +
             std::string(t->request) + "\n" + std::string(t->points) + "\n\n" + std::string(t->closing);
  } else {
    prompt = "The previous implementation FAILED with the following error:\n\n" + ctx.Output +
             "\n\nPlease analyze the error and provide a corrected implementation.";
  }
  // Each note is added only when its field is set, always in the order files, step, retry.
  if (!ctx.ModifiedFiles.empty()) {
    prompt += "\n\nContext: The following files were modified in this step:\n";
    for (const auto& f : ctx.ModifiedFiles) prompt += f + "\n";
    prompt += "\nWhen fixing the error, consider the changes made to these files.";
  }
  if (ctx.StepIndex >= 0) {
    // StepIndex is 0-based, so index 0 is reported as step 1.
    prompt += Sprintf("\n\nStep: This error occurred during step %d of the execution plan.", ctx.StepIndex + 1);
  }
  // MaxAttempts is printed as given, with no check against Attempt.
  if (ctx.Attempt > 0) {
    prompt += Sprintf("\n\nRetry: This is attempt %d of %d. Previous attempts failed with the same or similar errors.",
                      ctx.Attempt, ctx.MaxAttempts);
  }
  return prompt;
}

Result<void> RecoveryStrategy::Rollback(std::string_view checkpointID) const {
  // With no store there is nothing to restore from, so this returns a failure instead of
  // dereferencing null.
  if (!Checkpoints) return Fail("no checkpoint store");
  return Checkpoints->Restore(checkpointID);
}

}  // namespace tarnvik::maestro
