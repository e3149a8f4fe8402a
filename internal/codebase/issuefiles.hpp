// The relevant-file search of `issue fix`: the finder on the setup's
// default backend, for an issue's title and body, and the label a file's
// confidence is shown with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/codebase/finder.hpp"

namespace tarnvik::codebase {

// What the search found: the files, or why there are none. Neither failure
// is a reason to stop the work on the issue.
struct IssueFileSearch {
  std::vector<RelevantFile> files{};
  Error finderError{};  // the finder could not be made
  Error searchError{};  // the search failed
};

// FindRelevantFiles for "title\n\nbody", no deadline, with the setup's
// defaults.backend (else "anthropic") and its "query" model; a setup that
// cannot be read counts as empty.
IssueFileSearch FindIssueFiles(const std::string& dir, std::string_view title, std::string_view body);

// "HIGH" for a confidence of at least 0.8, "MED" for at least 0.5, else "LOW".
std::string confidenceLabel(double confidence);

}  // namespace tarnvik::codebase
