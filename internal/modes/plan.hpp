// Plan and research modes: a task or question, the pages of every web
// address it names summarised by the research agent, and a short overview of
// the project from the query agent become a Markdown document, shown on
// standard output and saved under ~/.tarnvik/plans or ~/.tarnvik/research.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/modes/streams.hpp"

namespace tarnvik::modes {

// The plan is the editor agent's answer, written by an agent with its whole
// tool set, so making a plan may change project files. Errors: "no task
// provided", "codebase analysis failed: <cause>", "plan generation failed:
// <cause>"; a file that cannot be saved is only a warning.
Result<void> RunPlan(const std::vector<std::string>& args, const ModeIO& io = {});

// Errors: "no research question provided", "codebase analysis failed:
// <cause>"; a file that cannot be saved is only a warning.
Result<void> RunResearch(const std::vector<std::string>& args, const ModeIO& io = {});

// Every http:// or https:// address in the text up to the next white space,
// in order, repeats and trailing punctuation kept.
std::vector<std::string> extractURLs(std::string_view text);

// The file-name slug of a text: each address becomes its host alone, then
// spaces become "-", "-", digits and a-z stay, A-Z become lower case,
// everything else goes; at most 50 characters.
std::string sanitizeFilename(std::string_view text);

}  // namespace tarnvik::modes
