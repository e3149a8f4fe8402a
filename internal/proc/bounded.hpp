// Outside tools that a command waits for but that may never answer (a
// vulnerability scanner with no route to its registry, a test run that
// hangs): each runs under a time limit, past which it and everything in its
// process group are killed and the wait ends with an error that names the
// tool and the limit.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/proc/proc.hpp"

namespace tarnvik::proc {

inline constexpr std::chrono::seconds kDefaultToolTimeout{600};
inline constexpr std::string_view kToolTimeoutVariable = "TARNVIK_TOOL_TIMEOUT_SECONDS";

// The limit of one such tool: TARNVIK_TOOL_TIMEOUT_SECONDS when it is set
// and not empty (whole seconds, at least 1), else kDefaultToolTimeout. Any
// other value is an error that names the variable (kInvalid).
Result<std::chrono::seconds> ToolTimeout();

// Runs the command under the limit. Past it the outcome's error is "NAME
// did not finish within LIMIT (TARNVIK_TOOL_TIMEOUT_SECONDS sets the
// limit)" (kDeadlineExceeded), and the tool and its process group are gone.
Outcome RunWithin(const Command& cmd, std::chrono::seconds limit, std::string_view name);

}  // namespace tarnvik::proc
