// Run mode: the model carries out one task on its own with the whole agent
// tool set, for at most kRunMaxTurns requests, and every answer it gives is
// printed as it arrives. Serves the run command and the chat turn's
// operations route.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/modes/streams.hpp"
#include "internal/prompt/builder.hpp"

namespace tarnvik::modes {

inline constexpr int kRunMaxTurns = 15;

// The task is args joined by single spaces; when that is empty it is one
// line read from io.in after a short prompt on io.err. Each non-empty answer
// goes to io.out trimmed, as a line; tool output is never printed. The only
// errors are "no task provided" and "LLM error: <cause>"; failing tools and
// running out of turns are not errors.
Result<void> RunExecute(Context& ctx, const prompt::Builder& builder, llm::Provider& provider, const std::string& model,
                        const std::vector<std::string>& args, const ModeIO& io = {});

// The text that follows the built system prompt in run mode.
extern const std::string_view kExecutionModePrompt;

}  // namespace tarnvik::modes
