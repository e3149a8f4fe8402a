// The programming language of a project, as the six names that runners,
// verifiers, generators and prompts branch on: decided by marker files in the
// project root, else by counting source-file extensions.
#pragma once

#include <string>
#include <string_view>

namespace tarnvik::langdetect {

// "go", "typescript" (JavaScript too), "python", "ruby", "elixir" or "unknown".
using Language = std::string;

// Never fails: an unreadable or missing directory is "unknown". An empty path
// is the working directory.
Language DetectLanguage(std::string_view dir);

// The language of one file by its extension (lower-cased), else "unknown".
Language DetectFromFilename(std::string_view name);

}  // namespace tarnvik::langdetect
