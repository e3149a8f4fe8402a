// The progress callback the agents report their tool loops through. What
// the loops share inside the package is in toolloop_internal.hpp.
#pragma once

#include <functional>
#include <string_view>

#include "internal/llm/orchestrator.hpp"

namespace tarnvik::agents {

// Receives one status line at a time; an empty function means no progress.
using ProgressCallback = std::function<void(std::string_view)>;

// The project tool set for an orchestrator, run in the directory that is
// current when the call comes, with the tools' own time limits.
llm::ToolExecutor ProjectToolExecutor();

}  // namespace tarnvik::agents
