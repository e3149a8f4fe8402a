// The diff capture of `feedback submit --capture-diff`: the unstaged changes
// of the work tree, kept as a patch file that the event names.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/timefmt.hpp"

namespace tarnvik::feedback {

// With git on the search path and dir (empty: the working directory) inside
// a work tree, a non-empty `git diff` there is written to
// ~/.tarnvik/diffs/<YYYYMMDD-HHMMSS>.patch (local time; .tarnvik under the
// working directory when $HOME is empty) and the file's path is returned. "" when git is missing,
// fails, or finds no change, and when the patch could not be written.
std::string CaptureDiff(std::string_view dir, base::TimePoint now);

}  // namespace tarnvik::feedback
