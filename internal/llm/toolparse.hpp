// Tool calls that a model wrote into its reply text instead of returning
// them as structured calls.
#pragma once

#include <string_view>
#include <vector>

#include "internal/llm/provider.hpp"

namespace tarnvik::llm {

// Reads the bracketed, XML, groq and one-call-per-line styles, in that order,
// each numbering its own calls "call_a", "call_b", ...; none found: empty.
std::vector<ChatToolCall> ParseToolCallsFromText(std::string_view text);

}  // namespace tarnvik::llm
