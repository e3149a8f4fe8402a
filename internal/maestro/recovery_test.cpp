/*
 * Pins the recovery wording down exactly. It covers the keyword order of ClassifyError, which
 * outputs get a pointed instruction, the full text of a template prompt and of the generic one,
 * the order of the appended notes, and what NewRecoveryStrategy reads when built. Strategies use a
 * null checkpoint store except in the last test, since only Rollback touches the store.
 */
#include "internal/maestro/recovery.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tarnvik::maestro {
namespace {

// Each case shows which group wins when keywords of several kinds appear. The FAIL-with-expected
// case and the golangci-lint case show an earlier group taking output that names a later kind.
TEST(ClassifyError, KeywordGroupsInOrder) {
  struct Case {
    std::string_view output, want;
  };
  for (const Case& c : {
           Case{"./main.go:5:2: undefined: Foo", "syntax"},
           Case{"--- FAIL: TestAdd\n    expected 3, got 4", "syntax"},
           Case{"syntax error: unexpected newline", "syntax"},
           Case{"missing return", "syntax"},
           Case{"# example.com/x\nimport cycle not allowed", "build"},
           Case{"x redeclared in this block", "build"},
           Case{"--- FAIL: TestAdd (0.00s)", "test"},
           Case{"golangci-lint: 3 checks failed", "test"},
           Case{"assertion did not hold", "test"},
           Case{"main.go:3: ineffassign: x is never used", "lint"},
           Case{"go vet reported problems", "lint"},
           Case{"", "unknown"},
           Case{"segmentation fault", "unknown"},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ClassifyError(c.output), c.want);
  }
}

TEST(AdvancedRecovery, PointedInstructions) {
  RecoveryStrategy s = NewRecoveryStrategy(nullptr);
  // The package entry and the undefined entry both match. The first entry in the table wins, and
  // the output is embedded unchanged.
  auto both =
      s.AdvancedRecovery({.Type = "build", .Output = "main.go: cannot find package \"x\"\nmain.go:3: undefined: Y"});
  ASSERT_TRUE(both);
  EXPECT_EQ(*both,
            "The build failed because a package cannot be found.\n\nError output:\n"
            "main.go: cannot find package \"x\"\nmain.go:3: undefined: Y\n\n"
            "Add the missing dependency to go.mod with 'go mod tidy', or add the import to the code.");
  // Uppercase output still matches, because needles are compared with a lowercased copy. "GOT"
  // therefore satisfies the extra rule for test failures.
  auto mismatch = s.AdvancedRecovery({.Type = "test", .Output = "Expected 3, GOT 4"});
  ASSERT_TRUE(mismatch);
  EXPECT_TRUE(
      mismatch->starts_with("The test failed because the actual output did not match expected output.\n\n"
                            "Error output:\nExpected 3, GOT 4\n\n"));
  auto unused = s.AdvancedRecovery({.Type = "lint", .Output = "x declared and not used (unused)"});
  ASSERT_TRUE(unused);
  EXPECT_TRUE(unused->starts_with("The lint failed because of unused variables or imports."));

  // Each call breaks one rule: a test output without "got", a kind with no pointed entries, and
  // "undefined:" without the space that the needle requires.
  EXPECT_FALSE(s.AdvancedRecovery({.Type = "test", .Output = "expected 3"}));
  EXPECT_FALSE(s.AdvancedRecovery({.Type = "unknown", .Output = "cannot find package"}));
  EXPECT_FALSE(s.AdvancedRecovery({.Type = "build", .Output = "undefined:Foo"}));
}

TEST(GenerateFixPromptWithContext, BareTemplates) {
  RecoveryStrategy s = NewRecoveryStrategy(nullptr);
  EXPECT_EQ(s.GenerateFixPromptWithContext({.Type = "build", .Output = "boom"}),
            "The code failed to BUILD/COMPILE.\n\n"
            "Error output:\nboom\n\n"
            "Please fix the build errors. Common issues:\n"
            "- Missing dependencies (check imports)\n"
            "- Type errors or incompatible types\n"
            "- Undefined functions or variables\n"
            "- Circular dependencies\n"
            "- Variable redeclarations\n"
            "- Import cycles\n\n"
            "Provide corrected code that builds successfully.");
  // A kind with no template falls back to the generic prompt.
  EXPECT_EQ(s.GenerateFixPromptWithContext({.Type = "weird", .Output = "boom"}),
            "The previous implementation FAILED with the following error:\n\nboom\n\n"
            "Please analyze the error and provide a corrected implementation.");
  for (std::string_view type : {"syntax", "test", "lint", "logic"}) {
    std::string p = s.GenerateFixPromptWithContext({.Type = std::string(type), .Output = "OUT"});
    SCOPED_TRACE(p);
    // Only the test template labels its block "Test output:"; every other template uses "Error
    // output:".
    EXPECT_NE(p.find(type == "test" ? "\n\nTest output:\nOUT\n\n" : "\n\nError output:\nOUT\n\n"), std::string::npos);
    EXPECT_TRUE(p.ends_with("."));
  }
}

TEST(GenerateFixPromptWithContext, ContextStepAndRetryNotes) {
  RecoveryStrategy s = NewRecoveryStrategy(nullptr);
  // Every optional field is set, so all three notes follow the generic prompt in order, and
  // StepIndex 0 prints as step 1.
  std::string p = s.GenerateFixPromptWithContext({.Type = "unknown",
                                                  .Output = "boom",
                                                  .ModifiedFiles = {"a.go", "b/c.go"},
                                                  .StepIndex = 0,
                                                  .Attempt = 2,
                                                  .MaxAttempts = 3});
  EXPECT_EQ(p,
            "The previous implementation FAILED with the following error:\n\nboom\n\n"
            "Please analyze the error and provide a corrected implementation."
            "\n\nContext: The following files were modified in this step:\na.go\nb/c.go\n"
            "\nWhen fixing the error, consider the changes made to these files."
            "\n\nStep: This error occurred during step 1 of the execution plan."
            "\n\nRetry: This is attempt 2 of 3. Previous attempts failed with the same or similar errors.");
}

// Each strategy reads TARNVIK_DEBUG when it is built. "1" turns Verbose on, "true" does not, and
// unsetting the variable afterwards changes neither result.
TEST(NewRecoveryStrategy, ReadsTheDebugSwitchOnce) {
  auto store = std::make_shared<CheckpointSystem>(NewCheckpointSystem("/p"));
  ::setenv("TARNVIK_DEBUG", "1", 1);
  RecoveryStrategy on = NewRecoveryStrategy(store);
  ::setenv("TARNVIK_DEBUG", "true", 1);
  RecoveryStrategy off = NewRecoveryStrategy(store);
  ::unsetenv("TARNVIK_DEBUG");
  EXPECT_TRUE(on.Verbose);
  EXPECT_FALSE(off.Verbose);
  EXPECT_EQ(on.MaxRetries, 3);
  // NewCheckpointSystem("/p") keeps its checkpoints under the project's .tarnvik directory.
  EXPECT_EQ(on.Checkpoints->RootDir, "/p/.tarnvik/checkpoints");
  // Rollback without a store reports a failure.
  EXPECT_FALSE(NewRecoveryStrategy(nullptr).Rollback("ckpt_0_1"));
}

}  // namespace
}  // namespace tarnvik::maestro
