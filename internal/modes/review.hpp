// Review and TDD modes: a code review of a file or directory under a
// "CODE REVIEW" banner, and a single request for tests first and then the
// least code that passes them. Neither writes files.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/llm/provider.hpp"
#include "internal/modes/streams.hpp"
#include "internal/prompt/builder.hpp"

namespace tarnvik::modes {

// Reviews target ("." when empty; relative to the working directory unless
// it begins with "/") with the review agent, on the setup's default backend
// and its model (defaults.model as an alias, else as a name, else the
// backend's default_model). Status lines go to io.err as "[STATUS] <line>".
// Errors: "failed to load setup: ", "failed to get working directory: ",
// "target not found: ", "review failed: ", each with its cause; a missing
// setup file is a load error here.
Result<void> RunReview(const std::string& target, const std::string& focus, const ModeIO& io = {});

std::string buildReviewPrompt(std::string_view path, bool is_dir, std::string_view focus);

// One request without tools; the trimmed answer goes to io.out. The only
// error is "chat error: <cause>"; an empty task is sent as it is.
Result<void> RunTDD(const prompt::Builder& builder, llm::Provider& provider, const std::string& model,
                    const std::string& task, const ModeIO& io = {});

}  // namespace tarnvik::modes
