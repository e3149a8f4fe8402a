// The relevant-file finder: asks the query agent which project files an
// issue most likely concerns and, when its answer names none in the agreed
// line format, falls back to file names that contain words of the issue.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agents/query.hpp"
#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/langdetect/langdetect.hpp"
#include "internal/llm/provider.hpp"

namespace tarnvik::codebase {

// At most this many files come from the keyword search.
inline constexpr size_t kFallbackMaxFiles = 5;

struct RelevantFile {
  std::string Path;       // as the model wrote it, or relative to the project for a keyword match
  std::string Reason;     // empty when the model gave none
  double Confidence = 0;  // 0.9 high, 0.6 medium, 0.3 low, 0.5 keyword match, 0 unstated
};

struct FileFinder {
  std::string workDir;
  agents::QueryAgent queryAgent;
  langdetect::Language language;

  // The model's recommendations, else the keyword search's (possibly none).
  // Only a failing agent is an error: "failed to find relevant files: <cause>".
  Result<std::vector<RelevantFile>> FindRelevantFiles(Context& ctx, std::string_view issue) const;

  // Files in the project's immediate subdirectories whose names contain a
  // keyword of the issue and end in the language's extension, in order of
  // keyword, then directory name, then file name; at most kFallbackMaxFiles.
  // Never fails: unreadable directories and malformed patterns give nothing.
  Result<std::vector<RelevantFile>> fallbackSearch(std::string_view issue) const;
};

// Detects the project's language and builds the query agent over the
// provider and model; never fails.
Result<FileFinder> NewFileFinder(std::shared_ptr<llm::Provider> provider, std::string work_dir, std::string model);

// The request to the query agent, with the issue in place of "%s".
extern const std::string_view kFindFilesPrompt;

// The FILE / REASON / CONFIDENCE records of an answer, in its order, repeats
// kept. The prefixes count only with their capitals at the very start of a
// trimmed line; a record joins the result when its path is not empty.
std::vector<RelevantFile> parseFileRecommendations(std::string_view answer);

// The first five lower-cased words longer than three bytes that are not stop
// words; punctuation stays part of a word and repeats are kept.
std::vector<std::string> extractKeywords(std::string_view text);

// The file extension searched for a language; "*" for any it does not know.
std::string getExtension(std::string_view language);

// Shell-style match of one path element: "*" any run of characters, "?" one
// character, "[...]" a class ("^" negates, "a-z" ranges), "\" quotes the next
// character; none of them matches "/". A malformed pattern is an error.
Result<bool> matchElement(std::string_view pattern, std::string_view name);

}  // namespace tarnvik::codebase
