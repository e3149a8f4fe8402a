// What to tell the editor after a failed verification: the kind of the
// failure, read from the failing command's output, and the fix prompt that
// becomes the editor's next user message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/maestro/checkpoints.hpp"

namespace tarnvik::maestro {

// The kind of a verification failure: one of the constants below.
using ErrorType = std::string;

inline constexpr std::string_view kErrorSyntax = "syntax";
inline constexpr std::string_view kErrorBuild = "build";
inline constexpr std::string_view kErrorTest = "test";
inline constexpr std::string_view kErrorLint = "lint";
inline constexpr std::string_view kErrorLogic = "logic";
inline constexpr std::string_view kErrorUnknown = "unknown";

// Sorts a failing command's output by keywords; never yields "logic".
ErrorType ClassifyError(std::string_view output);

// One failure, as both prompt builders see it.
struct RecoveryContext {
  ErrorType Type{};
  std::string Output{};                      // the failing command's output, unchanged
  std::vector<std::string> ModifiedFiles{};  // files the failed attempt changed
  int StepIndex = -1;                        // 0-based plan step; negative: no plan step
  int Attempt = 0;                           // the caller's count of the failed attempt; 0 adds no retry note
  int MaxAttempts = 0;
};

struct RecoveryStrategy {
  int MaxRetries = 3;
  std::shared_ptr<CheckpointSystem> Checkpoints;
  bool Verbose = false;

  // A pointed instruction for a few well-known failures; nullopt when none
  // applies.
  std::optional<std::string> AdvancedRecovery(const RecoveryContext& ctx) const;
  // The general fix prompt for the failure's kind, with the step's context.
  std::string GenerateFixPromptWithContext(const RecoveryContext& ctx) const;
  // Puts the files of a checkpoint back (see CheckpointSystem::Restore).
  Result<void> Rollback(std::string_view checkpointID) const;
};

// MaxRetries 3, the store, and Verbose when TARNVIK_DEBUG is "1" now.
RecoveryStrategy NewRecoveryStrategy(std::shared_ptr<CheckpointSystem> checkpoints);

}  // namespace tarnvik::maestro
